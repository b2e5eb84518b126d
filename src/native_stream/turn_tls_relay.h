// TURN over TLS for libnice, which sends "turns:" servers plain TURN over TCP: a listener on
// 127.0.0.1 per "turns:" server, each accepted connection carried to that server over TLS with
// its certificate verified. libnice is given "turn://...@127.0.0.1:PORT?transport=tcp" instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/ice_url.h"

namespace tellura {

class TurnTlsRelay {
public:
    // Connections carried at once over all servers; more wait in the listeners' backlog.
    static constexpr int max_connections = 8;

    // `extra_ca_pem`: PEM certificates (any number, may be empty) trusted besides the system
    // roots. Null, with a debug line saying why, when GIO has no TLS backend.
    static std::unique_ptr<TurnTlsRelay> create(std::string extra_ca_pem);

    TurnTlsRelay(const TurnTlsRelay&) = delete;
    TurnTlsRelay& operator=(const TurnTlsRelay&) = delete;
    // Closes every listener and connection. Precondition: run() is not running.
    ~TurnTlsRelay();

    // Listens on 127.0.0.1 for `url`'s server (its host is the TLS identity: name or address);
    // the port, or nullopt (with a debug line) when no listener could be made. Before run() only.
    std::optional<std::uint16_t> listen(const IceUrl& url);

    // Accepts and carries connections until stop(), then closes them all and returns. One call,
    // on one thread; the relay's objects belong to that thread from then on.
    void run();

    // Makes run() return soon, or return at once when it starts later. Any thread.
    void stop() noexcept;

    struct State;  // the callbacks' view of the relay

private:
    explicit TurnTlsRelay(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tellura
