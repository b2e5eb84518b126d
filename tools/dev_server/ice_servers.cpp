/*
 * Checks STUN and TURN URLs, reads the TURN secret and builds the server list that a session
 * receives. The IceServers constructor passes each URL through ice_url_problem and insists on a
 * secret when there are TURN URLs, so for_session can build its list without checking again.
 * for_session reads the clock on each call and derives a password from the secret; the list holds
 * that password, not the secret.
 */
#include "dev_server/ice_servers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace tellura::dev {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks the name label by label. An empty label is refused, which rules out "a..b" and also a name
// that ends in a dot.
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        // For the last label dot is npos, and substr cuts the oversized count down to the end of
        // the text.
        const std::string_view label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!letter && !is_digit(c) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// inet_pton needs a terminated string, which a view does not promise, so the text is copied. The
// output buffer has the size of an IPv6 address and so holds either family.
bool parses_as(int family, std::string_view text) {
    const std::string copy(text);
    std::array<unsigned char, sizeof(in6_addr)> out{};
    return ::inet_pton(family, copy.c_str(), out.data()) == 1;
}

// Why `host` is no host of a STUN or TURN URL, or nothing.
std::optional<std::string> host_problem(std::string_view host) {
    if (host.empty()) return "the host is missing";
    if (host.front() == '[') {
        // A lone "[" fails the test for "]" first, so size() - 2 is not computed on a text of one
        // character.
        if (host.back() == ']' && parses_as(AF_INET6, host.substr(1, host.size() - 2))) {
            return std::nullopt;
        }
        return "the host in brackets is not an IPv6 address";
    }
    // Digits and dots only would be read as an address by every resolver: it must be one.
    if (std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; })) {
        // This has to be settled before is_dns_name is asked: "10.1" would pass there as a name,
        // while inet_pton refuses it for not having four parts.
        if (parses_as(AF_INET, host)) return std::nullopt;
        return "the host " + std::string(host) + " is not an IPv4 address";
    }
    if (is_dns_name(host)) return std::nullopt;
    return "the host is not a DNS name, an IPv4 address or an IPv6 address in brackets";
}

std::optional<std::string> port_problem(std::string_view port) {
    // At most five digits keeps std::stoi within range (99999 at the most), so it cannot throw
    // here.
    const bool digits =
        !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
    if (digits) {
        const int value = std::stoi(std::string(port));
        if (value >= 1 && value <= 65535) return std::nullopt;
    }
    return "the port must be a number from 1 to 65535";
}

void wipe(std::string& s) {
    // clear() alone would leave the characters in memory, and an ordinary memset before it could
    // be optimised away; OPENSSL_cleanse is not.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

// Takes the URL apart from the outside in: scheme, then query, then port, and what remains is the
// host. Each step relies on the previous one having cut its part off.
std::optional<std::string> ice_url_problem(std::string_view url, IceUrlKind kind) {
    constexpr std::size_t max_url_bytes = 512;
    if (url.size() > max_url_bytes) return "the URL is longer than 512 bytes";
    const std::size_t colon = url.find(':');
    const std::string_view scheme = url.substr(0, colon);
    bool tls = false;
    if (kind == IceUrlKind::stun) {
        if (colon == std::string_view::npos || scheme != "stun")
            return "a STUN URL starts with stun:";
    } else {
        if (colon == std::string_view::npos || (scheme != "turn" && scheme != "turns")) {
            return "a TURN URL starts with turn: or turns:";
        }
        tls = scheme == "turns";
    }
    // Both branches above have returned when there is no colon, so colon + 1 is a real position.
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) {
        return "write the host straight after the scheme (" + std::string(scheme) +
               ":HOST:PORT), without //";
    }

    std::string_view query;
    // The query goes before the port is looked for: in "turn:example.org:3478?transport=udp" the
    // port would otherwise read "3478?transport=udp". A bare "?" leaves an empty query, which is
    // refused as well.
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        if (kind == IceUrlKind::stun) return "a STUN URL takes no query (?transport= is for TURN)";
        if (query != "transport=udp" && query != "transport=tcp") {
            return "the only query a TURN URL takes is ?transport=udp or ?transport=tcp";
        }
        if (tls && query == "transport=udp") {
            return "turns: runs over TLS on TCP; ?transport=udp would ask for DTLS, which "
                   "browsers do not speak";
        }
    }

    // HOST, HOST:PORT, [V6] or [V6]:PORT.
    std::string_view host = rest, port;
    // Brackets are handled first because an IPv6 address contains colons itself. "[::1]:3478"
    // splits into the host "[::1]", brackets kept for host_problem, and the port "3478".
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return "the IPv6 address has no closing ]";
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "only :PORT may follow the IPv6 address";
            port = after.substr(1);
            if (auto problem = port_problem(port)) return problem;
        }
    } else if (const std::size_t c = rest.rfind(':'); c != std::string_view::npos) {
        // An IPv6 address without brackets ends up here: "fe80::1" splits into "fe80:" and "1",
        // the port passes, and host_problem then refuses the host for its colon.
        host = rest.substr(0, c);
        port = rest.substr(c + 1);
        if (auto problem = port_problem(port)) return problem;
    }
    return host_problem(host);
}

std::string turn_rest_credential(std::string_view secret, std::string_view username) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac.data(),
              &mac_len)) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating zero that
    // its result does not count. The 20 bytes of SHA-1 become 28 characters.
    std::array<char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), mac.data(),
                                  static_cast<int>(mac_len));
    return std::string(text.data(), static_cast<std::size_t>(n));
}

std::string read_turn_secret(const std::filesystem::path& path) {
    constexpr std::size_t max_line_bytes = 1024;
    const std::string name = "the TURN secret file " + path.string();
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, so the type
    // check below can refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) throw std::runtime_error("cannot open " + name + ": " + std::strerror(errno));
    struct stat st {};
    // fstat asks about the opened descriptor, not the path, so the file checked is the file read
    // even if the path changes meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw std::runtime_error(name + " is not a regular file");
    }
    // One byte more than a line may hold, to tell a long line from one that fits.
    std::string text(max_line_bytes + 1, '\0');
    std::size_t got = 0;
    // A read may return less than asked for, so this goes on until the buffer is full or the file
    // ends.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved at once, since later calls may change errno before the message is built.
            const int error = errno;
            wipe(text);
            throw std::runtime_error("cannot read " + name + ": " + std::strerror(error));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Only the bytes read are searched; the rest of the buffer is still filler.
    std::size_t end = std::string_view(text.data(), got).find('\n');
    if (end == std::string_view::npos) {
        // Without a newline, 1024 bytes are an acceptable last line and 1025 are too many. A
        // carriage return counts towards the limit, as it is dropped only afterwards.
        if (got > max_line_bytes) {
            wipe(text);
            throw std::runtime_error(name + ": its first line is longer than 1024 bytes");
        }
        end = got;
    }
    if (end > 0 && text[end - 1] == '\r') --end;
    std::string secret = text.substr(0, end);
    wipe(text);
    if (secret.empty()) throw std::runtime_error(name + ": its first line is empty");
    return secret;
}

IceServers::IceServers(IceConfig config, WallClock clock)
    : config_(std::move(config)), clock_(std::move(clock)) {
    for (const auto& url : config_.stun_urls) {
        if (auto problem = ice_url_problem(url, IceUrlKind::stun)) {
            throw std::invalid_argument("STUN URL " + url + ": " + *problem);
        }
    }
    for (const auto& url : config_.turn_urls) {
        if (auto problem = ice_url_problem(url, IceUrlKind::turn)) {
            throw std::invalid_argument("TURN URL " + url + ": " + *problem);
        }
    }
    if (!config_.turn_urls.empty() && config_.turn_secret.empty()) {
        throw std::invalid_argument("TURN URLs need the TURN server's shared secret");
    }
}

IceServers::~IceServers() { wipe(config_.turn_secret); }

nlohmann::json IceServers::for_session(std::string_view code) const {
    nlohmann::json list = nlohmann::json::array();
    if (!config_.stun_urls.empty()) list.push_back({{"urls", config_.stun_urls}});
    if (!config_.turn_urls.empty()) {
        // With the clock at 1000000 seconds and a lifetime of 3600, the username for the code ABC
        // is "1003600:ABC". Fractions of a second are cut off.
        const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                                clock_().time_since_epoch() + credential_lifetime)
                                .count();
        const std::string username = std::to_string(expiry) + ":" + std::string(code);
        // The password is computed over the very string sent as username; the two must stay the
        // same, or the TURN server's own calculation gives another result.
        list.push_back({{"urls", config_.turn_urls},
                        {"username", username},
                        {"credential", turn_rest_credential(config_.turn_secret, username)}});
    }
    return list;
}

}  // namespace tellura::dev
