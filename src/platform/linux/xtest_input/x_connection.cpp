#include "platform/linux/xtest_input/x_connection.h"
#include "common/thread_annotations.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <X11/Xlibint.h>

namespace tellura::platform::xtest {
namespace {

// Xlib's error hooks receive only the Display; this maps our open displays to their owners.
// Only displays opened through XConnection are listed, so other code's connections are never
// touched.
Mutex registry_mutex;
std::vector<std::pair<Display*, XConnection*>> registry;  // guarded by registry_mutex

XConnection* owner_of(Display* display) {
    MutexLock lock(registry_mutex);
    // Newest first: a closing connection stays listed until XCloseDisplay has returned, and a
    // connection opened meanwhile may get the same address.
    const auto it = std::find_if(registry.rbegin(), registry.rend(),
                                 [display](const auto& entry) { return entry.first == display; });
    return it == registry.rend() ? nullptr : it->second;
}

// Per-display wire-to-error hook: Xlib consults it before the process-wide error handler and
// drops the error when it returns False, so an X error on our connection never reaches a
// handler that could end the process, and other threads' handlers are left alone.
Bool collect_error(Display* display, XErrorEvent* event, xError*) {
    if (XConnection* owner = owner_of(display)) {
        char text[128] = {};
        XGetErrorText(display, event->error_code, text, sizeof text);
        owner->record_error(std::string(text) + " (request " + std::to_string(event->request_code) +
                            "." + std::to_string(event->minor_code) + ")");
        return False;
    }
    return True;
}

}  // namespace

Result<std::unique_ptr<XConnection>, std::string> XConnection::open(const char* display_name) {
    Display* display = XOpenDisplay(display_name);
    if (display == nullptr) {
        const char* shown = display_name ? display_name : XDisplayName(nullptr);
        return fail("cannot open X display \"" + std::string(shown ? shown : "") + "\"");
    }
    std::unique_ptr<XConnection> connection(new XConnection(display));
    {
        MutexLock lock(registry_mutex);
        registry.emplace_back(display, connection.get());
    }
    // Error code 0 is not an error; every other code goes through the hook.
    for (int code = 1; code < 256; ++code) XESetWireToError(display, code, collect_error);
    return connection;
}

XConnection::~XConnection() {
    // Closing flushes pending requests, whose errors still come to this object.
    XCloseDisplay(display_);
    MutexLock lock(registry_mutex);
    std::erase_if(registry, [this](const auto& entry) { return entry.second == this; });
}

std::string XConnection::name() const { return DisplayString(display_); }

std::optional<std::string> XConnection::sync() {
    XSync(display_, False);
    return std::exchange(first_error_, std::nullopt);
}

void XConnection::record_error(std::string description) {
    if (!first_error_) first_error_ = std::move(description);
}

}  // namespace tellura::platform::xtest
