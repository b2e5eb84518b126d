/*
 * Finds one window of another program by its title over X11, then reads its properties, grabs its
 * pixels, clicks in it and asks it to close, for use in tests. A successful wait_for_window has to
 * come first, because the other window operations use the window id and damage object it stores.
 * Both waiting methods draw on one connection's event queue through next_event and drop events
 * they do not want. Pixels come back as a Picture of 24-bit values, which can be searched for runs
 * of a colour or written out as a PNG.
 */
#include "shell/x_window_probe.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <zlib.h>

#include "common/c_deleter.h"

namespace tellura::testing {

namespace {

template <class T>
using XPtr = std::unique_ptr<T, FreeWith<XFree>>;

// XDestroyImage is a macro.
void destroy_image(XImage* image) { XDestroyImage(image); }

// Reads at most 4096 32-bit units, so 16384 bytes. A missing property, a failed request and an
// item size other than 8 bits all give an empty string, so callers cannot tell these from an empty
// value.
std::string string_property(Display* dpy, Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &actual, &format, &count, &left,
                           &raw) != Success) {
        return {};
    }
    // Takes ownership before the checks, so the early return below frees the buffer too.
    const XPtr<unsigned char> data(raw);
    if (data == nullptr || format != 8) return {};
    return std::string(reinterpret_cast<const char*>(data.get()), count);
}

// Most significant byte first, as PNG requires: 258 becomes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// The length counts only the data, while the checksum covers the four-letter kind and the data
// together. That is why the two are joined before crc32 runs.
void put_chunk(std::string& out, const char* kind, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(kind, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

// Returns the start and length of the longest run, or {0, 0} if the colour is absent; on a tie the
// leftmost wins. With width 6 and the colour at x = 2, 3 and 5, the mismatch at 4 records {2, 2},
// and the run of one ending at 6 does not beat it.
std::pair<int, int> Picture::longest_run(int y, std::uint32_t colour) const {
    std::pair<int, int> best{0, 0};
    int start = 0;
    // Goes one step past the last pixel so that a run touching the right edge is closed as well;
    // the x < width test keeps at() inside the row.
    for (int x = 0; x <= width; ++x) {
        if (x < width && at(x, y) == colour) continue;
        if (x - start > best.second) best = {start, x - start};
        start = x + 1;
    }
    return best;
}

// Rows are tried from the top, and a run longer than asked for also counts. A length of zero or
// less matches row 0 of any picture that has rows.
std::optional<int> Picture::first_row_with_run(std::uint32_t colour, int length) const {
    for (int y = 0; y < height; ++y) {
        if (longest_run(y, colour).second >= length) return y;
    }
    return std::nullopt;
}

void Picture::save_png(const std::string& path) const {
    std::string raw;
    // Each row takes one filter byte plus three bytes per pixel, so a width of 2 gives 7 bytes.
    raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = at(x, y);
            raw.push_back(static_cast<char>(p >> 16));
            raw.push_back(static_cast<char>(p >> 8));
            raw.push_back(static_cast<char>(p));
        }
    }
    // compressBound gives the worst case, so the buffer cannot be too small. compress2 then
    // overwrites packed_size with the real length, and the string is cut to it.
    uLongf packed_size = compressBound(raw.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK) {
        throw std::runtime_error("zlib failed");
    }
    packed.resize(packed_size);

    std::string header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    // The explicit length is needed because the literal holds zero bytes, at which a plain C
    // string conversion would stop.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    std::ofstream(path, std::ios::binary) << png;
}

struct XWindowProbe::Impl {
    Display* dpy = nullptr;
    Window root = None;
    Window window = None;
    // Base of the extension's event numbers, assigned by the server at run time; XDamageNotify is
    // added to it to recognise a damage event.
    int damage_event = 0;
    Damage damage = None;
    Atom net_wm_name = None;
    Atom utf8 = None;

    // Waits for the next event or the deadline; false at the deadline.
    bool next_event(XEvent& event, std::chrono::steady_clock::time_point deadline) {
        // Queued events are handed out even after the deadline, since the time is checked only
        // when the queue is empty. The loop asks again after poll because a wakeup need not mean
        // that a whole event has arrived.
        while (XPending(dpy) == 0) {
            XFlush(dpy);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(dpy), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        XNextEvent(dpy, &event);
        return true;
    }
};

XWindowProbe::XWindowProbe(const std::string& display) : impl_(new Impl) {
    // The watched window belongs to another program and may go at any time; a request about a
    // window that is gone must not end the test process (Xlib's default handler exits).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    impl_->dpy = XOpenDisplay(display.c_str());
    if (impl_->dpy == nullptr) {
        // The destructor does not run when a constructor throws, so each failure path releases
        // what was acquired so far.
        delete impl_;
        throw std::runtime_error("cannot open display " + display);
    }
    int error_base = 0;
    if (!XDamageQueryExtension(impl_->dpy, &impl_->damage_event, &error_base)) {
        XCloseDisplay(impl_->dpy);
        delete impl_;
        throw std::runtime_error("the X server has no DAMAGE extension");
    }
    impl_->root = DefaultRootWindow(impl_->dpy);
    impl_->net_wm_name = XInternAtom(impl_->dpy, "_NET_WM_NAME", False);
    impl_->utf8 = XInternAtom(impl_->dpy, "UTF8_STRING", False);
    // Selected before wait_for_window lists the existing windows: one mapped before the listing is
    // found there, and one mapped later leaves a MapNotify in the queue, so none falls between.
    XSelectInput(impl_->dpy, impl_->root, SubstructureNotifyMask);
    XSync(impl_->dpy, False);
}

XWindowProbe::~XWindowProbe() {
    // The damage object goes with the connection (or already went with the window).
    XCloseDisplay(impl_->dpy);
    delete impl_;
}

bool XWindowProbe::wait_for_window(const std::string& name,
                                   std::chrono::steady_clock::time_point deadline) {
    Display* dpy = impl_->dpy;
    // Matches only a viewable window whose title is exactly the given name. After the initial
    // listing this is tested once per map event, so the title must be set by then.
    auto named = [&](Window w) {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable &&
               string_property(dpy, w, impl_->net_wm_name, impl_->utf8) == name;
    };
    // It may be mapped already.
    Window root_return = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, impl_->root, &root_return, &parent, &children, &count)) {
        const XPtr<Window> owned(children);
        for (unsigned i = 0; i < count && impl_->window == None; ++i) {
            if (named(children[i])) impl_->window = children[i];
        }
    }
    XEvent event;
    while (impl_->window == None) {
        if (!impl_->next_event(event, deadline)) return false;
        if (event.type == MapNotify && named(event.xmap.window)) impl_->window = event.xmap.window;
    }
    // With this report level an event comes only when the damage goes from empty to non-empty, so
    // further changes stay silent until the damage is subtracted.
    impl_->damage = XDamageCreate(dpy, impl_->window, XDamageReportNonEmpty);
    XSync(dpy, False);
    return true;
}

WindowFacts XWindowProbe::facts() const {
    Display* dpy = impl_->dpy;
    const Window w = impl_->window;
    WindowFacts f;
    f.name = string_property(dpy, w, impl_->net_wm_name, impl_->utf8);
    f.role = string_property(dpy, w, XInternAtom(dpy, "WM_WINDOW_ROLE", False), XA_STRING);
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
        f.res_class = hint.res_name != nullptr ? hint.res_name : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    XWindowAttributes a;
    XGetWindowAttributes(dpy, w, &a);
    f.width = a.width;
    f.height = a.height;
    XSizeHints sizes{};
    long supplied = 0;
    if (XGetWMNormalHints(dpy, w, &sizes, &supplied)) {
        // True only if both limits are present and equal the current size, for example minimum and
        // maximum 400x300 on a 400x300 window.
        f.fixed_size = (sizes.flags & PMinSize) && (sizes.flags & PMaxSize) &&
                       sizes.min_width == a.width && sizes.max_width == a.width &&
                       sizes.min_height == a.height && sizes.max_height == a.height;
    }
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           XA_CARDINAL, &actual, &format, &count, &left, &raw) == Success) {
        const XPtr<unsigned char> data(raw);
        // Format 32 properties arrive as longs.
        const auto* v = reinterpret_cast<const unsigned long*>(data.get());
        // The first two items are width and height, followed by the pixels, so a 16x16 icon needs
        // at least 258 items. Further icons in the property are ignored, and without a usable one
        // the icon fields are left untouched.
        if (data && format == 32 && count >= 2 && count - 2 >= v[0] * v[1]) {
            f.icon_width = static_cast<int>(v[0]);
            f.icon_height = static_cast<int>(v[1]);
            for (unsigned long i = 0; i < v[0] * v[1]; ++i) {
                f.icon_argb.push_back(static_cast<std::uint32_t>(v[2 + i]));
            }
        }
    }
    return f;
}

Picture XWindowProbe::picture() const {
    Display* dpy = impl_->dpy;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, impl_->window, &a)) throw std::runtime_error("window gone");
    // XGetImage fails if the window is not viewable or reaches beyond the screen, which ends in
    // the exception below.
    const std::unique_ptr<XImage, FreeWith<destroy_image>> image(
        XGetImage(dpy, impl_->window, 0, 0, a.width, a.height, AllPlanes, ZPixmap));
    if (!image) throw std::runtime_error("XGetImage failed");
    Picture p{a.width, a.height, {}};
    p.rgb.reserve(static_cast<std::size_t>(a.width) * a.height);
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            // The mask drops anything above the low 24 bits, such as alpha, so colours compare
            // equal to plain 24-bit values.
            p.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image.get(), x, y)) & 0xffffff);
        }
    }
    return p;
}

// Tests at least one picture even if the deadline has passed, and returns the very picture that
// satisfied the test. If the window is gone when a picture is taken, the exception from picture()
// passes through.
std::optional<Picture> XWindowProbe::wait_for_picture(
    const std::function<bool(const Picture&)>& test,
    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Take the pending damage first, so that no change between look and wait is missed.
        XDamageSubtract(impl_->dpy, impl_->damage, None, None);
        XSync(impl_->dpy, False);
        Picture p = picture();
        if (test(p)) return p;
        XEvent event;
        // Skips unrelated events, such as those from the root window. A damage event left over
        // from before the last look only costs one extra look.
        do {
            if (!impl_->next_event(event, deadline)) return std::nullopt;
        } while (event.type != impl_->damage_event + XDamageNotify);
    }
}

// Takes window coordinates and turns them into root coordinates, which XTest expects. The input is
// handled like that of a real mouse, so the pointer moves and the click lands on whichever window
// is topmost at that point.
void XWindowProbe::click(int x, int y) {
    Display* dpy = impl_->dpy;
    int root_x = 0, root_y = 0;
    Window child = None;
    XTranslateCoordinates(dpy, impl_->window, impl_->root, x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
}

// Sends the message a window manager would send when the user closes a window, leaving the program
// to decide what to do. Returning means the server has processed the request, not that the window
// has closed.
void XWindowProbe::request_close() {
    Display* dpy = impl_->dpy;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = impl_->window;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, impl_->window, False, NoEventMask, &event);
    XSync(dpy, False);
}

}  // namespace tellura::testing
