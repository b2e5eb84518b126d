// The GTK shell with small test pages: the page bridge, the content-security policy sent with
// the built-in files, replies that arrive late or from other threads, and a window that shows
// nothing but its own page.
#include "platform/shell.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// After the others: Xlib's macros (None, Bool, Status) would get in their way.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/log_capture.h"
#include "support/xvfb.h"

namespace tellura::platform {
namespace {

using nlohmann::json;

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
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
  try { await bridge.invoke("refuse", {}); } catch (e) {
    out.refused = String(e);
    out.refusedCode = e.code;
    out.refusedMessage = e.message;
    out.refusedType = typeof e;
    out.refusedIsError = e instanceof Error;
    out.refusedFrozen = Object.isFrozen(e);
  }
  try { await bridge.invoke("drop", {}); } catch (e) { out.dropped = String(e); out.droppedCode = e.code; }
  out.functionLeftOut = await bridge.invoke("echo", { f() {}, g: 1 });
  const cyclic = {};
  cyclic.self = cyclic;
  try { await bridge.invoke("echo", cyclic); } catch (e) { out.cyclic = typeof e; out.cyclicCode = e.code; }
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

// Tries one way out of the built-in page, named by the test in its answer to "attack".
constexpr std::string_view attack_html = R"(<!doctype html>
<html><head><meta charset="UTF-8"><script src="attack.js"></script></head><body></body></html>
)";
constexpr std::string_view attack_js = R"JS(
"use strict";
const element = (name, properties) => {
  const e = Object.assign(document.createElement(name), properties);
  document.body.append(e);
  return e;
};
const attacks = {
  location: (target) => { location.href = target; },
  form: (target) => {
    const form = element("form", { method: "post", action: target });
    form.append(Object.assign(document.createElement("input"), { name: "code", value: "K7QM" }));
    form.submit();
  },
  open: (target) => { window.open(target); },
  refresh: (target) => {
    document.head.append(Object.assign(document.createElement("meta"),
                                       { httpEquiv: "refresh", content: "0; url=" + target }));
  },
  reload: () => { location.reload(); },
  download: (target) => element("a", { href: target, download: "saved.txt" }).click(),
  // The test itself loads the target, as the toolkit does with a file dropped on the view.
  none: () => {},
};
window.addEventListener("load", async () => {
  const { attack, target } = await window.__TELLURA__.invoke("attack");
  attacks[attack](target);
});
)JS";

// Reports, through the bridge, what the page that sent it here found (in its query), or null.
constexpr std::string_view landing_html = R"(<!doctype html>
<html><head><meta charset="UTF-8"><script src="landing.js"></script></head><body></body></html>
)";
constexpr std::string_view landing_js = R"JS(
"use strict";
window.addEventListener("load", () => {
  const found = decodeURIComponent(location.search.slice(1));
  window.__TELLURA__.invoke("landed", found === "" ? null : JSON.parse(found));
});
)JS";

// Put into the window by the test in place of the built-in page: looks for the bridge, posts a
// call straight into the message channel, loads a built-in file from the page's host and from
// another one, and goes back to the built-in page with its findings.
constexpr char elsewhere_html[] = R"(<!doctype html><html><body><script>
const channel = window.webkit && window.webkit.messageHandlers.tellura;
const found = { bridge: typeof window.__TELLURA__, channel: typeof channel };
if (channel) channel.postMessage({ id: 1, cmd: "elsewhere", args: "null" });
const image = (src) => new Promise((done) => Object.assign(new Image(), {
  onload: () => done("served"), onerror: () => done("refused"), src }));
Promise.all([image("tellura://app/icon.png"), image("tellura://evil/icon.png")]).then((got) => {
  [found.ownHost, found.otherHost] = got;
  location.href = "tellura://app/landing.html?" + encodeURIComponent(JSON.stringify(found));
});
</script></body></html>)";

// A field to right-click and type into, and a link to a new window.
constexpr std::string_view menu_html = R"(<!doctype html>
<html><head><meta charset="UTF-8"><script src="menu.js"></script></head>
<body style="margin: 0">
<input id="field" value="some text" style="position: absolute; left: 0; top: 0; width: 150px; height: 30px">
<a id="link" target="_blank" style="position: absolute; left: 0; top: 60px; width: 150px; height: 30px; display: block">away</a>
</body></html>
)";
constexpr std::string_view menu_js = R"JS(
"use strict";
const bridge = window.__TELLURA__;
// Reported a task after the event: by then the shell has been asked about the menu.
document.addEventListener("contextmenu", (e) => {
  setTimeout(() => bridge.invoke("menu", { target: e.target.id || e.target.localName }), 0);
});
document.addEventListener("keydown", (e) => {
  if (e.key === "x") bridge.invoke("typed", {});
});
window.addEventListener("load", async () => {
  document.getElementById("link").href = (await bridge.invoke("loaded", {})).link;
  bridge.invoke("ready", {});
});
)JS";

std::string with_tricky(std::string_view script) {
    std::string out(script);
    const std::string needle = "TRICKY";
    out.replace(out.find(needle), needle.size(), json(tricky_text).dump());
    return out;
}

// What the shell refused while it lives, from its log lines; `on_refusal` sees each one on the
// UI thread as it happens.
class Refusals {
public:
    Refusals() {
        capture_.observe([this](const testing::LogLine& line) {
            constexpr std::string_view prefix = "the window refused to ";
            if (line.domain != "Tellura" || line.message.rfind(prefix, 0) != 0) return;
            seen.push_back(line.message);
            if (on_refusal) on_refusal(seen.back());
        });
    }
    Refusals(const Refusals&) = delete;
    Refusals& operator=(const Refusals&) = delete;

    std::vector<std::string> seen;
    std::function<void(const std::string&)> on_refusal;

private:
    testing::LogCapture capture_;
};

// Closes the window if a page never gets to its end. Only a guard against a hang; nothing is
// timed by it.
class HangGuard {
public:
    explicit HangGuard(Shell& shell)
        : thread_([this, &shell] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, std::chrono::seconds(30), [this] { return stopped_; })) {
                  fired_ = true;
                  shell.close();
              }
          }) {}
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;
    ~HangGuard() { stop(); }

    // Ends the guard; true when it had to close the window.
    bool stop() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        ended_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool stopped_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// A port on 127.0.0.1 that listens and answers nothing: a request let out of the window would
// wait here.
class SilentPort {
public:
    SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    ~SilentPort() { ::close(fd_); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Whether a request has arrived. WebKit may open a connection to a clicked link's host
    // before the window is asked about the link; such a connection stays empty.
    bool requested() const {
        bool any = false;
        for (;;) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (connection < 0) break;
            char byte = 0;
            if (::recv(connection, &byte, 1, MSG_PEEK) > 0) any = true;
            ::close(connection);
        }
        return any;
    }

private:
    int fd_;
    int port_ = 0;
};

// The web view of the open window. Tests run their handlers on the UI thread, so they can look
// into the window as the toolkit does.
WebKitWebView* open_view() {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node != nullptr; node = node->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
}

// Mouse and keyboard through the XTEST extension, at positions within the web view.
class FakeInput {
public:
    explicit FakeInput(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
    }
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;
    ~FakeInput() { XCloseDisplay(display_); }

    void click(WebKitWebView* view, unsigned button, int x, int y) {
        GtkWidget* widget = GTK_WIDGET(view);
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        int in_top_x = 0, in_top_y = 0, root_x = 0, root_y = 0;
        gtk_widget_translate_coordinates(widget, top, x, y, &in_top_x, &in_top_y);
        gdk_window_get_origin(gtk_widget_get_window(top), &root_x, &root_y);
        XTestFakeMotionEvent(display_, -1, root_x + in_top_x, root_y + in_top_y, CurrentTime);
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XFlush(display_);
    }

    // Presses the keys in order and lets go of them in reverse.
    void chord(const std::vector<KeySym>& keys) {
        for (KeySym key : keys) {
            XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
        }
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *key), False, CurrentTime);
        }
        XFlush(display_);
    }

private:
    Display* display_;
};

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
        c.refusal_error = [](CallRefusal refusal, std::string_view command,
                             std::string_view detail) -> CallError {
            switch (refusal) {
            case CallRefusal::stopped_before_finished:
                return {"stopped_before_finished",
                        "Tellura Assist stopped before the command finished."};
            case CallRefusal::invalid_call: return {"invalid_call", std::string(detail)};
            case CallRefusal::invalid_args:
                return {"invalid_args", std::string(command) + ": " + std::string(detail)};
            case CallRefusal::unexpected_error:
                return {"unexpected_error", std::string(command) + " threw"};
            }
            return {"unknown", {}};
        };
        return c;
    }

    static testing::Xvfb* xvfb_;
    static Shell* shell_;

    const std::string probe_js_text_ = with_tricky(probe_js);
    const std::vector<PageAsset> assets_ = {
        {"probe.html", "text/html; charset=utf-8", bytes_of(probe_html)},
        {"probe.js", "text/javascript; charset=utf-8", bytes_of(probe_js_text_)},
        {"hold.html", "text/html; charset=utf-8", bytes_of(hold_html)},
        {"hold.js", "text/javascript; charset=utf-8", bytes_of(hold_js)},
        {"attack.html", "text/html; charset=utf-8", bytes_of(attack_html)},
        {"attack.js", "text/javascript; charset=utf-8", bytes_of(attack_js)},
        {"landing.html", "text/html; charset=utf-8", bytes_of(landing_html)},
        {"landing.js", "text/javascript; charset=utf-8", bytes_of(landing_js)},
        {"menu.html", "text/html; charset=utf-8", bytes_of(menu_html)},
        {"menu.js", "text/javascript; charset=utf-8", bytes_of(menu_js)},
        {"icon.png", "image/png", tiny_png},
    };
};

testing::Xvfb* GtkShellTest::xvfb_ = nullptr;
Shell* GtkShellTest::shell_ = nullptr;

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
            reply->settle(fail(CallError{"test_refusal", std::string(tricky_text) + " \xff"}));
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
            reply->settle(fail(CallError{"test_unexpected", "unexpected command " + command}));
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
    // A refusal is an Error whose text form is the message alone, with the code beside it.
    EXPECT_EQ(report["refused"], std::string(tricky_text) + " \xef\xbf\xbd");
    EXPECT_EQ(report["refusedMessage"], report["refused"]);
    EXPECT_EQ(report["refusedCode"], "test_refusal");
    EXPECT_EQ(report["refusedType"], "object");
    EXPECT_EQ(report["refusedIsError"], true);
    EXPECT_EQ(report["refusedFrozen"], true);
    EXPECT_EQ(report["dropped"], "Tellura Assist stopped before the command finished.");
    EXPECT_EQ(report["droppedCode"], "stopped_before_finished");
    EXPECT_EQ(report["functionLeftOut"], (json{{"g", 1}}));
    EXPECT_EQ(report["cyclic"], "object");
    EXPECT_EQ(report["cyclicCode"], "invalid_args");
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

// Every way for the page to go elsewhere, start over, open a window or save a file is refused:
// no request leaves the window and the page stays where it was.
TEST_F(GtkShellTest, ThePageCannotLeaveOrRestartItself) {
    const SilentPort port;
    const std::string away = port.url();
    struct Case {
        std::string attack;  // how the page tries, or "none" when the test loads the target
        std::string target;
        std::string refusal;  // the shell's message
    };
    const std::vector<Case> cases = {
        {"location", away + "/page", "refused to open " + away + "/page"},
        {"location", "tellura://evil/attack.html", "refused to open tellura://evil/attack.html"},
        {"location", "tellura://app.evil/attack.html",
         "refused to open tellura://app.evil/attack.html"},
        {"location", "tellura://app:8/attack.html", "refused to open tellura://app:8/attack.html"},
        {"location", "tellura://x@app/attack.html", "refused to open tellura://x@app/attack.html"},
        {"location", "data:text/html,<p>elsewhere", "refused to open data:text/html,"},
        {"form", away + "/form", "refused to open " + away + "/form"},
        {"refresh", away + "/refresh", "refused to open " + away + "/refresh"},
        {"open", away + "/popup", "refused to open a new window for " + away + "/popup"},
        {"open", "attack.html", "refused to open a new window for tellura://app/attack.html"},
        {"reload", "", "refused to reload tellura://app/attack.html"},
        {"download", "attack.js", "refused to save tellura://app/attack.js"},
        // What the toolkit does with a file or a link dropped onto a web view.
        {"none", "file:///etc/hostname", "refused to open file:///etc/hostname"},
        {"none", away + "/dropped", "refused to open " + away + "/dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attack + " " + c.target);
        Refusals refusals;
        refusals.on_refusal = [&](const std::string& message) {
            if (message.find(c.refusal) != std::string::npos) shell_->close();
        };
        std::vector<std::string> commands;
        HangGuard guard(*shell_);
        auto ran = shell_->run(config("attack.html"), [&](std::string command, std::string,
                                                          std::shared_ptr<PageReply> reply) {
            commands.push_back(command);
            reply->settle(json{{"attack", c.attack}, {"target", c.target}}.dump());
            if (c.attack == "none") webkit_web_view_load_uri(open_view(), c.target.c_str());
        });
        EXPECT_FALSE(guard.stop()) << "the window never refused";
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(commands, std::vector<std::string>{"attack"}) << "the page started again";
        EXPECT_EQ(refusals.seen.size(), 1u);
        for (const std::string& message : refusals.seen) {
            EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
        }
        EXPECT_FALSE(port.requested()) << "a request left the window";
    }
}

// Should a page from elsewhere get into the window, it finds no bridge, and what it posts into
// the message channel (which every page in the view can reach) runs no command. The test steps
// around the window's refusal to show such a page to get one in.
TEST_F(GtkShellTest, APageFromElsewhereGetsNoBridgeAndRunsNoCommand) {
    struct Case {
        std::string address;  // the page's address as WebKit sees it
        bool built_in;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1/", false},
        {"tellura://evil/", false},
        {"tellura://app.evil/", false},
        {"tellura://app:8/", false},
        {"about:blank", false},
        // The same page at the built-in page's address: the bridge is there and the call runs,
        // which shows that the test sees both when they happen.
        {"tellura://app/here.html", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Refusals refusals;
        std::vector<std::string> commands;
        json found;
        HangGuard guard(*shell_);
        auto ran = shell_->run(config("landing.html"), [&](std::string command, std::string args,
                                                           std::shared_ptr<PageReply> reply) {
            commands.push_back(command);
            reply->settle(std::string("null"));
            if (command != "landed") return;
            json report = json::parse(args);
            if (!report.is_null()) {
                found = std::move(report);
                shell_->close();
                return;
            }
            WebKitWebView* view = open_view();
            // The shell's handler is the one without data; GLib matches on an id only
            // together with a closure, function or data.
            g_signal_handlers_block_matched(
                view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr,
                nullptr);
            webkit_web_view_load_html(view, elsewhere_html, c.address.c_str());
        });
        EXPECT_FALSE(guard.stop()) << "the page never came back";
        ASSERT_TRUE(ran.ok()) << ran.error();
        SCOPED_TRACE(found.dump());
        EXPECT_EQ(found["channel"], "object");
        // The built-in files are served at the page's own host only.
        EXPECT_EQ(found["ownHost"], "served");
        EXPECT_EQ(found["otherHost"], "refused");
        if (c.built_in) {
            EXPECT_EQ(found["bridge"], "object");
            EXPECT_EQ(commands, (std::vector<std::string>{"landed", "elsewhere", "landed"}));
        } else {
            EXPECT_EQ(found["bridge"], "undefined");
            EXPECT_EQ(commands, (std::vector<std::string>{"landed", "landed"}));
            EXPECT_EQ(refusals.seen, std::vector<std::string>{
                                         "the window refused to run a command for " + c.address});
        }
    }
}

gboolean count_navigation(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    if (g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        ++*static_cast<int*>(data);
    }
    return TRUE;  // stays for the next emission
}

// Runs after the shell's own handler, which stops the emission when it leaves nothing to show.
gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) {
    std::vector<int> actions;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        actions.push_back(
            webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(node->data)));
    }
    static_cast<std::vector<std::vector<int>>*>(data)->push_back(std::move(actions));
    return TRUE;  // nothing on screen: the test has seen what would be
}

// With a real mouse and keyboard: the context menu offers nothing but editing, a link to a new
// window is refused, the reload keys do nothing, and nothing can be dropped onto the page.
TEST_F(GtkShellTest, NoMenuItemOrKeyTakesThePageAway) {
    const SilentPort port;
    FakeInput input(xvfb_->display());
    const guint decide_policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    gulong hook = 0;
    int navigations = 0;  // asked for after the page was ready
    std::vector<std::vector<int>> menus;
    std::vector<std::string> commands;
    bool drop_target = true;
    WebKitWebView* view = nullptr;

    Refusals refusals;
    refusals.on_refusal = [&](const std::string& message) {
        if (message.find("refused to open a new window for " + port.url() + "/tab") ==
            std::string::npos) {
            return;
        }
        // Focus in the field, then the keys that reload a browser, then one the page sees.
        input.click(view, 1, 10, 10);
        input.chord({XK_F5});
        input.chord({XK_Control_L, XK_r});
        input.chord({XK_Control_L, XK_Shift_L, XK_R});
        input.chord({XK_Shift_L, XK_F5});
        input.chord({XK_x});
    };
    HangGuard guard(*shell_);
    auto ran = shell_->run(config("menu.html"), [&](std::string command, std::string args,
                                                    std::shared_ptr<PageReply> reply) {
        commands.push_back(command);
        reply->settle(json{{"link", port.url() + "/tab"}}.dump());
        if (command == "ready") {
            view = open_view();
            drop_target = gtk_drag_dest_get_target_list(GTK_WIDGET(view)) != nullptr;
            g_signal_connect(view, "context-menu", G_CALLBACK(record_menu), &menus);
            hook = g_signal_add_emission_hook(decide_policy, 0, count_navigation, &navigations,
                                              nullptr);
            input.click(view, 3, 300, 200);  // the page's background
        } else if (command == "menu" && json::parse(args)["target"] != "field") {
            input.click(view, 3, 10, 10);
        } else if (command == "menu") {
            input.click(view, 1, 10, 75);  // the link
        } else if (command == "typed") {
            shell_->close();
        }
    });
    if (hook != 0) g_signal_remove_emission_hook(decide_policy, hook);
    EXPECT_FALSE(guard.stop()) << "the page never got to its end";
    ASSERT_TRUE(ran.ok()) << ran.error();

    EXPECT_EQ(commands, (std::vector<std::string>{"loaded", "ready", "menu", "menu", "typed"}))
        << "the page started again";
    EXPECT_FALSE(drop_target) << "the web view takes drops";
    // No menu at all on the background, where the default one offers back, forward and reload;
    // editing actions only on the field.
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_NE(std::find(menus[0].begin(), menus[0].end(), WEBKIT_CONTEXT_MENU_ACTION_PASTE),
              menus[0].end());
    for (int action : menus[0]) {
        EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_CUT ||
                    action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
                    action == WEBKIT_CONTEXT_MENU_ACTION_PASTE ||
                    action == WEBKIT_CONTEXT_MENU_ACTION_DELETE ||
                    action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)
            << "menu action " << action;
    }
    // The link's new window was refused, and whatever the keys asked for (today nothing: WebKit
    // has no reload keys of its own) was refused too.
    ASSERT_FALSE(refusals.seen.empty());
    EXPECT_EQ(refusals.seen.front(),
              "the window refused to open a new window for " + port.url() + "/tab");
    EXPECT_EQ(navigations, static_cast<int>(refusals.seen.size()) - 1);
    EXPECT_FALSE(port.requested()) << "a request left the window";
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
    cases.push_back({config("probe.html"), "the configuration has no refusal_error"});
    cases.back().config.refusal_error = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_start);
        bool called = false;
        auto ran = shell_->run(
            c.config, [&](std::string, std::string, std::shared_ptr<PageReply>) { called = true; });
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(ran.error().rfind(c.error_start, 0), 0u) << ran.error();
        EXPECT_FALSE(called);
    }
}

}  // namespace
}  // namespace tellura::platform
