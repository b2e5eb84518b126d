// A client of a test X server that sees what injected input does, as an application on the
// desktop would: a focused window over the whole screen that reads key and button events.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

// Xlib's macros (Bool, None, ...) clash with other headers' names: include this one last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace tellura::testing {

inline constexpr int screen_width = 1600;
inline constexpr int screen_height = 1000;
// A bound on waiting for an event that should come, so that a fault fails instead of hanging.
inline constexpr int event_wait_ms = 10000;

// A second client of the server with a focused window over the whole screen: it sees what the
// injected input does, as an application on the desktop would.
class Observer {
public:
    explicit Observer(const std::string& display_name) {
        display_ = XOpenDisplay(display_name.c_str());
        if (display_ == nullptr) throw std::runtime_error("observer cannot open the display");
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0,
                                      static_cast<unsigned int>(DisplayWidth(display_, screen)),
                                      static_cast<unsigned int>(DisplayHeight(display_, screen)), 0,
                                      0, 0);
        XSelectInput(display_, window_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                         StructureNotifyMask);
        XMapWindow(display_, window_);
        for (;;) {
            auto event = next_event();
            if (!event) throw std::runtime_error("the test window was never mapped");
            if (event->type == MapNotify) break;
        }
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
        // Like an application that is already running, load the keyboard map before input
        // arrives: Xlib misses later map changes when it first loads the map while a change
        // notice is still unread.
        XKeyEvent probe{};
        probe.display = display_;
        probe.keycode = static_cast<unsigned int>(XKeysymToKeycode(display_, XK_a));
        char text[8];
        KeySym keysym = NoSymbol;
        XLookupString(&probe, text, sizeof text, &keysym, nullptr);
    }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
    ~Observer() { XCloseDisplay(display_); }

    // The next key or button event for the window, in order; keyboard-map changes on the way
    // are taken in, as a well-behaved client does. Empty if none comes within the bound.
    std::optional<XEvent> next_input() {
        for (;;) {
            auto event = next_event();
            if (!event) return std::nullopt;
            switch (event->type) {
            case KeyPress:
            case KeyRelease:
            case ButtonPress:
            case ButtonRelease: return event;
            default: break;
            }
        }
    }

    // The next key press that is not a modifier (Shift comes first for shifted characters).
    std::optional<XKeyEvent> next_key_press() {
        for (;;) {
            auto event = next_input();
            if (!event) return std::nullopt;
            if (event->type != KeyPress) continue;
            if (IsModifierKey(XLookupKeysym(&event->xkey, 0))) continue;
            return event->xkey;
        }
    }

    std::vector<KeySym> keyboard_map() {
        int min = 0, max = 0, per_keycode = 0;
        XDisplayKeycodes(display_, &min, &max);
        KeySym* syms =
            XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per_keycode);
        std::vector<KeySym> map(syms,
                                syms + static_cast<std::ptrdiff_t>(max - min + 1) * per_keycode);
        XFree(syms);
        map.push_back(static_cast<KeySym>(per_keycode));
        return map;
    }

    Display* display() const { return display_; }

    // Whether any key or pointer button is down on the server.
    bool anything_pressed() {
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        for (const char byte : keys) {
            if (byte != 0) return true;
        }
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x,
                      &y, &mask);
        return (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
    }

    std::pair<int, int> pointer() {
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x,
                      &y, &mask);
        return {root_x, root_y};
    }

private:
    std::optional<XEvent> next_event() {
        while (XPending(display_) == 0) {
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            if (::poll(&p, 1, event_wait_ms) <= 0) return std::nullopt;
        }
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        return event;
    }

    Display* display_ = nullptr;
    Window window_ = 0;
};

struct Typed {
    KeySym keysym = NoSymbol;
    std::string text;  // Latin-1, as XLookupString gives it
    bool shift = false;
};

// The character that a keysym types, whichever way the keysym spells it; U+0000 for none.
inline char32_t character_of(KeySym keysym) {
    return static_cast<char32_t>(xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(keysym)));
}

inline Typed look_up(XKeyEvent event) {
    char text[16] = {};
    KeySym keysym = NoSymbol;
    const int length = XLookupString(&event, text, sizeof text, &keysym, nullptr);
    return {keysym, std::string(text, static_cast<std::size_t>(std::max(length, 0))),
            (event.state & ShiftMask) != 0};
}

}  // namespace tellura::testing
