/*
 * Paints the root window and moves the pointer of an X server on behalf of tests, using a
 * short-lived XCB connection for each call. Each such function opens a Connection, queues its
 * requests and ends with sync(), so the effect is in place when it returns. No state is kept
 * between calls. The search for an unused display name opens no connection and only looks for
 * files.
 */
#include "platform/x_painter.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <unistd.h>
#include <xcb/xcb.h>

namespace tellura::testing {
namespace {

struct Connection {
    // xcb_connect returns a connection object even on failure. It is released here because the
    // destructor does not run when the constructor throws.
    explicit Connection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c) != 0) {
            xcb_disconnect(c);
            throw std::runtime_error("cannot connect to " + display);
        }
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~Connection() { xcb_disconnect(c); }
    // The server handles one client's requests in order, so a reply to this cheap query means the
    // earlier ones are done.
    void sync() const { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    xcb_connection_t* c;
    xcb_screen_t* screen;
};

}  // namespace

void paint_root(const std::string& display, std::uint16_t width, std::uint16_t height,
                const std::vector<FilledRect>& rects) {
    Connection x(display);
    const xcb_window_t root = x.screen->root;
    const xcb_pixmap_t pixmap = xcb_generate_id(x.c);
    xcb_create_pixmap(x.c, x.screen->root_depth, pixmap, root, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(x.c);
    const std::uint32_t black = 0;
    xcb_create_gc(x.c, gc, pixmap, XCB_GC_FOREGROUND, &black);
    const xcb_rectangle_t all{0, 0, width, height};
    // A new pixmap's contents are undefined, so it is blacked out before the rectangles are drawn.
    xcb_poly_fill_rectangle(x.c, pixmap, gc, 1, &all);
    for (const FilledRect& r : rects) {
        xcb_change_gc(x.c, gc, XCB_GC_FOREGROUND, &r.rgb);
        const xcb_rectangle_t rect{r.x, r.y, r.width, r.height};
        xcb_poly_fill_rectangle(x.c, pixmap, gc, 1, &rect);
    }
    xcb_change_window_attributes(x.c, root, XCB_CW_BACK_PIXMAP, &pixmap);
    // Setting a background does not repaint the window; clearing does, and zero width and height
    // reach to its far edges.
    xcb_clear_area(x.c, 0, root, 0, 0, 0, 0);
    xcb_free_gc(x.c, gc);
    xcb_free_pixmap(x.c, pixmap);  // the root window keeps its own reference
    x.sync();
}

void fill_root_rect(const std::string& display, const FilledRect& r) {
    Connection x(display);
    const xcb_gcontext_t gc = xcb_generate_id(x.c);
    xcb_create_gc(x.c, gc, x.screen->root, XCB_GC_FOREGROUND, &r.rgb);
    const xcb_rectangle_t rect{r.x, r.y, r.width, r.height};
    xcb_poly_fill_rectangle(x.c, x.screen->root, gc, 1, &rect);
    xcb_free_gc(x.c, gc);
    x.sync();
}

void warp_pointer(const std::string& display, std::int16_t x_px, std::int16_t y_px) {
    Connection x(display);
    xcb_warp_pointer(x.c, XCB_NONE, x.screen->root, 0, 0, 0, 0, x_px, y_px);
    x.sync();
}

std::string unused_display() {
    for (int n = 950; n < 1000; ++n) {
        const std::string number = std::to_string(n);
        // Either file marks the number as taken, even if its server is gone.
        if (::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) != 0 &&
            ::access(("/tmp/.X" + number + "-lock").c_str(), F_OK) != 0) {
            return ":" + number;
        }
    }
    throw std::runtime_error("no unused display number");
}

}  // namespace tellura::testing
