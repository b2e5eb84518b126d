/*
 * Turns one shared portal session into the display list, the live picture source and the test
 * capture that callers ask for. Sharing is requested first and its answer awaited; the sources
 * then read pictures from that session through PipeWire. All state lies in the PortalSharing held
 * here, so ending it there affects every holder.
 */
#include "platform/linux/portal/portal_screen_capture.h"

#include <system_error>
#include <utility>

#include "platform/linux/portal/pipewire_screenshot_source.h"
#include "platform/linux/portal/portal_sharing.h"
#include "platform/paced_test_capture.h"

namespace tellura::platform::portal {
namespace {

class PortalScreenCapture final : public ScreenCapture {
public:
    explicit PortalScreenCapture(std::shared_ptr<PortalSharing> sharing)
        : sharing_(std::move(sharing)) {}

    void request_sharing() override { sharing_->request(); }

    Result<Ok, CaptureError> await_sharing(std::stop_token stop) override {
        auto stream = sharing_->await(stop);
        if (!stream) return fail(std::move(stream).error());
        return Ok{};
    }

    void end_sharing() override { sharing_->end(); }

    // The one monitor the customer picked, once the desktop answered.
    Result<std::vector<CaptureDisplay>, CaptureError> displays() override {
        // A default stop_token can never signal a stop, so the caller cannot interrupt this wait.
        // A 1920x1080 stream at (1920, 0) becomes display 0 with that origin and size.
        auto stream = sharing_->await(std::stop_token{});
        if (!stream) return fail(std::move(stream).error());
        return std::vector<CaptureDisplay>{CaptureDisplay{0, stream->x, stream->y,
                                                          static_cast<double>(stream->width),
                                                          static_cast<double>(stream->height)}};
    }

    // The stream's source owns the session from now on: the session ends with the stream.
    std::unique_ptr<ScreenshotSource> screenshot_source(const CaptureDisplay&, std::uint32_t width,
                                                        std::uint32_t height) override {
        // Nothing connects yet: with no session to take, the source is still built and its first
        // capture reports the failure.
        return std::make_unique<PipeWireScreenshotSource>(sharing_->take(), width, height);
    }

    Result<std::unique_ptr<TestCapture>, CaptureError> start_test_capture(
        const CaptureDisplay&, std::uint32_t width, std::uint32_t height,
        std::shared_ptr<std::atomic<std::uint64_t>> frames) override {
        // Uses current() rather than take(), so the test leaves the session with the sharing for a
        // later stream.
        auto source =
            std::make_unique<PipeWireScreenshotSource>(sharing_->current(), width, height);
        // Blocks until the first picture, at most about 3000 ms, so a dead stream fails here and
        // no thread is started.
        if (auto ready = source->prepare(); !ready) return fail(std::move(ready).error());
        try {
            return std::unique_ptr<TestCapture>(
                std::make_unique<PacedTestCapture>(std::move(source), std::move(frames)));
        } catch (const std::system_error& e) {
            return fail(CaptureError{CaptureErrorKind::refused,
                                     std::string("cannot start the capture thread: ") + e.what()});
        }
    }

private:
    const std::shared_ptr<PortalSharing> sharing_;
};

}  // namespace

std::unique_ptr<ScreenCapture> make_portal_screen_capture(std::shared_ptr<PortalSharing> sharing) {
    return std::make_unique<PortalScreenCapture>(std::move(sharing));
}

}  // namespace tellura::platform::portal
