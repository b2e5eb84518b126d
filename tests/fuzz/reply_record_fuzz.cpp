// The support server's reply records ("code", "state", "sdp") on arbitrary bodies. Checks the
// reader against its contract, judged by a second parser: a value comes out exactly when the body
// is an object holding the member once as a string, or an array of exactly one string.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "protocol/support_server.h"

namespace {

constexpr int max_depth = 256;

// The contract, judged by a second parser: nlohmann's DOM with a callback that counts the top
// object's members of the wanted name (its DOM keeps only the last of repeated members) and the
// nesting depth (the strict reader refuses more than 256 levels). nlohmann skips a leading UTF-8
// byte-order mark, which the strict reader refuses as a stray byte before the value.
std::optional<std::string> expected_member(std::string_view body, std::string_view member) {
    if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    int repeats = 0;
    int deepest = 0;
    const auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& v) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start || event == Event::array_start) {
            deepest = std::max(deepest, depth + 1);
        }
        if (event == Event::key && depth == 1 && v.get_ref<const std::string&>() == member) {
            ++repeats;
        }
        return true;
    };
    const nlohmann::json doc = nlohmann::json::parse(body, count, false);
    if (doc.is_discarded() || deepest > max_depth) return std::nullopt;
    if (doc.is_object()) {
        if (repeats != 1) return std::nullopt;
        const nlohmann::json& value = doc.at(std::string(member));
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
    }
    if (doc.is_array() && doc.size() == 1 && doc[0].is_string()) return doc[0].get<std::string>();
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (std::string_view member : {"code", "state", "sdp"}) {
        const auto read = tellura::protocol::read_reply_member(body, member);
        const auto expected = expected_member(body, member);
        FUZZ_CHECK(read.has_value() == expected.has_value());
        if (read) FUZZ_CHECK(*read == *expected);
    }
    return 0;
}
