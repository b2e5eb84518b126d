/*
 * Checks how build_shell_config turns a list of page files into the window's settings, and whether
 * page_assets returns the right files. The first tests pass hand-made lists: a full one, whose
 * settings and refusal texts are read back, then faulty ones, each expected to fail with an exact
 * message. The later tests take the real assets, compare them with the ui folder and
 * build_shell_config's demands, and look in the script for the codes that the native side sends.
 */
#include "main/shell_config.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/errors.h"
#include "main/page_assets.h"
#include "support/temp_dir.h"

namespace tellura {
namespace {

constexpr unsigned char some_bytes[] = {1, 2, 3};

// Passing {} for the bytes gives an empty span, not the three default bytes; the empty-file case
// relies on this.
platform::PageAsset asset(std::string_view path,
                          std::span<const unsigned char> bytes = some_bytes) {
    return {path, "application/octet-stream", bytes};
}

TEST(ShellConfig, DescribesTheOneFixedSizeWindowShowingThePage) {
    const std::array assets = {asset("index.html"), asset("app.js"), asset("icons/icon.png")};
    const auto config = build_shell_config(assets);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->label, "main");
    EXPECT_EQ(config->title, "Tellura by Orvane");
    EXPECT_EQ(config->inner_width, 520);
    EXPECT_EQ(config->inner_height, 620);
    EXPECT_FALSE(config->resizable);
    EXPECT_EQ(config->start_page, "index.html");
    EXPECT_EQ(config->icon, "icons/icon.png");
    EXPECT_EQ(config->content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'");
    // Equal pointers mean the config refers to the caller's array instead of copying it, so the
    // array has to outlive the config.
    EXPECT_EQ(config->assets.data(), assets.data());
    // The shell's own refusals come from the application's table.
    ASSERT_TRUE(config->refusal_error);
    const platform::CallError thrown =
        config->refusal_error(platform::CallRefusal::unexpected_error, "start_session", {});
    EXPECT_EQ(thrown.code, "unexpected_error");
    EXPECT_EQ(thrown.message,
              "Tellura Assist hit an unexpected error while running start_session.");
    // The third argument ends up after the command name in this message; the call above passes it
    // empty.
    const platform::CallError not_json = config->refusal_error(
        platform::CallRefusal::invalid_args, "answer_consent", "the arguments did not arrive");
    EXPECT_EQ(not_json.code, "invalid_args");
    EXPECT_EQ(not_json.message,
              "invalid args for command `answer_consent`: the arguments did not arrive");
}

TEST(ShellConfig, RefusesAnIncompletePage) {
    struct Case {
        std::vector<platform::PageAsset> assets;
        std::string error;
    };
    // The last case lacks all three files, yet its error names index.html alone: one problem is
    // reported, not a list.
    const std::vector<Case> cases = {
        {{asset("app.js"), asset("icons/icon.png")}, "the built-in page has no index.html"},
        {{asset("index.html"), asset("icons/icon.png")}, "the built-in page has no app.js"},
        {{asset("index.html"), asset("app.js")}, "the built-in page has no icons/icon.png"},
        {{asset("index.html"), asset("app.js"), asset("icons/icon.png"), asset("app.js")},
         "the built-in page has app.js twice"},
        {{asset("index.html"), asset("app.js", {}), asset("icons/icon.png")},
         "the built-in page file app.js is empty"},
        {{}, "the built-in page has no index.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto config = build_shell_config(c.assets);
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error(), c.error);
    }
}

// The program carries the page as it is in ui/ at build time, byte for byte, but for the
// program's version in index.html.
TEST(PageAssets, AreTheFilesOfTheUiFolder) {
    const std::filesystem::path ui = TELLURA_UI_DIR;
    const struct {
        const char* path;
        const char* type;
    } expected[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"icons/icon.png", "image/png"},
    };
    const auto assets = page_assets();
    // With three assets in total and three different paths each found below, there can be no extra
    // file and no duplicate.
    ASSERT_EQ(assets.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const platform::PageAsset* found = nullptr;
        for (const auto& a : assets) {
            if (a.path == e.path) found = &a;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->content_type, e.type);
        std::string on_disk = testing::read_text(ui / e.path);
        // Built from both ends of the range, so zero bytes inside the image are kept and compared
        // too.
        const std::string embedded(found->bytes.begin(), found->bytes.end());
        if (std::string_view(e.path) == "index.html") {
            const std::string placeholder = "@PROJECT_VERSION@";
            const auto at = on_disk.find(placeholder);
            // Stops here when the page has no placeholder, because replace throws when given npos
            // as a position.
            ASSERT_NE(at, std::string::npos);
            on_disk.replace(at, placeholder.size(), TELLURA_VERSION);
            // The compiler joins the neighbouring literals, so TELLURA_VERSION must be a string
            // literal: "1.2.3" would search for ">Version 1.2.3</p>".
            EXPECT_NE(embedded.find(">Version " TELLURA_VERSION "</p>"), std::string::npos);
        }
        EXPECT_EQ(embedded, on_disk);
    }
    EXPECT_TRUE(build_shell_config(assets).ok());
}

}  // namespace
}  // namespace tellura

namespace tellura {
namespace {

// The page leads the customer back to Allow on exactly the refusals that the native side sends
// when the desktop's own sharing question went wrong: it knows their codes as the table writes
// them.
TEST(PageAssets, KnowTheDesktopsSharingRefusalsAsTheNativeSideWritesThem) {
    std::string script;
    for (const auto& a : page_assets()) {
        if (a.path == "app.js") script.assign(a.bytes.begin(), a.bytes.end());
    }
    // Without this stop, a missing app.js would show up as three missing codes.
    ASSERT_FALSE(script.empty());
    for (const CaptureFailure refusal :
         {CaptureFailure::dismissed, CaptureFailure::no_remote_input, CaptureFailure::no_portal}) {
        // The code is taken from the native table and not spelled out here, so renaming it there
        // fails this test until the script follows.
        const std::string_view code = code_name(error_code(refusal));
        SCOPED_TRACE(code);
        // The double quotes are part of the search, so a longer name that merely contains the code
        // does not count.
        EXPECT_NE(script.find('"' + std::string(code) + '"'), std::string::npos);
    }
}

}  // namespace
}  // namespace tellura
