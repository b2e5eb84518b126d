// tellura-dev-server: a development support server on 127.0.0.1 (or one other IPv4 address) with
// a technician console.
//
// The seven client endpoints are served over HTTPS with a certificate signed by a development
// CA that is made on first run and may vouch for loopback names and the listening address only;
// the console (a web page for the technician) is served over plain HTTP on another port of the
// same address (on loopback, browsers treat it as a secure context). The console answers only
// whoever holds the token in the address printed at start (see console_access.h). Given STUN and
// TURN servers, both ends of a session get them, TURN with credentials for that session.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

#include "certificates/certificates.h"
#include "dev_server/assist_registry.h"
#include "dev_server/console_access.h"
#include "dev_server/console_assets.h"
#include "dev_server/dev_state.h"
#include "dev_server/ice_servers.h"

namespace fs = std::filesystem;
using tellura::dev::AssistRegistry;
using tellura::dev::ConsoleAccess;
using tellura::dev::HttpReply;
using tellura::dev::IceUrlKind;

namespace {

// The defaults named in this text are set separately at the top of main, so a change there has to
// be repeated here.
constexpr const char* usage =
    "usage: tellura-dev-server [--state-dir DIR] [--address ADDR] [--port N] [--console-port N]\n"
    "                          [--stun URL]... [--turn URL]... [--turn-secret-file FILE] [--init]\n"
    "  --state-dir DIR    where the development CA lives (default: "
    "$HOME/.local/state/tellura-dev-server)\n"
    "  --address ADDR     the IPv4 address that the API and the console listen on (default\n"
    "                     127.0.0.1); the CA and the server certificate cover it\n"
    "  --port N           HTTPS port of the support API (default 8443)\n"
    "  --console-port N   HTTP port of the technician console (default 8080); its address with\n"
    "                     the access token is printed at start\n"
    "  --stun URL         a STUN server for both ends of every session, as stun:HOST[:PORT];\n"
    "                     may be given more than once\n"
    "  --turn URL         a TURN server, as turn:HOST[:PORT] or turns:HOST[:PORT], with an\n"
    "                     optional ?transport=udp or ?transport=tcp; may be given more than once;\n"
    "                     needs --turn-secret-file\n"
    "  --turn-secret-file FILE\n"
    "                     the TURN server's static-auth-secret (coturn --use-auth-secret), on\n"
    "                     the file's first line; each session gets credentials valid for an hour\n"
    "  --init             only make the development CA (if missing), print its path and exit\n";

// Status 2 stands for a command line that cannot be accepted; failures while reading files or
// starting up return 1.
int refuse(const std::string& why) {
    std::cerr << "tellura-dev-server: " << why << '\n';
    return 2;
}

// A null body sends the status alone, with no content type; anything else is serialised as JSON.
void send(httplib::Response& res, const HttpReply& reply) {
    res.status = reply.status;
    if (!reply.body.is_null()) res.set_content(reply.body.dump(), "application/json");
}

}  // namespace

// Works in an order that later steps depend on: options, TURN secret, CA, server certificate and
// token, signal mask, routes, ports, threads. The objects that the route handlers capture by
// reference are locals here, so main must not return while a server thread is running.
int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    // Without HOME the state folder is placed under the current directory.
    fs::path state_dir = fs::path(home ? home : ".") / ".local/state/tellura-dev-server";
    int port = 8443, console_port = 8080;
    std::string address = "127.0.0.1";
    tellura::dev::IceConfig ice_config;
    std::optional<fs::path> turn_secret_file;
    bool init_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches none of the value branches and ends
        // in the usage text.
        const bool has_value = i + 1 < argc;
        if (a == "--state-dir" && has_value) {
            state_dir = argv[++i];
        } else if (a == "--address" && has_value) {
            address = argv[++i];
            // Checked before any use, because the same text later goes into the certificate, the
            // accepted Host values and the bind call.
            if (auto problem = tellura::dev::listen_address_problem(address)) {
                return refuse("--address " + address + ": " + *problem);
            }
        } else if (a == "--port" && has_value) {
            port = std::atoi(argv[++i]);
        } else if (a == "--console-port" && has_value) {
            console_port = std::atoi(argv[++i]);
        } else if ((a == "--stun" || a == "--turn") && has_value) {
            const std::string url = argv[++i];
            const IceUrlKind kind = a == "--stun" ? IceUrlKind::stun : IceUrlKind::turn;
            if (auto problem = tellura::dev::ice_url_problem(url, kind)) {
                return refuse(a + " " + url + ": " + *problem);
            }
            (kind == IceUrlKind::stun ? ice_config.stun_urls : ice_config.turn_urls).push_back(url);
        } else if (a == "--turn-secret-file" && has_value) {
            turn_secret_file = argv[++i];
        } else if (a == "--init") {
            init_only = true;
        } else {
            std::cerr << usage;
            // Asking for help is a success; an unknown or incomplete option is not.
            return a == "--help" ? 0 : 2;
        }
    }
    // These two checks wait until all options are read, since the secret file may be named before
    // or after the TURN URLs.
    if (!ice_config.turn_urls.empty() && !turn_secret_file) {
        return refuse("--turn needs --turn-secret-file: the credentials handed out for a TURN "
                      "server are made with its static-auth-secret");
    }
    if (turn_secret_file && ice_config.turn_urls.empty()) {
        return refuse("--turn-secret-file is for TURN servers, and no --turn was given");
    }
    // Starts out with no servers so that it outlives the try block; the configured object is moved
    // in below.
    tellura::dev::IceServers ice_servers;
    try {
        if (turn_secret_file) {
            // The secret has to be in the config before IceServers is constructed, as its
            // constructor throws when TURN URLs come without one.
            ice_config.turn_secret = tellura::dev::read_turn_secret(*turn_secret_file);
        }
        ice_servers = tellura::dev::IceServers(std::move(ice_config));
    } catch (const std::exception& e) {
        std::cerr << "tellura-dev-server: " << e.what() << '\n';
        return 1;
    }

    tellura::dev::Certificate ca_pem;
    try {
        // The address is part of the question: a CA on disk that was limited to another address is
        // replaced here, and clients that trusted the old one need the new ca.pem.
        ca_pem = tellura::dev::load_or_make_ca(state_dir, address);
    } catch (const std::exception& e) {
        std::cerr << "tellura-dev-server: " << e.what() << '\n';
        return 1;
    }
    // Leaves before a server certificate or console token is made, so --init opens no port. The
    // options above are still checked, and --address decides what the new CA may cover.
    if (init_only) {
        std::cout << (state_dir / "ca.pem").string() << '\n';
        return 0;
    }
    tellura::dev::ServerFiles server_files;
    // Optional because ConsoleAccess has no default constructor and is built inside the try block,
    // while the console's handler needs it long after.
    std::optional<ConsoleAccess> access;
    try {
        const tellura::dev::DevCa ca(ca_pem);
        server_files = tellura::dev::write_server_certificate(ca, state_dir, address);
        // No token is passed, so each start draws a new one and an address printed by an earlier
        // run stops working.
        access.emplace(address, console_port);
    } catch (const std::exception& e) {
        std::cerr << "tellura-dev-server: " << e.what() << '\n';
        return 1;
    }

    // Block the stop signals in every thread; one thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit this mask, so it must be set before the server threads start; otherwise
    // a stop signal could reach one of them and end the process by its default action. sigwait
    // below also requires the signals to be blocked.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // ice_servers is moved from and not to be used after this. The registry is declared before
    // both servers, so it is destroyed after them and their handlers never hold a dangling
    // reference to it.
    AssistRegistry registry({}, std::chrono::steady_clock::now, std::move(ice_servers));
    httplib::SSLServer api(server_files.cert.c_str(), server_files.key.c_str());
    httplib::Server console;
    // The SSLServer constructor does not throw on a bad certificate or key; it reports the failure
    // through is_valid.
    if (!api.is_valid()) {
        std::cerr << "tellura-dev-server: cannot load the server certificate\n";
        return 1;
    }
    // The cast gives both list elements the same pointer type, which the braced list needs.
    for (httplib::Server* s : {static_cast<httplib::Server*>(&api), &console}) {
        // 256 KiB, or 262144 bytes, is the most a request body may hold on either server.
        s->set_payload_max_length(256 * 1024);
        // Logs the path without the query string, so the public_key parameter of the status, offer
        // and native-answer requests does not show up in the output.
        s->set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
        });
        // The client gets a bare 500; the exception's text is not passed on.
        s->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr) { res.status = 500; });
    }

    // The group may match nothing, so "/v1/assist//status" still reaches the registry, with an
    // empty code. The captured code is matches[1] in the handlers below.
    const std::string session = R"(/v1/assist/([^/]*))";
    api.Post("/v1/assist/start", [&](const httplib::Request& req, httplib::Response& res) {
        send(res, registry.start(req.body));
    });
    api.Get(session + "/status", [&](const httplib::Request& req, httplib::Response& res) {
        // A GET carries its key in the query rather than in a body; when the parameter is absent
        // the registry receives an empty string.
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

    // Runs ahead of routing for every console request, so a new console route is covered without
    // any code of its own. An unknown path without a token gets 401 rather than 404.
    console.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        // Two Host headers count as none: which one a proxy would believe is anyone's guess.
        const std::string host =
            req.get_header_value_count("Host") == 1 ? req.get_header_value("Host") : "";
        // ConsoleRequest holds views only. The header strings made in this call live until the
        // statement ends, which is long enough for check; the refusal owns its text and can be
        // used afterwards.
        const auto refusal =
            access->check({req.method, req.path, host, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type")});
        if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
        // HTTP requires a 401 reply to name the scheme that would be accepted.
        if (refusal->status == 401) res.set_header("WWW-Authenticate", "Bearer");
        send(res, {refusal->status, {{"error", refusal->reason}}});
        return httplib::Server::HandlerResponse::Handled;
    });
    // The page and its script are served without a token, so they may contain nothing but fixed
    // content.
    console.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(tellura::dev::console_html, "text/html; charset=utf-8");
        // Inline scripts are blocked by this policy, so script code belongs in /console.js; inline
        // styles are allowed. The frame-ancestors part keeps other pages from embedding the
        // console.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                       "frame-ancestors 'none'");
        res.set_header("Referrer-Policy", "no-referrer");
    });
    console.Get("/console.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(tellura::dev::console_js, "text/javascript; charset=utf-8");
    });
    // Unlike the API pattern, this one needs at least one character, so an empty session name
    // matches no route.
    const std::string console_session = R"(/api/sessions/([^/]+))";
    console.Get("/api/sessions", [&](const httplib::Request&, httplib::Response& res) {
        // sessions() returns plain JSON rather than an HttpReply, so it is written directly and
        // does not go through send.
        res.set_content(registry.sessions().dump(), "application/json");
    });
    console.Post(console_session + "/request",
                 [&](const httplib::Request& req, httplib::Response& res) {
                     // The body is not used, but check still wants application/json as the content
                     // type, so the caller has to send that header here too.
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
    console.Get(console_session + "/ice-servers",
                [&](const httplib::Request& req, httplib::Response& res) {
                    send(res, registry.ice_servers(req.matches[1]));
                });

    // Both ports are bound before either thread starts. If one fails, main can simply return, as
    // there is no running thread to stop and join.
    for (auto [server, p] :
         {std::pair<httplib::Server*, int>{&api, port}, {&console, console_port}}) {
        if (!server->bind_to_port(address, p)) {
            std::cerr << "tellura-dev-server: cannot listen on " << address << ':' << p
                      << " (the port is in use, or the address is not one of this machine's)\n";
            return 1;
        }
    }
    // listen_after_bind blocks until its server is stopped, so each server gets a thread and the
    // main thread stays free to wait for a signal.
    std::thread api_thread([&] { api.listen_after_bind(); });
    std::thread console_thread([&] { console.listen_after_bind(); });
    std::cout << "support API  https://" << address << ':' << port
              << "  (CA: " << (state_dir / "ca.pem").string() << ")\n"
              << "console      " << access->console_url() << '\n'
              << std::flush;

    int signal_number = 0;
    // A stop signal that came in during startup has stayed pending since it was blocked, and is
    // taken here at once.
    sigwait(&stop_signals, &signal_number);
    // Both servers must be stopped before the joins, which would otherwise wait forever. Once the
    // joins return, no handler is using the locals that are about to be destroyed.
    api.stop();
    console.stop();
    api_thread.join();
    console_thread.join();
    return 0;
}
