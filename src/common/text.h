// Small checks on text.
#pragma once

#include <string_view>

namespace tellura {

// True when `s` is empty or holds only ASCII white space (space, \t, \n, \v, \f, \r).
inline bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace tellura
