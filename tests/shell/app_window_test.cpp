// The application as a person meets it, on a private X server: its window, the rendered page,
// a click on the consent box, and what reaches the support server.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>

#include "certificates/certificates.h"
#include "shell/child_process.h"
#include "shell/x_window_probe.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace tellura::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Colours of the page's style sheet.
constexpr std::uint32_t page_background = 0xfff7f7;
constexpr std::uint32_t card_white = 0xffffff;
constexpr std::uint32_t code_box = 0xfff0f1;
constexpr std::uint32_t allow_red = 0xf42534;
constexpr std::uint32_t decline_grey = 0xe5e7eb;

// Only a guard against a hang; nothing here measures speed.
Clock::time_point deadline() { return Clock::now() + std::chrono::seconds(40); }

std::map<std::string, std::string> environment(const std::string& display, const TempDir& home) {
    std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                              {"PATH", "/usr/bin:/bin"}};
    if (!display.empty()) env["DISPLAY"] = display;
    // A sanitizer build's settings (suppressions, leak checking) reach the application too.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
}

// The page as it looks once loaded: background, white card, code box.
bool page_rendered(const Picture& p) {
    return p.at(4, 4) == page_background && p.at(p.width - 5, p.height - 5) == page_background &&
           p.first_row_with_run(card_white, 380) && p.first_row_with_run(code_box, 300);
}

// Both buttons of the consent box are wholly in the window: Allow above Decline, and below
// Decline's last grey row (within a row or two of edge blending) the consent box's padding.
bool consent_shown(const Picture& p) {
    if (!page_rendered(p)) return false;
    const auto allow_top = p.first_row_with_run(allow_red, 300);
    const auto decline_top = p.first_row_with_run(decline_grey, 300);
    if (!allow_top || !decline_top || *decline_top <= *allow_top) return false;
    int decline_bottom = *decline_top;  // the last grey row; the label breaks the rows between
    for (int y = *decline_top; y < p.height; ++y) {
        if (p.longest_run(y, decline_grey).second >= 300) decline_bottom = y;
    }
    for (int y = decline_bottom + 1; y <= decline_bottom + 3 && y < p.height; ++y) {
        if (p.longest_run(y, code_box).second >= 300) return true;
    }
    return false;
}

class AppWindowTest : public ::testing::Test {
protected:
    Xvfb xvfb{1024, 768};
    TempDir home;
    TempDir scratch;
};

TEST_F(AppWindowTest, OpensOneFixedSizeWindowShowingThePageAndEndsWithIt) {
    XWindowProbe probe(xvfb.display());
    ChildProcess app({TELLURA_BIN}, environment(xvfb.display(), home),
                     (scratch.path() / "stderr").string());
    ASSERT_TRUE(probe.wait_for_window("Tellura by Orvane", deadline()));

    const WindowFacts facts = probe.facts();
    EXPECT_EQ(facts.width, 520);
    EXPECT_EQ(facts.height, 620);
    EXPECT_TRUE(facts.fixed_size) << "the window can be resized";
    EXPECT_EQ(facts.role, "main");
    EXPECT_EQ(facts.res_class, "com.orvane.tellura");
    // The bundled icon: a red rounded square with a white "T", transparent corners.
    ASSERT_EQ(facts.icon_width, 128);
    ASSERT_EQ(facts.icon_height, 128);
    EXPECT_EQ(facts.icon_argb[0], 0u);
    EXPECT_EQ(facts.icon_argb[40 * 128 + 64], 0xffffffffu);
    EXPECT_EQ(facts.icon_argb[110 * 128 + 64], 0xff000000u | allow_red);

    const auto shown = probe.wait_for_picture(page_rendered, deadline());
    ASSERT_TRUE(shown.has_value()) << "the page never rendered";
    shown->save_png(TELLURA_SCREENSHOT_DIR "/tellura-window.png");
    // The consent box is hidden until a technician asks.
    EXPECT_FALSE(shown->first_row_with_run(allow_red, 300).has_value());

    probe.request_close();
    EXPECT_EQ(app.wait_exit(deadline()), 0);
}

TEST_F(AppWindowTest, WithoutADisplayItStopsWithStatus101) {
    ChildProcess app({TELLURA_BIN}, environment("", home), (scratch.path() / "stderr").string());
    EXPECT_EQ(app.wait_exit(deadline()), 101);
    const std::string err = read_text(scratch.path() / "stderr");
    EXPECT_EQ(err.rfind("error while running Tellura Assist", 0), 0u) << err;
}

// Start, status polls and the customer's answer, from the page through the bridge and the
// command worker to a real HTTPS server, with the page's CSP in force.
TEST_F(AppWindowTest, ThePageDrivesTheSessionThroughTheBridge) {
    dev::DevCa ca;
    HttpsServer server(ca.issue({}, {"127.0.0.1"}));
    const std::string ca_file = (scratch.path() / "ca.pem").string();
    write_text(ca_file, ca.cert_pem());
    server.on("POST", "/v1/assist/start", {200, R"({"code":"K7QM-2XPA"})"});
    server.on("GET", "/v1/assist/K7QM-2XPA/status", {200, R"({"state":"consent_requested"})"});
    // The server decides the state after an answer; "declined" makes the box go away, which
    // shows that the reply was rendered.
    server.on("POST", "/v1/assist/K7QM-2XPA/consent", {200, R"({"state":"declined"})"});

    XWindowProbe probe(xvfb.display());
    ChildProcess app({TELLURA_APP_UNDER_TEST, "--server", server.base_url(), "--ca-file", ca_file},
                     environment(xvfb.display(), home), (scratch.path() / "stderr").string());
    ASSERT_TRUE(probe.wait_for_window("Tellura by Orvane", deadline()));

    // The first status poll reports a technician's request: the consent box appears.
    const auto asked = probe.wait_for_picture(consent_shown, deadline());
    if (!asked) probe.picture().save_png(TELLURA_SCREENSHOT_DIR "/tellura-consent-missing.png");
    ASSERT_TRUE(asked.has_value())
        << "the consent box never appeared; requests: " << server.requests().size()
        << ", stderr: " << read_text(scratch.path() / "stderr");
    asked->save_png(TELLURA_SCREENSHOT_DIR "/tellura-consent.png");

    // Like a real server, the status changes only once the customer's answer has arrived.
    server.observe([&server](const RecordedRequest& r) {
        if (r.method == "POST" && r.target == "/v1/assist/K7QM-2XPA/consent") {
            server.on("GET", "/v1/assist/K7QM-2XPA/status", {200, R"({"state":"declined"})"});
        }
    });
    const int allow_y = *asked->first_row_with_run(allow_red, 300) + 10;
    const auto [allow_x, allow_width] = asked->longest_run(allow_y, allow_red);
    probe.click(allow_x + allow_width / 2, allow_y);

    // The reply renders "declined": the consent box goes away.
    const auto declined = probe.wait_for_picture(
        [](const Picture& p) { return page_rendered(p) && !p.first_row_with_run(allow_red, 300); },
        deadline());
    ASSERT_TRUE(declined.has_value()) << "the consent box never went away";

    bool started = false;
    bool answered = false;
    int polls = 0;
    for (const RecordedRequest& r : server.requests()) {
        if (r.method == "POST" && r.target == "/v1/assist/start") {
            started = r.body.find(R"("name":"Customer device")") != std::string::npos;
        }
        if (r.method == "GET" && r.target.rfind("/v1/assist/K7QM-2XPA/status", 0) == 0) ++polls;
        if (r.method == "POST" && r.target == "/v1/assist/K7QM-2XPA/consent") {
            EXPECT_NE(r.body.find(R"("allow":true)"), std::string::npos) << r.body;
            answered = true;
        }
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(answered);
    EXPECT_GE(polls, 1);

    probe.request_close();
    EXPECT_EQ(app.wait_exit(deadline()), 0);
}

// Closing the window while the start exchange waits on a server that never answers: the
// exchange is cancelled and the process ends, instead of waiting out the 10 s exchange bound.
TEST_F(AppWindowTest, ClosingTheWindowEndsAnExchangeInFlight) {
    std::mutex mutex;
    std::condition_variable arrived_cv;
    bool arrived = false;  // guarded by mutex
    dev::DevCa ca;
    HttpsServer server(ca.issue({}, {"127.0.0.1"}));
    const std::string ca_file = (scratch.path() / "ca.pem").string();
    write_text(ca_file, ca.cert_pem());
    server.on("POST", "/v1/assist/start", {200, "", {}, /*hang=*/true});
    server.observe([&](const RecordedRequest&) {
        {
            std::lock_guard lock(mutex);
            arrived = true;
        }
        arrived_cv.notify_all();
    });

    XWindowProbe probe(xvfb.display());
    ChildProcess app({TELLURA_APP_UNDER_TEST, "--server", server.base_url(), "--ca-file", ca_file},
                     environment(xvfb.display(), home), (scratch.path() / "stderr").string());
    ASSERT_TRUE(probe.wait_for_window("Tellura by Orvane", deadline()));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived_cv.wait_until(lock, deadline(), [&] { return arrived; }))
            << "the start request never arrived; stderr: " << read_text(scratch.path() / "stderr");
    }

    const auto closed_at = Clock::now();
    probe.request_close();
    // Far below the exchange's 10 s bound; not a measure of speed.
    EXPECT_EQ(app.wait_exit(closed_at + std::chrono::seconds(3)), 0)
        << "the process outlived its window; stderr: " << read_text(scratch.path() / "stderr");
}

// The signals that ask a program to end close the window and end the process cleanly, as the
// close button does, while the page polls a live session. (A stream and what the technician
// holds are covered end to end in tests/e2e/signals.test.mjs.)
TEST_F(AppWindowTest, EndingSignalsCloseTheWindowAndExitWithStatus0) {
    dev::DevCa ca;
    HttpsServer server(ca.issue({}, {"127.0.0.1"}));
    const std::string ca_file = (scratch.path() / "ca.pem").string();
    write_text(ca_file, ca.cert_pem());
    server.on("POST", "/v1/assist/start", {200, R"({"code":"K7QM-2XPA"})"});
    server.on("GET", "/v1/assist/K7QM-2XPA/status", {200, R"({"state":"waiting_for_technician"})"});

    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                       std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        const std::string err_path = (scratch.path() / (std::string(name) + ".stderr")).string();
        XWindowProbe probe(xvfb.display());
        ChildProcess app(
            {TELLURA_APP_UNDER_TEST, "--server", server.base_url(), "--ca-file", ca_file},
            environment(xvfb.display(), home), err_path);
        ASSERT_TRUE(probe.wait_for_window("Tellura by Orvane", deadline()));
        ASSERT_TRUE(probe.wait_for_picture(page_rendered, deadline()).has_value());
        ASSERT_EQ(::kill(app.pid(), signal), 0);
        EXPECT_EQ(app.wait_exit(deadline()), 0)
            << "the process did not end cleanly; stderr: " << read_text(err_path);
    }
}

}  // namespace
}  // namespace tellura::testing
