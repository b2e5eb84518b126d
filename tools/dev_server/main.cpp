// tellura-dev-server: a development support server on 127.0.0.1 with a technician console.
//
// The seven client endpoints are served over HTTPS with a certificate signed by a development
// CA that is made on first run; the console (a web page for the technician) is served over
// plain HTTP on another loopback port, which browsers treat as a secure context.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <sys/stat.h>

#include "certificates/certificates.h"
#include "dev_server/assist_registry.h"
#include "dev_server/console_assets.h"

namespace fs = std::filesystem;
using tellura::dev::AssistRegistry;
using tellura::dev::HttpReply;

namespace {

constexpr const char* usage =
    "usage: tellura-dev-server [--state-dir DIR] [--port N] [--console-port N] [--init]\n"
    "  --state-dir DIR    where the development CA lives (default: "
    "$HOME/.local/state/tellura-dev-server)\n"
    "  --port N           HTTPS port of the support API on 127.0.0.1 (default 8443)\n"
    "  --console-port N   HTTP port of the technician console on 127.0.0.1 (default 8080)\n"
    "  --init             only make the development CA (if missing), print its path and exit\n";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_private(const fs::path& p, const std::string& text, mode_t mode) {
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    ::chmod(tmp.c_str(), mode);
    fs::rename(tmp, p);
}

// The CA of `dir`, made on first use.
tellura::dev::Certificate load_or_make_ca(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path cert = dir / "ca.pem", key = dir / "ca.key";
    if (fs::exists(cert) && fs::exists(key)) return {read_file(cert), read_file(key)};
    const tellura::dev::DevCa ca("Tellura Development CA", 3650);
    write_private(key, ca.ca().key_pem, 0600);
    write_private(cert, ca.ca().cert_pem, 0644);
    return ca.ca();
}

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
        ca_pem = load_or_make_ca(state_dir);
    } catch (const std::exception& e) {
        std::cerr << "tellura-dev-server: " << e.what() << '\n';
        return 1;
    }
    if (init_only) {
        std::cout << (state_dir / "ca.pem").string() << '\n';
        return 0;
    }
    const tellura::dev::DevCa ca(ca_pem);
    const auto leaf = ca.issue({"localhost"}, {"127.0.0.1"}, 30);
    write_private(state_dir / "server.pem", leaf.cert_pem, 0644);
    write_private(state_dir / "server.key", leaf.key_pem, 0600);

    // Block the stop signals in every thread; one thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    AssistRegistry registry;
    httplib::SSLServer api((state_dir / "server.pem").c_str(), (state_dir / "server.key").c_str());
    httplib::Server console;
    if (!api.is_valid()) {
        std::cerr << "tellura-dev-server: cannot load the server certificate\n";
        return 1;
    }
    for (httplib::Server* s : {static_cast<httplib::Server*>(&api), &console}) {
        s->set_payload_max_length(256 * 1024);
        s->set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                         res.status);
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
    api.Get(session + "/webrtc/native-answer",
            [&](const httplib::Request& req, httplib::Response& res) {
                send(res, registry.native_answer(req.matches[1], req.get_param_value("public_key")));
            });

    console.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(tellura::dev::console_html, "text/html; charset=utf-8");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'");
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
    std::cout << "support API  https://127.0.0.1:" << port << "  (CA: "
              << (state_dir / "ca.pem").string() << ")\n"
              << "console      http://127.0.0.1:" << console_port << "/\n"
              << std::flush;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    api.stop();
    console.stop();
    api_thread.join();
    console_thread.join();
    return 0;
}
