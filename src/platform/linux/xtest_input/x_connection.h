// One Xlib display connection whose X errors are collected instead of reaching the process-wide
// error handler (whose default ends the process). Used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <X11/Xlib.h>

#include "common/result.h"

namespace tellura::platform::xtest {

class XConnection {
public:
    // Connects to `display_name`, or to $DISPLAY when it is null. The error says why not.
    static Result<std::unique_ptr<XConnection>, std::string> open(const char* display_name);

    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    ~XConnection();

    Display* display() const noexcept { return display_; }
    // The display's name as Xlib resolved it, e.g. ":0".
    std::string name() const;

    // Waits until the server has handled every request sent so far. Returns the first X error
    // since the previous call,; nothing when all is well.
    std::optional<std::string> sync();

    // Called by the per-connection error hook; not for other users.
    void record_error(std::string description);

private:
    explicit XConnection(Display* display) : display_(display) {}

    Display* display_;
    std::optional<std::string> first_error_;  // since the last sync()
};

}  // namespace tellura::platform::xtest
