// The STUN and TURN servers that the development server hands to both ends of a session, in the
// W3C RTCIceServer form, with TURN credentials in coturn's TURN REST scheme: username
// "<expiry unix time>:<session code>", credential base64(HMAC-SHA1(static-auth-secret, username)).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tellura::dev {

enum class IceUrlKind { stun, turn };

// Why `url` is not a URL of that kind (stun:HOST[:PORT]; turn: or turns:HOST[:PORT] with an
// optional ?transport=udp|tcp), or nothing when it is one. The reason names no secret.
std::optional<std::string> ice_url_problem(std::string_view url, IceUrlKind kind);

// base64(HMAC-SHA1(secret, username)): the password coturn expects for `username` under
// --use-auth-secret.
std::string turn_rest_credential(std::string_view secret, std::string_view username);

// The secret on the first line of the file at `path` (its line end dropped). Throws
// std::runtime_error naming the file and what is wrong with it, never its content, when the file
// cannot be read, is not a regular file, or its first line is empty or longer than 1024 bytes.
std::string read_turn_secret(const std::filesystem::path& path);

struct IceConfig {
    std::vector<std::string> stun_urls;  // each accepted by ice_url_problem(.., stun)
    std::vector<std::string> turn_urls;  // each accepted by ice_url_problem(.., turn)
    std::string turn_secret;             // coturn's static-auth-secret; needed with turn_urls
};

class IceServers {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::seconds credential_lifetime{3600};

    // No servers: sessions get no list.
    IceServers() = default;
    // Throws std::invalid_argument when a URL is not of its kind or TURN URLs come without a
    // secret. `clock` tells the time the credentials are made at (tests pass their own).
    explicit IceServers(IceConfig config, WallClock clock = std::chrono::system_clock::now);
    IceServers(IceServers&&) = default;
    IceServers& operator=(IceServers&&) = default;
    ~IceServers();

    bool empty() const { return config_.stun_urls.empty() && config_.turn_urls.empty(); }
    // The RTCIceServer list for the session `code`: one entry with the STUN URLs, one with the
    // TURN URLs and credentials valid for credential_lifetime from now; [] when empty().
    nlohmann::json for_session(std::string_view code) const;

private:
    IceConfig config_;
    WallClock clock_ = std::chrono::system_clock::now;
};

}  // namespace tellura::dev
