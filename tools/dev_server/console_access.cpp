/*
 * Decides whether a request may reach the console and builds the address that carries the token.
 * Construction fixes the token and the list of accepted Host values, and check only reads them
 * afterwards. It tests the Host header, then the token, then the content type, and returns at the
 * first failure, so a request with several faults reports just the earliest one.
 */
#include "dev_server/console_access.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace tellura::dev {
namespace {

std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("no random bytes for the console token");
    }
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    unsigned bits = 0;
    int pending = 0;
    for (unsigned char b : bytes) {
        // Bits already written out stay above the pending ones and fall off the top of the
        // unsigned value; the mask with 63 below keeps them out of the next character.
        bits = (bits << 8) | b;
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            text.push_back(alphabet[(bits >> pending) & 63]);
        }
    }
    // 256 bits make 42 full groups of 6 with 4 bits left over. Those are shifted left by 2 to fill
    // a last group, which gives 43 characters and no padding.
    if (pending > 0) text.push_back(alphabet[(bits << (6 - pending)) & 63]);
    return text;
}

// The size test must come first: CRYPTO_memcmp reads a.size() bytes from both sides and would run
// past a shorter b.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // The token's length is no secret; its characters are.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // std::tolower is undefined for negative values, which a plain char may hold, hence the
        // casts.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// "application/json", in any case, with or without parameters such as a charset.
bool is_json(std::string_view content_type) {
    std::string_view media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    return iequals(media, "application/json");
}

}  // namespace

ConsoleAccess::ConsoleAccess(std::string address, int port)
    : ConsoleAccess(std::move(address), port, random_token()) {}

ConsoleAccess::ConsoleAccess(std::string address, int port, std::string token)
    : token_(std::move(token)), host_(address + ":" + std::to_string(port)) {
    const std::string suffix = ":" + std::to_string(port);
    hosts_ = {host_, "127.0.0.1" + suffix, "localhost" + suffix};
    std::sort(hosts_.begin(), hosts_.end());
    hosts_.erase(std::unique(hosts_.begin(), hosts_.end()), hosts_.end());
}

std::string ConsoleAccess::console_url() const { return "http://" + host_ + "/#token=" + token_; }

std::optional<ConsoleRefusal> ConsoleAccess::check(const ConsoleRequest& request) const {
    // The match is exact, port included, so an absent Host header (empty here) is refused too.
    if (std::find(hosts_.begin(), hosts_.end(), request.host) == hosts_.end()) {
        std::string names;
        for (const auto& h : hosts_) names += (names.empty() ? "" : " or ") + h;
        return ConsoleRefusal{403, "the Host header must be " + names};
    }
    // The page and its script hold no data; everything else needs the token.
    const bool static_page = (request.method == "GET" || request.method == "HEAD") &&
                             (request.path == "/" || request.path == "/console.js");
    if (!static_page) {
        constexpr std::string_view scheme = "Bearer ";
        const std::string_view auth = request.authorization;
        if (auth.size() <= scheme.size() || !iequals(auth.substr(0, scheme.size()), scheme) ||
            !equal_in_constant_time(auth.substr(scheme.size()), token_)) {
            return ConsoleRefusal{401, "the console token is missing or wrong; open the address "
                                       "that tellura-dev-server printed"};
        }
    }
    if (request.method != "GET" && request.method != "HEAD" && !is_json(request.content_type)) {
        return ConsoleRefusal{415, "the body must be sent as application/json"};
    }
    return std::nullopt;
}

}  // namespace tellura::dev
