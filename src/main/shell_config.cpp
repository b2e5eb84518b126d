/*
 * Checks the embedded page files first and fills in the window configuration only if they pass, so
 * a caller gets either a complete configuration or the first problem found.
 */
#include "main/shell_config.h"

#include <algorithm>
#include <string_view>

#include "main/errors.h"

namespace tellura {

namespace {

constexpr std::string_view start_page = "index.html";
constexpr std::string_view icon = "icons/icon.png";
// Paths are compared exactly, so "./app.js" would not count as "app.js".
constexpr std::string_view required[] = {start_page, "app.js", icon};

}  // namespace

Result<platform::WindowConfig, std::string> build_shell_config(
    std::span<const platform::PageAsset> assets) {
    for (std::string_view path : required) {
        const auto count = std::count_if(assets.begin(), assets.end(),
                                         [&](const auto& asset) { return asset.path == path; });
        if (count == 0) return fail("the built-in page has no " + std::string(path));
        if (count > 1) return fail("the built-in page has " + std::string(path) + " twice");
    }
    // Covers extra assets too, not just the required ones; an optional stylesheet with zero bytes
    // also fails the build of the configuration.
    for (const platform::PageAsset& asset : assets) {
        if (asset.bytes.empty()) {
            return fail("the built-in page file " + std::string(asset.path) + " is empty");
        }
    }
    platform::WindowConfig config;
    config.application_name = product_name;
    config.label = "main";
    config.title = "Tellura by Orvane";
    config.inner_width = 520;
    config.inner_height = 620;
    config.resizable = false;
    config.start_page = start_page;
    config.icon = icon;
    config.content_security_policy = content_security_policy;
    config.assets = assets;
    // Captures nothing, so it stays valid after this function returns; it turns a refused call
    // into the commands' own error form.
    config.refusal_error = [](platform::CallRefusal refusal, std::string_view command,
                              std::string_view detail) {
        return to_call_error(error(error_code(refusal), {.command = command, .detail = detail}));
    };
    return config;
}

}  // namespace tellura
