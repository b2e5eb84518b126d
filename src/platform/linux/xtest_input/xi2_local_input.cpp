#include "platform/linux/xtest_input/xi2_local_input.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlibint.h>
#include <X11/extensions/XInput2.h>

#include "common/c_deleter.h"
#include "common/unique_fd.h"
#include "platform/linux/xtest_input/x_connection.h"

namespace tellura::platform::xtest {
namespace {

using Kind = PostedEvents::Kind;

// Raw events reach the root window whatever grabs are active from XInput 2.2 on.
constexpr int required_major = 2;
constexpr int required_minor = 2;

// The device property that the X server sets on its XTEST devices.
constexpr const char* xtest_device_property = "XTEST Device";

using DeviceInfoPtr = std::unique_ptr<XIDeviceInfo, FreeWith<XIFreeDeviceInfo>>;
using AtomsPtr = std::unique_ptr<Atom, FreeWith<XFree>>;

// The extension data of one generic event, freed with it.
class EventData {
public:
    EventData(Display* display, XGenericEventCookie* cookie)
        : display_(display), cookie_(cookie), held_(XGetEventData(display, cookie) != 0) {}
    EventData(const EventData&) = delete;
    EventData& operator=(const EventData&) = delete;
    ~EventData() {
        if (held_) XFreeEventData(display_, cookie_);
    }
    bool held() const { return held_; }

private:
    Display* display_;
    XGenericEventCookie* cookie_;
    bool held_;
};

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The raw (unaccelerated) values of valuators 0 and 1, when the event has both: for an XTest
// motion, the position it asked for.
std::optional<std::pair<double, double>> first_two_valuators(const XIRawEvent& raw) {
    const double* value = raw.raw_values;
    std::optional<double> x, y;
    for (int i = 0; i < raw.valuators.mask_len * 8 && i < 2; ++i) {
        if (!XIMaskIsSet(raw.valuators.mask, i)) continue;
        (i == 0 ? x : y) = *value++;
    }
    if (!x || !y) return std::nullopt;
    return std::pair{*x, *y};
}

std::int32_t whole(double value) {
    if (!std::isfinite(value)) return INT32_MIN;
    return static_cast<std::int32_t>(std::lround(std::clamp(value, -1e9, 1e9)));
}

class Xi2LocalInputWatcher final : public LocalInputWatcher {
public:
    Xi2LocalInputWatcher(std::unique_ptr<XConnection> connection, int opcode, UniqueFd wake_fd,
                         std::shared_ptr<PostedEvents> posted)
        : connection_(std::move(connection)), opcode_(opcode), wake_fd_(std::move(wake_fd)),
          posted_(std::move(posted)) {}

    Xi2LocalInputWatcher(const Xi2LocalInputWatcher&) = delete;
    Xi2LocalInputWatcher& operator=(const Xi2LocalInputWatcher&) = delete;

    // Finds the XTEST devices and selects the raw events.
    Result<Ok, InputError> start() {
        Display* display = connection_->display();
        find_xtest_devices();
        unsigned char raw_mask[XIMaskLen(XI_LASTEVENT)] = {};
        for (const int type :
             {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress,
              XI_RawKeyRelease, XI_RawTouchBegin, XI_RawTouchUpdate, XI_RawTouchEnd}) {
            XISetMask(raw_mask, type);
        }
        unsigned char hierarchy_mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(hierarchy_mask, XI_HierarchyChanged);
        XIEventMask masks[] = {
            {XIAllMasterDevices, static_cast<int>(sizeof raw_mask), raw_mask},
            {XIAllDevices, static_cast<int>(sizeof hierarchy_mask), hierarchy_mask},
        };
        XISelectEvents(display, DefaultRootWindow(display), masks, 2);
        if (auto error = connection_->sync()) {
            return fail(InputError{InputErrorKind::refused, "selecting raw input: " + *error});
        }
        return Ok{};
    }

    Result<std::optional<LocalDevice>, std::string> wait(
        std::optional<Deadline> deadline) override {
        Display* display = connection_->display();
        for (;;) {
            if (!lost_) lost_ = server_gone();
            if (lost_) return fail(std::string("the connection to the X server was lost"));
            // Takes in what has arrived, and what xcb read along with an earlier reply (which
            // no poll of the socket would show), without waiting.
            XEventsQueued(display, QueuedAfterReading);
            std::optional<LocalDevice> seen;
            // Every event read is handled, so that one report covers a burst.
            while (XQLength(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                const auto device = handle(event);
                if (!seen) seen = device;
            }
            if (seen) return seen;

            int timeout_ms = -1;
            if (deadline) {
                const auto left = *deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) {
                    return std::optional<LocalDevice>();
                }
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                timeout_ms = static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
            }
            pollfd fds[] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
            if (::poll(fds, 2, timeout_ms) < 0) {
                if (errno == EINTR) continue;
                return fail("waiting for X events: " + std::string(std::strerror(errno)));
            }
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)::read(wake_fd_.get(), &count, sizeof count);
                return std::optional<LocalDevice>();
            }
            // Readable or hung up, or the deadline: the loop reads, finds the loss, or returns.
        }
    }

    void wake() noexcept override {
        const std::uint64_t one = 1;
        (void)::write(wake_fd_.get(), &one, sizeof one);
    }

private:
    // Whether the server has closed the connection, found before Xlib reads: Xlib's reaction to
    // a broken connection is the process-wide I/O error handler, whose default ends the process.
    // The display is then marked broken, so that Xlib sends nothing more on it, not even when
    // it is closed. (A server that ends between this look and Xlib's read still ends it.)
    bool server_gone() {
        char byte = 0;
        const ssize_t peeked =
            ::recv(ConnectionNumber(connection_->display()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EINTR))) return false;
        Display* display = connection_->display();
        display->flags = display->flags | XlibDisplayIOError;
        return true;
    }

    std::optional<LocalDevice> handle(XEvent& event) {
        if (event.type != GenericEvent || event.xcookie.extension != opcode_) return std::nullopt;
        const EventData data(connection_->display(), &event.xcookie);
        if (!data.held()) return std::nullopt;
        if (event.xcookie.evtype == XI_HierarchyChanged) {
            find_xtest_devices();
            return std::nullopt;
        }
        const auto& raw = *static_cast<const XIRawEvent*>(event.xcookie.data);
        const bool xtest = std::find(xtest_devices_.begin(), xtest_devices_.end(), raw.sourceid) !=
                           xtest_devices_.end();
        const auto now = PostedEvents::Clock::now();
        switch (event.xcookie.evtype) {
        case XI_RawMotion: {
            if (!xtest) return LocalDevice::pointer;
            // Another client's XTest motion comes from the same device as ours: it is told apart
            // by where it puts the pointer.
            const auto position = first_two_valuators(raw);
            if (position &&
                posted_->take(Kind::motion, whole(position->first), whole(position->second), now)) {
                return std::nullopt;
            }
            return LocalDevice::pointer;
        }
        case XI_RawButtonPress:
        case XI_RawButtonRelease:
            if (xtest && posted_->take(Kind::button, raw.detail, 0, now)) return std::nullopt;
            return LocalDevice::pointer;
        case XI_RawKeyPress:
        case XI_RawKeyRelease:
            if (xtest && posted_->take(Kind::key, raw.detail, 0, now)) return std::nullopt;
            return LocalDevice::keyboard;
        case XI_RawTouchBegin:
        case XI_RawTouchUpdate:
        case XI_RawTouchEnd: return LocalDevice::pointer;
        default: return std::nullopt;
        }
    }

    // The slave devices through which XTest events come, by the server's own mark or, where a
    // server does not set it, by the name it gives them.
    void find_xtest_devices() {
        Display* display = connection_->display();
        xtest_devices_.clear();
        const Atom mark = XInternAtom(display, xtest_device_property, True);
        int count = 0;
        const DeviceInfoPtr devices(XIQueryDevice(display, XIAllDevices, &count));
        for (int i = 0; devices && i < count; ++i) {
            const XIDeviceInfo& device = devices.get()[i];
            if (device.use == XIMasterPointer || device.use == XIMasterKeyboard) continue;
            const std::string_view name = device.name ? device.name : "";
            bool marked = ends_with(name, "XTEST pointer") || ends_with(name, "XTEST keyboard");
            if (!marked && mark != None) {
                int properties = 0;
                const AtomsPtr atoms(XIListProperties(display, device.deviceid, &properties));
                marked = atoms && std::find(atoms.get(), atoms.get() + properties, mark) !=
                                      atoms.get() + properties;
            }
            if (marked) xtest_devices_.push_back(device.deviceid);
        }
        // A device removed meanwhile makes an error that means nothing here.
        (void)connection_->sync();
    }

    std::unique_ptr<XConnection> connection_;
    const int opcode_;
    UniqueFd wake_fd_;
    std::shared_ptr<PostedEvents> posted_;
    std::vector<int> xtest_devices_;
    bool lost_ = false;  // the server closed the connection
};

}  // namespace

Result<std::unique_ptr<LocalInputWatcher>, InputError> open_xi2_local_input_watcher(
    InjectedInput& injected) {
    const auto unavailable = [](std::string detail) {
        return fail(InputError{InputErrorKind::unavailable, std::move(detail)});
    };
    auto connection = XConnection::open(nullptr);
    if (!connection) return unavailable(std::move(connection).error());
    Display* display = (*connection)->display();
    int opcode = 0, event_base = 0, error_base = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) {
        return unavailable("the X server has no XInputExtension");
    }
    int major = required_major, minor = required_minor;
    if (XIQueryVersion(display, &major, &minor) != Success ||
        major * 100 + minor < required_major * 100 + required_minor) {
        return unavailable("the X server's XInputExtension is older than 2.2");
    }
    UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd.valid()) {
        return unavailable("no eventfd: " + std::string(std::strerror(errno)));
    }
    // Recording starts before the events are selected: no report of ours can precede its record.
    auto watcher = std::make_unique<Xi2LocalInputWatcher>(std::move(connection).value(), opcode,
                                                          std::move(wake_fd), injected.subscribe());
    if (auto started = watcher->start(); !started) return fail(std::move(started).error());
    return std::unique_ptr<LocalInputWatcher>(std::move(watcher));
}

}  // namespace tellura::platform::xtest
