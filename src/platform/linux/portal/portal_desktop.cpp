#include "platform/linux/portal/portal_desktop.h"

#include <utility>

#include "platform/linux/portal/portal_input.h"
#include "platform/linux/portal/portal_screen_capture.h"
#include "platform/linux/portal/portal_sharing.h"

namespace tellura::platform::portal {
namespace {

class PortalDesktop final : public Desktop {
public:
    PortalDesktop()
        : sharing_(std::make_shared<PortalSharing>()),
          capture_(make_portal_screen_capture(sharing_)),
          input_(make_portal_input_injector(sharing_)) {}

    // A question still open, or a session granted for a stream that never started, ends with
    // the desktop; a running stream's session ends with that stream.
    ~PortalDesktop() override { sharing_->end(); }

    std::shared_ptr<ScreenCapture> capture() override { return capture_; }
    std::shared_ptr<InputInjector> input() override { return input_; }

private:
    const std::shared_ptr<PortalSharing> sharing_;
    const std::shared_ptr<ScreenCapture> capture_;
    const std::shared_ptr<InputInjector> input_;
};

}  // namespace

std::unique_ptr<Desktop> make_portal_desktop() { return std::make_unique<PortalDesktop>(); }

}  // namespace tellura::platform::portal
