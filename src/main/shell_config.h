// The window and page settings of the application, fixed when it is built.
#pragma once

#include <span>
#include <string>

#include "common/result.h"
#include "platform/shell.h"

namespace tellura {

inline constexpr char product_name[] = "Tellura";
inline constexpr char package_description[] = "Orvane customer-initiated remote support client";
inline constexpr char content_security_policy[] =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

// The configuration of the window "main" showing "index.html" from `assets`. Fails with a
// one-line reason when the built-in page is incomplete (a required file missing, empty or
// present twice).
Result<platform::WindowConfig, std::string> build_shell_config(
    std::span<const platform::PageAsset> assets);

}  // namespace tellura
