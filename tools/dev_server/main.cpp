// tellura-dev-server: a development support server on 127.0.0.1 with a technician console.
//
// The seven client endpoints are served over HTTPS with a certificate signed by a development
// CA that is made on first run and may vouch for loopback names only; the console (a web page for
// the technician) is served over plain HTTP on another loopback port, which browsers treat as a
// secure context. The console answers only whoever holds the token in the address printed at
// start (see console_access.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "certificates/certificates.h"
#include "dev_server/assist_registry.h"
#include "dev_server/console_access.h"
#include "dev_server/console_assets.h"
#include "dev_server/dev_state.h"

namespace fs = std::filesystem;
using tellura::dev::AssistRegistry;
using tellura::dev::ConsoleAccess;
using tellura::dev::HttpReply;

namespace {

constexpr const char* usage =
    "usage: tellura-dev-server [--state-dir DIR] [--port N] [--console-port N] [--init]\n"
    "  --state-dir DIR    where the development CA lives (default: "
    "$HOME/.local/state/tellura-dev-server)\n"
    "  --port N           HTTPS port of the support API on 127.0.0.1 (default 8443)\n"
    "  --console-port N   HTTP port of the technician console on 127.0.0.1 (default 8080); its\n"
    "                     address with the access token is printed at start\n"
    "  --init             only make the development CA (if missing), print its path and exit\n";

void send(httplib::Response& res, const HttpReply& reply) {
    res.status = reply.status;
    if (!reply.body.is_null()) res.set_content(reply.body.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    fs::path state_dir = fs::path(home ? home : ".") / ".local/state/tellura-dev-server";
    int port = 8443, console_port = 8080;
    bool init_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--state-dir" && i + 1 < argc) {
            state_dir = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--console-port" && i + 1 < argc) {
            console_port = std::atoi(argv[++i]);
        } else if (a == "--init") {
            init_only = true;
        } else {
            std::cerr << usage;
            return a == "--help" ? 0 : 2;
        }
    }

    tellura::dev::Certificate ca_pem;
    try {
        ca_pem = tellura::dev::load_or_make_ca(state_dir);
    } catch (const std::exception& e) {
        std::cerr << "tellura-dev-server: " << e.what() << '\n';
        return 1;
    }
    if (init_only) {
        std::cout << (state_dir / "ca.pem").string() << '\n';
        return 0;
    }
    tellura::dev::ServerFiles server_files;
    std::optional<ConsoleAccess> access;
    try {
        const tellura::dev::DevCa ca(ca_pem);
        server_files = tellura::dev::write_server_certificate(ca, state_dir);
        access.emplace(console_port);
    } catch (const std::exception& e) {
        std::cerr << "tellura-dev-server: " << e.what() << '\n';
        return 1;
    }

    // Block the stop signals in every thread; one thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    AssistRegistry registry;
    httplib::SSLServer api(server_files.cert.c_str(), server_files.key.c_str());
    httplib::Server console;
    if (!api.is_valid()) {
        std::cerr << "tellura-dev-server: cannot load the server certificate\n";
        return 1;
    }
    for (httplib::Server* s : {static_cast<httplib::Server*>(&api), &console}) {
        s->set_payload_max_length(256 * 1024);
        s->set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
        });
        s->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr) { res.status = 500; });
    }

    const std::string session = R"(/v1/assist/([^/]*))";
    api.Post("/v1/assist/start", [&](const httplib::Request& req, httplib::Response& res) {
        send(res, registry.start(req.body));
    });
    api.Get(session + "/status", [&](const httplib::Request& req, httplib::Response& res) {
        send(res, registry.status(req.matches[1], req.get_param_value("public_key")));
    });
    api.Post(session + "/consent", [&](const httplib::Request& req, httplib::Response& res) {
        send(res, registry.consent(req.matches[1], req.body));
    });
    api.Get(session + "/webrtc/offer", [&](const httplib::Request& req, httplib::Response& res) {
        send(res, registry.offer(req.matches[1], req.get_param_value("public_key")));
    });
    api.Post(session + "/webrtc/answer", [&](const httplib::Request& req, httplib::Response& res) {
        send(res, registry.answer(req.matches[1], req.body));
    });
    api.Post(session + "/webrtc/native-offer",
             [&](const httplib::Request& req, httplib::Response& res) {
                 send(res, registry.native_offer(req.matches[1], req.body));
             });
    api.Get(session + "/webrtc/native-answer", [&](const httplib::Request& req,
                                                   httplib::Response& res) {
        send(res, registry.native_answer(req.matches[1], req.get_param_value("public_key")));
    });

    console.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        // Two Host headers count as none: which one a proxy would believe is anyone's guess.
        const std::string host =
            req.get_header_value_count("Host") == 1 ? req.get_header_value("Host") : "";
        const auto refusal =
            access->check({req.method, req.path, host, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type")});
        if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
        if (refusal->status == 401) res.set_header("WWW-Authenticate", "Bearer");
        send(res, {refusal->status, {{"error", refusal->reason}}});
        return httplib::Server::HandlerResponse::Handled;
    });
    console.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(tellura::dev::console_html, "text/html; charset=utf-8");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                       "frame-ancestors 'none'");
        res.set_header("Referrer-Policy", "no-referrer");
    });
    console.Get("/console.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(tellura::dev::console_js, "text/javascript; charset=utf-8");
    });
    const std::string console_session = R"(/api/sessions/([^/]+))";
    console.Get("/api/sessions", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(registry.sessions().dump(), "application/json");
    });
    console.Post(console_session + "/request",
                 [&](const httplib::Request& req, httplib::Response& res) {
                     send(res, registry.request_connection(req.matches[1]));
                 });
    console.Get(console_session + "/stream-offer",
                [&](const httplib::Request& req, httplib::Response& res) {
                    send(res, registry.stream_offer(req.matches[1]));
                });
    console.Post(console_session + "/stream-answer",
                 [&](const httplib::Request& req, httplib::Response& res) {
                     send(res, registry.stream_answer(req.matches[1], req.body));
                 });

    if (!api.bind_to_port("127.0.0.1", port)) {
        std::cerr << "tellura-dev-server: port " << port << " is in use\n";
        return 1;
    }
    if (!console.bind_to_port("127.0.0.1", console_port)) {
        std::cerr << "tellura-dev-server: port " << console_port << " is in use\n";
        return 1;
    }
    std::thread api_thread([&] { api.listen_after_bind(); });
    std::thread console_thread([&] { console.listen_after_bind(); });
    std::cout << "support API  https://127.0.0.1:" << port
              << "  (CA: " << (state_dir / "ca.pem").string() << ")\n"
              << "console      " << access->console_url() << '\n'
              << std::flush;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    api.stop();
    console.stop();
    api_thread.join();
    console_thread.join();
    return 0;
}
