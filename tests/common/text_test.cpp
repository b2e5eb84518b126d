#include <gtest/gtest.h>

#include <string_view>

#include "common/text.h"

namespace tellura {
namespace {

TEST(IsBlank, Table) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view text;
        bool blank;
    } cases[] = {
        {"", true},          {" \t\n\v\f\r", true}, {"a", false},
        {"  name  ", false}, {"\0"sv, false},  // a NUL is content, not space
        {"\xc2\xa0", false},                   // no-break space: only ASCII white space counts
        {" \t\r\n.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_blank(c.text), c.blank) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace tellura
