// Who may use the technician console: only requests that name the console's own address (or its
// loopback names) in their Host header (no DNS rebinding), that carry the console's random token in
// an `Authorization: Bearer` header (every path but the static page), and whose POST bodies are
// declared as JSON (so that no cross-site form can post).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellura::dev {

struct ConsoleRequest {
    std::string_view method;
    std::string_view path;
    std::string_view host;           // the Host header, empty when absent
    std::string_view authorization;  // the Authorization header, empty when absent
    std::string_view content_type;   // the Content-Type header, empty when absent
};

struct ConsoleRefusal {
    int status;          // 401, 403 or 415
    std::string reason;  // for the JSON error body
};

class ConsoleAccess {
public:
    // A console on `address`:`port` (a dotted IPv4 address) with a fresh token: 32 random bytes,
    // base64url. Host headers accepted: `address`:`port`, 127.0.0.1:`port` and localhost:`port`.
    ConsoleAccess(std::string address, int port);
    // The same with a given token.
    ConsoleAccess(std::string address, int port, std::string token);

    const std::string& token() const { return token_; }
    // The address to open: the token is in the fragment, which the browser never sends.
    std::string console_url() const;
    // Why `request` is refused, or nothing when it may go on. The token is compared in constant
    // time.
    std::optional<ConsoleRefusal> check(const ConsoleRequest& request) const;

private:
    std::string token_;
    std::string host_;                // "ADDRESS:PORT", the one the URL names
    std::vector<std::string> hosts_;  // every accepted Host header
};

}  // namespace tellura::dev
