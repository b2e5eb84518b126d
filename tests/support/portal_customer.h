// Asking the desktop for sharing in the private GNOME session of gnome-session-run while the
// scripted customer (tests/support/portal-dialog) answers its dialog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "support/child_process.h"

namespace tellura::testing {

struct DesktopAnswer {
    Result<Ok, platform::CaptureError> granted = Ok{};
    std::string trouble;  // empty when the customer played its part and the desktop answered
};

// Starts the customer with `answer` (share, share-view-only, cancel), asks `capture` for sharing
// and waits for the desktop's answer: at most until the customer gives up, or 30 s after it
// finished its part. When either failed, the question is withdrawn (`end_sharing`).
inline DesktopAnswer ask_desktop(platform::ScreenCapture& capture, const std::string& support_dir,
                                 const std::string& answer) {
    PipedChildProcess customer({support_dir + "/portal-dialog", answer});
    capture.request_sharing();
    std::stop_source gave_up;
    std::string trouble;
    std::jthread watch([&](std::stop_token answered) {
        if (customer.wait() != 0) {
            trouble = "the scripted customer could not give '" + answer + "'";
            gave_up.request_stop();
            return;
        }
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, answered, std::chrono::seconds(30), [] { return false; });
        if (!answered.stop_requested()) {
            trouble = "the desktop did not answer within 30 s of the customer's '" + answer + "'";
            gave_up.request_stop();
        }
    });
    DesktopAnswer result{capture.await_sharing(gave_up.get_token()), {}};
    watch.request_stop();
    watch.join();
    result.trouble = trouble;
    // A question left unanswered is withdrawn: nothing the test does next waits for its answer.
    if (!trouble.empty()) capture.end_sharing();
    return result;
}

}  // namespace tellura::testing
