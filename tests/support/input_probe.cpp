// A real X client for the remote-control end-to-end tests and benchmark: GTK widgets that a
// technician's input acts on, each change reported as one JSON line on standard output.
//
//   input_probe X Y    (the window's top-left corner on the X screen; $DISPLAY names the server)
//
// The undecorated 700 x 500 window holds a text view with fixed text (a drag selects in it), a
// scrolled list (the wheel scrolls it) and an entry (keys and text type into it). Lines:
//   {"event":"ready","chars":[[x,y,w,h],...],"entry":[x,y,w,h],"list":[x,y,w,h],"text":...}
//       once the window is on screen; chars are the text view's character cells by offset, all
//       rectangles in root-window pixels
//   {"event":"selection","start":S,"end":E}   the text view's selected offsets
//   {"event":"scroll","value":V}              the list's vertical scroll position
//   {"event":"entry","text":T,"t_ms":...}     the entry's text after each change
//   {"event":"motion","x":X,"y":Y,"t_ms":...,"x_ms":...}
//       the pointer moved over the window (root pixels)
//   {"event":"key","t_ms":...,"x_ms":...}     a key was pressed in the window (whatever has the
//       focus; without the entry's whole text, so a long text costs little to report)
//   {"event":"query","x":X,"y":Y,"buttons":[...],"keys":[...]}
//       the answer to a line "query" on standard input: the pointer, the pressed buttons and the
//       pressed keycodes, as the X server has them at that moment
//   {"event":"moved","x":X,"y":Y,"t_ms":...}
//       the answer to a line "move X Y": the probe moved the pointer there itself, through XTest,
//       as a local user's device (or any other X client) would; t_ms is when the server had it
// t_ms is CLOCK_REALTIME in milliseconds when the probe received the event, comparable with a
// browser's Date.now() on the same machine; x_ms is the X server's time of the event (Xorg and
// Xvfb: CLOCK_MONOTONIC in milliseconds, modulo 2^32), when the server made it, however late the
// probe reads it. The probe ends when its standard input closes.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/c_deleter.h"

namespace {

constexpr const char* probe_text = "alpha bravo charlie delta echo foxtrot";
constexpr int window_width = 700;
constexpr int window_height = 500;

struct Probe {
    GtkWidget* window = nullptr;
    GtkWidget* text_view = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* entry = nullptr;
    bool ready = false;
    int selection_start = -1;
    int selection_end = -1;
};

void emit(nlohmann::json line) {
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

double now_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

nlohmann::json root_rect(GtkWidget* widget, GtkWidget* window) {
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &origin_x, &origin_y);
    return {origin_x + x, origin_y + y, gtk_widget_get_allocated_width(widget),
            gtk_widget_get_allocated_height(widget)};
}

nlohmann::json character_cells(GtkTextView* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GdkWindow* text_window = gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT);
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(text_window, &origin_x, &origin_y);
    nlohmann::json cells = nlohmann::json::array();
    for (int offset = 0; offset < gtk_text_buffer_get_char_count(buffer); ++offset) {
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_offset(buffer, &iter, offset);
        GdkRectangle cell;
        gtk_text_view_get_iter_location(view, &iter, &cell);
        int x = 0;
        int y = 0;
        gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_TEXT, cell.x, cell.y, &x, &y);
        cells.push_back({origin_x + x, origin_y + y, cell.width, cell.height});
    }
    return cells;
}

// Motion is reported as it arrives, not merged into one event per frame.
void stop_motion_compression(GdkWindow* window) {
    gdk_window_set_event_compression(window, FALSE);
    for (GList* child = gdk_window_peek_children(window); child; child = child->next) {
        stop_motion_compression(static_cast<GdkWindow*>(child->data));
    }
}

gboolean announce(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GdkWindow* window = gtk_widget_get_window(probe->window);
    stop_motion_compression(window);
    // Keys go to the probe wherever the pointer is; there is no window manager to give focus.
    Display* display = GDK_WINDOW_XDISPLAY(window);
    XSetInputFocus(display, GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
    XSync(display, False);
    probe->ready = true;
    emit({{"event", "ready"},
          {"text", probe_text},
          {"chars", character_cells(GTK_TEXT_VIEW(probe->text_view))},
          {"list", root_rect(probe->list, probe->window)},
          {"entry", root_rect(probe->entry, probe->window)}});
    return G_SOURCE_REMOVE;
}

gboolean on_first_draw(GtkWidget* window, cairo_t*, gpointer data) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_draw), data);
    g_idle_add(announce, data);
    return FALSE;
}

void on_mark_set(GtkTextBuffer* buffer, GtkTextIter*, GtkTextMark*, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_selection_bounds(buffer, &start, &end);
    const int s = gtk_text_iter_get_offset(&start);
    const int e = gtk_text_iter_get_offset(&end);
    if (s == probe->selection_start && e == probe->selection_end) return;
    probe->selection_start = s;
    probe->selection_end = e;
    emit({{"event", "selection"}, {"start", s}, {"end", e}});
}

void on_scrolled(GtkAdjustment* adjustment, gpointer) {
    emit({{"event", "scroll"}, {"value", gtk_adjustment_get_value(adjustment)}});
}

void on_entry_changed(GtkEditable* editable, gpointer) {
    const double at = now_ms();
    std::unique_ptr<gchar, tellura::FreeWith<g_free>> text(gtk_editable_get_chars(editable, 0, -1));
    emit({{"event", "entry"}, {"text", text.get()}, {"t_ms", at}});
}

void on_event(GdkEvent* event, gpointer) {
    if (event->type == GDK_MOTION_NOTIFY) {
        emit({{"event", "motion"},
              {"x", static_cast<int>(event->motion.x_root)},
              {"y", static_cast<int>(event->motion.y_root)},
              {"t_ms", now_ms()},
              {"x_ms", event->motion.time}});
    } else if (event->type == GDK_KEY_PRESS) {
        emit({{"event", "key"}, {"t_ms", now_ms()}, {"x_ms", event->key.time}});
    }
    gtk_main_do_event(event);
}

void answer_query(Probe& probe) {
    GdkWindow* window = gtk_widget_get_window(probe.window);
    Display* display = GDK_WINDOW_XDISPLAY(window);
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &window_x,
                  &window_y, &mask);
    nlohmann::json buttons = nlohmann::json::array();
    const unsigned int button_masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask,
                                         Button5Mask};
    for (int i = 0; i < 5; ++i) {
        if (mask & button_masks[i]) buttons.push_back(i + 1);
    }
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    nlohmann::json keys = nlohmann::json::array();
    for (int code = 0; code < 256; ++code) {
        if (keymap[code / 8] & (1 << (code % 8))) keys.push_back(code);
    }
    emit({{"event", "query"}, {"x", root_x}, {"y", root_y}, {"buttons", buttons}, {"keys", keys}});
}

void move_pointer(Probe& probe, const char* arguments) {
    int x = 0;
    int y = 0;
    if (std::sscanf(arguments, "%d %d", &x, &y) != 2) return;
    Display* display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(probe.window));
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, 0);
    XSync(display, False);
    emit({{"event", "moved"}, {"x", x}, {"y", y}, {"t_ms", now_ms()}});
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    gchar* raw = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    std::unique_ptr<gchar, tellura::FreeWith<g_free>> line(raw);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (status == G_IO_STATUS_NORMAL && probe->ready && g_str_has_prefix(line.get(), "query")) {
        answer_query(*probe);
    } else if (status == G_IO_STATUS_NORMAL && probe->ready &&
               g_str_has_prefix(line.get(), "move ")) {
        move_pointer(*probe, line.get() + 5);
    }
    return G_SOURCE_CONTINUE;
}

GtkWidget* make_list() {
    std::string lines;
    for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + "\n";
    GtkWidget* label = gtk_label_new(lines.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                   GTK_POLICY_ALWAYS);
    gtk_widget_set_size_request(scrolled, -1, 200);
    gtk_container_add(GTK_CONTAINER(scrolled), label);
    return scrolled;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: input_probe X Y\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    // Scrolling lands at once instead of gliding there.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);

    Probe probe;
    probe.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(probe.window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(probe.window), window_width, window_height);
    gtk_window_move(GTK_WINDOW(probe.window), std::atoi(argv[1]), std::atoi(argv[2]));
    gtk_widget_add_events(probe.window, GDK_POINTER_MOTION_MASK);

    std::unique_ptr<GtkCssProvider, tellura::FreeWith<g_object_unref>> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "textview, entry { font: 20px monospace; }", -1,
                                    nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    probe.text_view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(probe.text_view), FALSE);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(probe.text_view));
    gtk_text_buffer_set_text(buffer, probe_text, -1);
    g_signal_connect(buffer, "mark-set", G_CALLBACK(on_mark_set), &probe);
    probe.list = make_list();
    g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(probe.list)),
                     "value-changed", G_CALLBACK(on_scrolled), nullptr);
    probe.entry = gtk_entry_new();
    g_signal_connect(probe.entry, "changed", G_CALLBACK(on_entry_changed), nullptr);
    gtk_box_pack_start(GTK_BOX(box), probe.text_view, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), probe.list, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), probe.entry, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(probe.window), box);

    gdk_event_handler_set(on_event, nullptr, nullptr);
    g_signal_connect(probe.window, "draw", G_CALLBACK(on_first_draw), &probe);

    std::unique_ptr<GIOChannel, tellura::FreeWith<g_io_channel_unref>> input(
        g_io_channel_unix_new(0));
    g_io_add_watch(input.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin,
                   &probe);

    gtk_widget_show_all(probe.window);
    gtk_main();
    gtk_widget_destroy(probe.window);
    return 0;
}
