// The GTK shell with small test pages: the page bridge, the content-security policy sent with
// the built-in files, and replies that arrive late or from other threads.
#include "platform/shell.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/xvfb.h"

namespace tellura::platform {
namespace {

using nlohmann::json;

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char *>(text.data()), text.size()};
}

// A 1x1 PNG, for the window icon.
constexpr unsigned char tiny_png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xa2, 0x6a, 0xf2, 0x1f, 0x00, 0x05, 0xab, 0x02, 0x4d, 0x53, 0xc8,
    0x82, 0x61, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

constexpr char csp[] = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

// No CSP of its own: whatever is enforced comes from the response header.
constexpr std::string_view probe_html = R"(<!doctype html>
<html><head><meta charset="UTF-8"><script src="probe.js"></script>
<style>body { background: rgb(1, 2, 3); }</style></head>
<body><script>window.inlineRan = true;</script></body></html>
)";

// Text that would break out of a script built by pasting strings together.
constexpr char tricky_text[] = "quote \" apostrophe ' backslash \\ </script><b>x</b> \xe2\x80\xa8 "
                               "line\nend \xe2\x9c\x93 '); throw 1; //";

constexpr std::string_view probe_js = R"JS(
"use strict";
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
window.addEventListener("load", async () => {
  const bridge = window.__TELLURA__;
  const out = {
    inlineRan: window.inlineRan === true,
    background: getComputedStyle(document.body).backgroundColor,
  };
  out.echo = await bridge.invoke("echo", { text: TRICKY, n: 1.5, list: [true, null] });
  out.noArgs = await bridge.invoke("echo");
  try { await bridge.invoke("refuse", {}); } catch (e) { out.refused = e; out.refusedType = typeof e; }
  try { await bridge.invoke("drop", {}); } catch (e) { out.dropped = e; }
  out.functionLeftOut = await bridge.invoke("echo", { f() {}, g: 1 });
  const cyclic = {};
  cyclic.self = cyclic;
  try { await bridge.invoke("echo", cyclic); } catch (e) { out.cyclic = typeof e; }
  out.crossThread = await Promise.all([1, 2, 3].map((i) => bridge.invoke("later", { i })));
  try { window.__TELLURA__ = null; } catch (e) { }
  out.bridgeKept = window.__TELLURA__ === bridge;
  try { await fetch("missing.js"); out.missing = "served"; } catch (e) { out.missing = "refused"; }
  try { out.eval = new Function("return 'ran'")(); } catch (e) { out.eval = "refused"; }
  out.violations = violations;
  bridge.invoke("done", out);
});
)JS";

// Calls "hold" (id 1), then "ping"; reports whether the held call was settled by then.
constexpr std::string_view hold_html = R"(<!doctype html>
<html><head><meta charset="UTF-8"><script src="hold.js"></script></head><body></body></html>
)";
constexpr std::string_view hold_js = R"JS(
"use strict";
window.addEventListener("load", async () => {
  const bridge = window.__TELLURA__;
  let held = "unsettled";
  bridge.invoke("hold", {}).then((v) => { held = v; }, (e) => { held = "rejected: " + e; });
  await bridge.invoke("ping", {});
  bridge.invoke("done", { held });
});
)JS";

std::string with_tricky(std::string_view script) {
    std::string out(script);
    const std::string needle = "TRICKY";
    out.replace(out.find(needle), needle.size(), json(tricky_text).dump());
    return out;
}

class GtkShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new testing::Xvfb(800, 700);
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        auto shell = start_shell("com.orvane.tellura.shelltest");
        if (!shell) throw std::runtime_error(shell.error());
        shell_ = std::move(shell.value()).release();
    }
    static void TearDownTestSuite() {
        delete shell_;
        delete xvfb_;
    }

    WindowConfig config(std::string start_page) {
        WindowConfig c;
        c.application_name = "Shell test";
        c.label = "main";
        c.title = "Shell test";
        c.inner_width = 320;
        c.inner_height = 240;
        c.resizable = false;
        c.start_page = std::move(start_page);
        c.icon = "icon.png";
        c.content_security_policy = csp;
        c.assets = assets_;
        return c;
    }

    static testing::Xvfb *xvfb_;
    static Shell *shell_;

    const std::string probe_js_text_ = with_tricky(probe_js);
    const std::vector<PageAsset> assets_ = {
        {"probe.html", "text/html; charset=utf-8", bytes_of(probe_html)},
        {"probe.js", "text/javascript; charset=utf-8", bytes_of(probe_js_text_)},
        {"hold.html", "text/html; charset=utf-8", bytes_of(hold_html)},
        {"hold.js", "text/javascript; charset=utf-8", bytes_of(hold_js)},
        {"icon.png", "image/png", tiny_png},
    };
};

testing::Xvfb *GtkShellTest::xvfb_ = nullptr;
Shell *GtkShellTest::shell_ = nullptr;

TEST_F(GtkShellTest, BridgeCarriesCallsAndResultsUnderTheContentSecurityPolicy) {
    const auto ui_thread = std::this_thread::get_id();
    std::vector<std::string> handler_threads_wrong;
    std::vector<std::shared_ptr<PageReply>> later;
    std::thread settler;
    json report;

    auto ran = shell_->run(config("probe.html"), [&](std::string command, std::string args,
                                                     std::shared_ptr<PageReply> reply) {
        if (std::this_thread::get_id() != ui_thread) handler_threads_wrong.push_back(command);
        if (std::string_view(command) == "echo") {
            reply->settle(args);
        } else if (std::string_view(command) == "refuse") {
            reply->settle(fail(std::string(tricky_text) + " \xff"));
        } else if (std::string_view(command) == "drop") {
            // destroyed unsettled
        } else if (std::string_view(command) == "later") {
            later.push_back(std::move(reply));
            if (later.size() == 3) {
                // Settled from another thread, newest first: results must still find their call.
                settler = std::thread([replies = std::move(later)] {
                    for (std::size_t k = replies.size(); k-- > 0;) {
                        replies[k]->settle(json{{"i", k + 1}}.dump());
                    }
                });
            }
        } else if (std::string_view(command) == "done") {
            report = json::parse(args);
            reply->settle(std::string("null"));
            shell_->close();
        } else {
            reply->settle(fail("unexpected command " + command));
        }
    });
    if (settler.joinable()) settler.join();
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_TRUE(report.is_object()) << "the page never reported";
    SCOPED_TRACE(report.dump(2));

    EXPECT_TRUE(handler_threads_wrong.empty());
    // The header's policy is enforced: inline script and eval are refused, inline style is not.
    EXPECT_EQ(report["inlineRan"], false);
    EXPECT_EQ(report["eval"], "refused");
    EXPECT_EQ(report["background"], "rgb(1, 2, 3)");
    EXPECT_NE(
        std::find(report["violations"].begin(), report["violations"].end(), "script-src-elem"),
        report["violations"].end());
    EXPECT_EQ(report["missing"], "refused");

    EXPECT_EQ(report["echo"], (json{{"text", tricky_text}, {"n", 1.5}, {"list", {true, nullptr}}}));
    EXPECT_EQ(report["noArgs"], nullptr);
    EXPECT_EQ(report["refused"], std::string(tricky_text) + " \xef\xbf\xbd");
    EXPECT_EQ(report["refusedType"], "string");
    EXPECT_EQ(report["dropped"], "Tellura Assist stopped before the command finished.");
    EXPECT_EQ(report["functionLeftOut"], (json{{"g", 1}}));
    EXPECT_EQ(report["cyclic"], "string");
    EXPECT_EQ(report["crossThread"], json::parse(R"([{"i":1},{"i":2},{"i":3}])"));
    EXPECT_EQ(report["bridgeKept"], true);
}

TEST_F(GtkShellTest, ALateReplyForAnEarlierPageIsDropped) {
    // First window: the page's first call (id 1) is held past the window's end.
    std::shared_ptr<PageReply> stale;
    auto first = shell_->run(config("hold.html"), [&](std::string command, std::string,
                                                      std::shared_ptr<PageReply> reply) {
        if (std::string_view(command) == "hold") stale = reply;
        if (std::string_view(command) == "ping") reply->settle(std::string("null"));
        if (std::string_view(command) == "done") shell_->close();
    });
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_NE(stale, nullptr);

    // Second window: its own first call also has id 1. The stale reply is settled while that
    // call is pending, before "ping" is answered; it must not reach the new page.
    json report;
    std::shared_ptr<PageReply> fresh;
    auto second = shell_->run(config("hold.html"), [&](std::string command, std::string args,
                                                       std::shared_ptr<PageReply> reply) {
        if (std::string_view(command) == "hold") {
            fresh = reply;
            stale->settle(json("stale").dump());
        }
        if (std::string_view(command) == "ping") reply->settle(std::string("null"));
        if (std::string_view(command) == "done") {
            report = json::parse(args);
            shell_->close();
        }
    });
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(report, (json{{"held", "unsettled"}}));
}

TEST_F(GtkShellTest, RefusesToOpenWithoutItsPageOrIcon) {
    const std::vector<PageAsset> not_png = {
        {"probe.html", "text/html", bytes_of(probe_html)},
        {"icon.png", "image/png", bytes_of("GIF89a")},
    };
    struct Case {
        WindowConfig config;
        std::string error_start;
    };
    std::vector<Case> cases;
    cases.push_back({config("absent.html"), "the start page absent.html is not built in"});
    cases.push_back({config("probe.html"), "the window icon other.png is not built in"});
    cases.back().config.icon = "other.png";
    cases.push_back({config("probe.html"), "the window icon icon.png is not a PNG image"});
    cases.back().config.assets = not_png;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error_start);
        bool called = false;
        auto ran = shell_->run(
            c.config, [&](std::string, std::string, std::shared_ptr<PageReply>) { called = true; });
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(ran.error().rfind(c.error_start, 0), 0u) << ran.error();
        EXPECT_FALSE(called);
    }
}

} // namespace
} // namespace tellura::platform
