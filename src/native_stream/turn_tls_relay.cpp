#include "native_stream/turn_tls_relay.h"

#include <atomic>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gio/gio.h>

#include "common/c_deleter.h"
#include "common/glib_owners.h"
#include "common/log.h"

namespace tellura {
namespace {

// Connecting and the TLS handshake together; after that the connection has no time limit, as a
// TURN allocation may be quiet for minutes between refreshes.
constexpr guint setup_timeout_seconds = 5;

struct SourceDeleter {
    void operator()(GSource* source) const noexcept {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceDeleter>;

using ContextPtr = std::unique_ptr<GMainContext, FreeWith<g_main_context_unref>>;

template <class T>
GObjectPtr<T> owned(T* object) {
    return GObjectPtr<T>(object);
}

// The PEM certificates in `pem`, each block parsed on its own (GIO reads one per call).
std::vector<GObjectPtr<GTlsCertificate>> parse_certificates(std::string_view pem) {
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::vector<GObjectPtr<GTlsCertificate>> out;
    for (std::size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
        const std::size_t stop = pem.find(end, at);
        if (stop == std::string_view::npos) break;
        const std::string_view block = pem.substr(at, stop + end.size() - at);
        GError* raw = nullptr;
        GTlsCertificate* cert =
            g_tls_certificate_new_from_pem(block.data(), static_cast<gssize>(block.size()), &raw);
        GErrorPtr error(raw);
        if (cert) {
            out.emplace_back(cert);
        } else {
            log::debug("TURN over TLS: an extra CA certificate does not parse: ",
                       error ? error->message : "unknown error");
        }
        at = stop + end.size();
    }
    return out;
}

// What was wrong with a server's certificate, for a log line.
std::string describe(GTlsCertificateFlags flags) {
    std::string out;
    auto add = [&](GTlsCertificateFlags flag, const char* text) {
        if ((flags & flag) == 0) return;
        if (!out.empty()) out += ", ";
        out += text;
    };
    add(G_TLS_CERTIFICATE_UNKNOWN_CA, "issued by an untrusted CA");
    add(G_TLS_CERTIFICATE_BAD_IDENTITY, "issued for another host");
    add(G_TLS_CERTIFICATE_NOT_ACTIVATED, "not yet valid");
    add(G_TLS_CERTIFICATE_EXPIRED, "expired");
    add(G_TLS_CERTIFICATE_REVOKED, "revoked");
    add(G_TLS_CERTIFICATE_INSECURE, "insecure");
    add(G_TLS_CERTIFICATE_GENERIC_ERROR, "not valid");
    return out.empty() ? std::string("not accepted") : out;
}

}  // namespace

struct TurnTlsRelay::State {
    ContextPtr context{g_main_context_new()};
    GObjectPtr<GCancellable> cancel{g_cancellable_new()};
    std::vector<GObjectPtr<GTlsCertificate>> extra_cas;
    std::atomic<bool> stopping{false};

    struct Listener {
        GObjectPtr<GSocketListener> listener;
        GObjectPtr<GSocketConnectable> server;  // the URL's host and port: the TLS identity as well
        std::string name;                       // "host:port", for log lines
        bool accepting = false;
    };
    std::vector<Listener> listeners;

    // Relay thread only, once run() has started.
    int active = 0;   // accepted connections not yet ended
    int pending = 0;  // asynchronous operations whose callback has not run yet

    // One accepted connection on its way to the server, then spliced with it. Its operations
    // end when `cancel` is cancelled: by the setup timer, or when the relay stops.
    struct Connection {
        State* state = nullptr;
        std::size_t listener = 0;
        GObjectPtr<GSocketConnection> local;
        GObjectPtr<GCancellable> cancel{g_cancellable_new()};
        SourcePtr setup_timer;  // until the handshake is done
        bool timed_out = false;
        GObjectPtr<GSocketClient> client;
        GObjectPtr<GSocketConnection> remote;
        GObjectPtr<GIOStream> tls;
        GTlsCertificateFlags rejected{};  // what the certificate check found, when it failed
    };
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections;  // the live ones

    void accept_next(std::size_t index);
    void resume_accepting();
    void end(Connection* c);

    static void on_accepted(GObject* source, GAsyncResult* result, gpointer user);
    static gboolean on_setup_timeout(gpointer user);
    static void on_connected(GObject* source, GAsyncResult* result, gpointer user);
    static gboolean on_certificate(GTlsConnection*, GTlsCertificate* peer,
                                   GTlsCertificateFlags errors, gpointer user);
    static void on_handshake(GObject* source, GAsyncResult* result, gpointer user);
    static void on_spliced(GObject* source, GAsyncResult* result, gpointer user);
};

// Accepts one connection on the listener unless the relay is stopping or full; a full relay
// resumes when a connection ends.
void TurnTlsRelay::State::accept_next(std::size_t index) {
    Listener& l = listeners[index];
    if (stopping.load() || l.accepting || active >= max_connections) return;
    l.accepting = true;
    ++pending;
    auto* tag = new std::pair<State*, std::size_t>(this, index);
    g_socket_listener_accept_async(l.listener.get(), cancel.get(), on_accepted, tag);
}

void TurnTlsRelay::State::resume_accepting() {
    for (std::size_t i = 0; i < listeners.size(); ++i) accept_next(i);
}

void TurnTlsRelay::State::end(Connection* c) {
    // Dropping the streams closes them (unless the splice has closed them already).
    connections.erase(c);
    --active;
    resume_accepting();
}

void TurnTlsRelay::State::on_accepted(GObject* source, GAsyncResult* result, gpointer user) {
    std::unique_ptr<std::pair<State*, std::size_t>> tag(
        static_cast<std::pair<State*, std::size_t>*>(user));
    State& s = *tag->first;
    Listener& l = s.listeners[tag->second];
    --s.pending;
    l.accepting = false;
    GError* raw = nullptr;
    GSocketConnection* local =
        g_socket_listener_accept_finish(G_SOCKET_LISTENER(source), result, nullptr, &raw);
    GErrorPtr error(raw);
    if (!local) {
        // A listener that fails once (no descriptors left, say) is not tried again: its server
        // only loses its relayed candidate.
        if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::debug("TURN over TLS: ", l.name,
                       ": no longer accepting: ", error ? error->message : "unknown error");
        }
        return;
    }
    if (s.stopping.load()) {
        g_object_unref(local);  // accepted just before the relay stopped
        return;
    }
    ++s.active;
    auto owner = std::make_unique<Connection>();
    Connection* c = owner.get();
    s.connections.emplace(c, std::move(owner));
    c->state = &s;
    c->listener = tag->second;
    c->local = owned(local);
    // A server that takes the connection but never finishes the handshake is given up on here;
    // libnice has given up on it by then as well.
    c->setup_timer.reset(g_timeout_source_new_seconds(setup_timeout_seconds));
    g_source_set_callback(c->setup_timer.get(), on_setup_timeout, c, nullptr);
    g_source_attach(c->setup_timer.get(), s.context.get());
    c->client = owned(g_socket_client_new());
    ++s.pending;
    g_socket_client_connect_async(c->client.get(), l.server.get(), c->cancel.get(), on_connected,
                                  c);
    s.accept_next(tag->second);
}

gboolean TurnTlsRelay::State::on_setup_timeout(gpointer user) {
    auto* c = static_cast<Connection*>(user);
    c->timed_out = true;
    g_cancellable_cancel(c->cancel.get());
    return G_SOURCE_REMOVE;
}

void TurnTlsRelay::State::on_connected(GObject* source, GAsyncResult* result, gpointer user) {
    auto* c = static_cast<Connection*>(user);
    State& s = *c->state;
    --s.pending;
    GError* raw = nullptr;
    c->remote.reset(g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &raw));
    GErrorPtr error(raw);
    const std::string& name = s.listeners[c->listener].name;
    if (!c->remote) {
        if (c->timed_out) {
            log::debug("TURN over TLS: ", name, ": could not connect: no answer within ",
                       setup_timeout_seconds, " s");
        } else if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::debug("TURN over TLS: ", name,
                       ": could not connect: ", error ? error->message : "unknown error");
        }
        s.end(c);
        return;
    }
    GIOStream* tls = g_tls_client_connection_new(G_IO_STREAM(c->remote.get()),
                                                 s.listeners[c->listener].server.get(), &raw);
    error.reset(raw);
    if (!tls) {
        log::debug("TURN over TLS: ", name,
                   ": no TLS connection: ", error ? error->message : "unknown error");
        s.end(c);
        return;
    }
    c->tls.reset(tls);
    g_signal_connect(tls, "accept-certificate", G_CALLBACK(on_certificate), c);
    ++s.pending;
    g_tls_connection_handshake_async(G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT, c->cancel.get(),
                                     on_handshake, c);
}

// Called when the system roots do not verify the server's certificate. It is taken only when one
// of the extra CAs issued it, for the server's identity and with no other fault; what that check
// found is kept for the log.
gboolean TurnTlsRelay::State::on_certificate(GTlsConnection*, GTlsCertificate* peer,
                                             GTlsCertificateFlags errors, gpointer user) {
    auto* c = static_cast<Connection*>(user);
    c->rejected = errors;
    if ((errors & G_TLS_CERTIFICATE_UNKNOWN_CA) == 0) return FALSE;  // a system root's, faulty
    for (const auto& ca : c->state->extra_cas) {
        const GTlsCertificateFlags found =
            g_tls_certificate_verify(peer, c->state->listeners[c->listener].server.get(), ca.get());
        if ((found & G_TLS_CERTIFICATE_UNKNOWN_CA) == 0) {
            c->rejected = found;  // this CA issued it
            return found == 0;
        }
    }
    return FALSE;
}

void TurnTlsRelay::State::on_handshake(GObject* source, GAsyncResult* result, gpointer user) {
    auto* c = static_cast<Connection*>(user);
    State& s = *c->state;
    --s.pending;
    GError* raw = nullptr;
    const gboolean ok = g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, &raw);
    GErrorPtr error(raw);
    const std::string& name = s.listeners[c->listener].name;
    if (!ok) {
        if (c->rejected != 0) {
            log::debug("TURN over TLS: ", name, ": certificate refused: ", describe(c->rejected));
        } else if (c->timed_out) {
            log::debug("TURN over TLS: ", name, ": handshake failed: no answer within ",
                       setup_timeout_seconds, " s");
        } else if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::debug("TURN over TLS: ", name,
                       ": handshake failed: ", error ? error->message : "unknown error");
        }
        s.end(c);
        return;
    }
    c->setup_timer.reset();
    log::debug("TURN over TLS: ", name, ": connected");
    ++s.pending;
    g_io_stream_splice_async(G_IO_STREAM(c->local.get()), c->tls.get(),
                             static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 |
                                                               G_IO_STREAM_SPLICE_CLOSE_STREAM2),
                             G_PRIORITY_DEFAULT, c->cancel.get(), on_spliced, c);
}

void TurnTlsRelay::State::on_spliced(GObject*, GAsyncResult* result, gpointer user) {
    auto* c = static_cast<Connection*>(user);
    State& s = *c->state;
    --s.pending;
    GError* raw = nullptr;
    g_io_stream_splice_finish(result, &raw);
    GErrorPtr error(raw);
    if (error && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        log::debug("TURN over TLS: ", s.listeners[c->listener].name,
                   ": connection ended: ", error->message);
    }
    s.end(c);
}

TurnTlsRelay::TurnTlsRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}

TurnTlsRelay::~TurnTlsRelay() = default;

std::unique_ptr<TurnTlsRelay> TurnTlsRelay::create(std::string extra_ca_pem) {
    if (!g_tls_backend_supports_tls(g_tls_backend_get_default())) {
        log::debug("TURN over TLS: GIO has no TLS backend (glib-networking is not installed); "
                   "turns: servers are unused");
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->extra_cas = parse_certificates(extra_ca_pem);
    return std::unique_ptr<TurnTlsRelay>(new TurnTlsRelay(std::move(state)));
}

std::optional<std::uint16_t> TurnTlsRelay::listen(const IceUrl& url) {
    const std::string name =
        (url.host_kind == IceUrl::HostKind::ipv6 ? "[" + url.host + "]" : url.host) + ":" +
        std::to_string(url.port);
    auto listener = owned(g_socket_listener_new());
    g_socket_listener_set_backlog(listener.get(), max_connections);
    auto loopback = owned(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    auto address = owned(g_inet_socket_address_new(loopback.get(), 0));
    GSocketAddress* raw_effective = nullptr;
    GError* raw = nullptr;
    const gboolean ok =
        g_socket_listener_add_address(listener.get(), address.get(), G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &raw_effective, &raw);
    auto effective = owned(raw_effective);
    GErrorPtr error(raw);
    if (!ok || !G_IS_INET_SOCKET_ADDRESS(effective.get())) {
        log::debug("TURN over TLS: ", name,
                   ": no local listener: ", error ? error->message : "no address");
        return std::nullopt;
    }
    const auto port = static_cast<std::uint16_t>(
        g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective.get())));
    state_->listeners.push_back(
        {std::move(listener), owned(g_network_address_new(url.host.c_str(), url.port)), name});
    return port;
}

void TurnTlsRelay::run() {
    State& s = *state_;
    g_main_context_push_thread_default(s.context.get());
    s.resume_accepting();
    while (!s.stopping.load()) g_main_context_iteration(s.context.get(), TRUE);
    // Every operation ends with its callback, cancelled or not; the connections go with them.
    g_cancellable_cancel(s.cancel.get());
    for (const auto& [c, owner] : s.connections) g_cancellable_cancel(c->cancel.get());
    while (s.pending > 0) g_main_context_iteration(s.context.get(), TRUE);
    for (State::Listener& l : s.listeners) g_socket_listener_close(l.listener.get());
    s.listeners.clear();
    g_main_context_pop_thread_default(s.context.get());
}

void TurnTlsRelay::stop() noexcept {
    state_->stopping.store(true);
    g_main_context_wakeup(state_->context.get());
}

}  // namespace tellura
