#include "platform/linux/x11_capture/x11_screenshot_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include "common/unique_fd.h"

#include "platform/linux/x11_capture/cursor_blend.h"
#include "platform/linux/x11_capture/shm_segment.h"

namespace tellura::platform::x11 {
namespace {

CaptureError refused(std::string detail) { return {CaptureErrorKind::refused, std::move(detail)}; }
CaptureError failed(std::string detail) { return {CaptureErrorKind::failed, std::move(detail)}; }

// The root window's pixels must be 32-bit little-endian words 0x??RRGGBB, i.e. BGRA bytes.
Result<bool, CaptureError> root_is_opaque_bgra(const xcb_setup_t* setup,
                                               const xcb_screen_t& screen) {
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return fail(refused("X server sends images most significant byte first"));
    }
    bool bits_ok = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen.root_depth) bits_ok = it.data->bits_per_pixel == 32;
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0 && !visual;
         xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen.root_visual) {
                visual = v.data;
                break;
            }
        }
    }
    if (!bits_ok || visual == nullptr || visual->red_mask != 0xFF0000u ||
        visual->green_mask != 0xFF00u || visual->blue_mask != 0xFFu) {
        return fail(refused("unsupported root pixel format (depth " +
                            std::to_string(screen.root_depth) + ")"));
    }
    // Depth 24 leaves the fourth byte undefined: it is made opaque on every picture.
    return screen.root_depth == 24;
}

// How often the pointer's position is asked for while waiting for a change: the X server sends
// no event for a pointer that moves over other clients' windows.
constexpr auto pointer_check_interval = std::chrono::milliseconds(50);
// A client draws one update as a burst of requests (a terminal's new line: cursor, text, scroll,
// cursor, all within a millisecond), and the first damage event comes with the first of them. A
// change that ends a wait is reported once no further change has come for `burst_quiet`, at
// most `burst_limit` after it came: one picture then holds the whole update, rather than its
// first part at once and the rest a frame period later, in a picture of its own.
constexpr auto burst_quiet = std::chrono::milliseconds(2);
constexpr auto burst_limit = std::chrono::milliseconds(8);
// A pointer this close to the rectangle may draw into it (cursor images are at most 64 pixels
// here; larger ones are drawn clipped all the same).
constexpr std::int32_t pointer_reach = 64;

bool intersects(const ScreenRect& r, std::int32_t x, std::int32_t y, std::int32_t width,
                std::int32_t height) {
    return x < r.x + static_cast<std::int64_t>(r.width) && r.x < x + std::int64_t{width} &&
           y < r.y + static_cast<std::int64_t>(r.height) && r.y < y + std::int64_t{height};
}

bool pointer_near(const ScreenRect& r, std::int32_t x, std::int32_t y) {
    return intersects(r, x - pointer_reach, y - pointer_reach, 2 * pointer_reach,
                      2 * pointer_reach);
}

void force_opaque(std::uint8_t* bgra, std::uint32_t stride_bytes, const PixelRect& r) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
        std::uint8_t* row = bgra + std::size_t{y} * stride_bytes;
        for (std::uint32_t x = r.x; x < r.x + r.width; ++x) row[std::size_t{x} * 4 + 3] = 0xFF;
    }
}

// Copies rectangle `r` of a BGRA picture into `packed` (rows back to back), or back.
void pack_rect(const std::uint8_t* picture, std::uint32_t stride_bytes, const PixelRect& r,
               std::uint8_t* packed) {
    const std::size_t row_bytes = std::size_t{r.width} * 4;
    for (std::uint32_t y = 0; y < r.height; ++y) {
        std::memcpy(packed + y * row_bytes,
                    picture + std::size_t{r.y + y} * stride_bytes + std::size_t{r.x} * 4,
                    row_bytes);
    }
}

void unpack_rect(const std::uint8_t* packed, const PixelRect& r, std::uint8_t* picture,
                 std::uint32_t stride_bytes) {
    const std::size_t row_bytes = std::size_t{r.width} * 4;
    for (std::uint32_t y = 0; y < r.height; ++y) {
        std::memcpy(picture + std::size_t{r.y + y} * stride_bytes + std::size_t{r.x} * 4,
                    packed + y * row_bytes, row_bytes);
    }
}

std::uint64_t area(const PixelRect& r) { return std::uint64_t{r.width} * r.height; }

PixelRect bounding(const PixelRect& a, const PixelRect& b) {
    const std::uint32_t x0 = std::min(a.x, b.x);
    const std::uint32_t y0 = std::min(a.y, b.y);
    const std::uint32_t x1 = std::max(a.x + a.width, b.x + b.width);
    const std::uint32_t y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// At most this many rectangles are grabbed one by one; more are merged first. Each costs a
// request and a reply, so a few boxes with some unchanged pixels beat many exact ones.
constexpr std::size_t max_boxes = 16;
// Above this many damaged rectangles they are merged by rows first, and then into one box.
constexpr std::size_t max_rects_merged_in_pairs = 64;

// Merges `boxes` into at most max_boxes, always the pair whose bounding box adds the fewest
// pixels; pairs that add none (overlapping or adjacent) are merged even below the limit.
void merge_boxes(std::vector<PixelRect>& boxes) {
    if (boxes.size() > max_rects_merged_in_pairs) {
        // XFixes regions come as bands of equal y and height: one box per band.
        std::vector<PixelRect> bands;
        for (const PixelRect& b : boxes) {
            if (!bands.empty() && bands.back().y == b.y && bands.back().height == b.height) {
                bands.back() = bounding(bands.back(), b);
            } else {
                bands.push_back(b);
            }
        }
        boxes = std::move(bands);
    }
    if (boxes.size() > max_rects_merged_in_pairs) {
        PixelRect all = boxes.front();
        for (const PixelRect& b : boxes) all = bounding(all, b);
        boxes.assign(1, all);
    }
    while (boxes.size() > 1) {
        std::size_t best_i = 0;
        std::size_t best_j = 1;
        std::int64_t best_cost = std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                const std::int64_t cost =
                    static_cast<std::int64_t>(area(bounding(boxes[i], boxes[j]))) -
                    static_cast<std::int64_t>(area(boxes[i]) + area(boxes[j]));
                // Boxes whose bounding box holds more pixels than both stay apart below the
                // limit, overlapping or not: grabbing an overlap twice costs less.
                if (cost < best_cost && (cost <= 0 || boxes.size() > max_boxes)) {
                    best_cost = cost;
                    best_i = i;
                    best_j = j;
                }
            }
        }
        if (best_cost == std::numeric_limits<std::int64_t>::max()) break;
        boxes[best_i] = bounding(boxes[best_i], boxes[best_j]);
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(best_j));
    }
}

// `r` grown to even coordinates (whole 2x2 chroma blocks), clipped to `width` x `height`.
PixelRect even_grown(const PixelRect& r, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t x0 = r.x & ~1u;
    const std::uint32_t y0 = r.y & ~1u;
    const std::uint32_t x1 = std::min<std::uint32_t>((r.x + r.width + 1) & ~1u, width);
    const std::uint32_t y1 = std::min<std::uint32_t>((r.y + r.height + 1) & ~1u, height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Where `r` of a `from_w` x `from_h` picture lands in its scaled `to_w` x `to_h` copy, grown by
// the two pixels a scaling filter reaches beyond it, at even coordinates.
PixelRect scaled_rect(const PixelRect& r, std::uint32_t from_w, std::uint32_t from_h,
                      std::uint32_t to_w, std::uint32_t to_h) {
    constexpr std::int64_t reach = 2;
    const auto low = [](std::uint64_t v, std::uint32_t to, std::uint32_t from) {
        return std::max<std::int64_t>(static_cast<std::int64_t>(v * to / from) - reach, 0);
    };
    const auto high = [](std::uint64_t v, std::uint32_t to, std::uint32_t from) {
        return std::min<std::int64_t>(static_cast<std::int64_t>((v * to + from - 1) / from) + reach,
                                      to);
    };
    const std::int64_t x0 = low(r.x, to_w, from_w);
    const std::int64_t y0 = low(r.y, to_h, from_h);
    const std::int64_t x1 = high(std::uint64_t{r.x} + r.width, to_w, from_w);
    const std::int64_t y1 = high(std::uint64_t{r.y} + r.height, to_h, from_h);
    return even_grown({static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                       static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)},
                      to_w, to_h);
}

// What identifies the pointer drawn into a picture: its image and where it is.
struct PointerDrawn {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t xhot = 0;
    std::uint16_t yhot = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t serial = 0;

    friend bool operator==(const PointerDrawn&, const PointerDrawn&) = default;
};

}  // namespace

struct X11ScreenshotSource::Session {
    // Declared before the link so that the server lets go of the segment (the link closes)
    // before this process detaches it. The segment holds the picture at the grab size (offset
    // 0), kept from capture to capture, then room for the boxes of a partial grab.
    ShmSegment shm;
    XcbLink link;
    xcb_shm_seg_t segment = 0;
    bool force_alpha = false;
    std::uint32_t xfixes_major = 0;
    std::size_t frame_bytes = 0;
    std::size_t box_bytes = 0;  // room for boxes behind the picture

    // The damaged area moves into this region at each capture; 0 when the server has none.
    xcb_xfixes_region_t region = 0;
    // The pointer as drawn into the picture, and the clean pixels under it (rows back to
    // back), put back before the next capture updates the picture.
    PointerDrawn pointer{};
    PixelRect pointer_rect{};
    std::vector<std::uint8_t> under_pointer{};

    // Change tracking; the damage object and the cursor selection end with the connection.
    xcb_damage_damage_t damage = 0;
    std::uint8_t damage_notify = 0;  // the event codes of DamageNotify and CursorNotify
    std::uint8_t cursor_notify = 0;
    UniqueFd wake;  // an eventfd that interrupts a wait for a change
    // The first request of the last capture: events the server sent before it handled that
    // request tell of changes that capture already shows.
    std::uint32_t capture_sequence = 0;
    bool captured = false;            // a picture was taken on this connection
    bool changed = false;             // something changed since the last capture
    std::uint64_t change_events = 0;  // events that told of a change, counted on this connection
    std::int32_t pointer_x = 0;       // where the pointer was drawn in the last capture
    std::int32_t pointer_y = 0;

    // Notes the change events among those that have arrived; false when the connection is lost.
    bool read_events(const ScreenRect& rect);
};

bool X11ScreenshotSource::Session::read_events(const ScreenRect& rect) {
    xcb_connection_t* c = link.get();
    while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        // Events are only as old as the request the server last handled when it sent them.
        if (static_cast<std::int32_t>(event->full_sequence - capture_sequence) < 0) continue;
        const std::uint8_t type = event->response_type & 0x7F;
        bool tells = false;
        if (type == damage_notify) {
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
            tells = intersects(rect, notify->area.x, notify->area.y, notify->area.width,
                               notify->area.height);
        } else if (type == cursor_notify) {
            tells = pointer_near(rect, pointer_x, pointer_y);
        }
        changed = changed || tells;
        change_events += tells ? 1 : 0;
    }
    return xcb_connection_has_error(c) == 0;
}

X11ScreenshotSource::X11ScreenshotSource(std::string display_name, ScreenRect rect,
                                         std::uint32_t width, std::uint32_t height)
    : display_name_(std::move(display_name)), rect_(rect), width_(width), height_(height) {}

X11ScreenshotSource::~X11ScreenshotSource() = default;

Result<Ok, CaptureError> X11ScreenshotSource::prepare(Deadline deadline) {
    if (session_) return Ok{};
    if (rect_.width == 0 || rect_.height == 0 || width_ == 0 || height_ == 0 ||
        width_ > std::numeric_limits<int>::max() / 4 ||
        rect_.width > std::numeric_limits<int>::max() / 4) {
        return fail(failed("empty or oversized capture size"));
    }
    auto link = XcbLink::connect(display_name_);
    if (!link) return fail(std::move(link).error());
    xcb_connection_t* c = link->get();
    const xcb_screen_t& screen = link->screen();

    auto opaque = root_is_opaque_bgra(xcb_get_setup(c), screen);
    if (!opaque) return fail(std::move(opaque).error());
    if (rect_.x < 0 || rect_.y < 0 ||
        std::int64_t{rect_.x} + rect_.width > screen.width_in_pixels ||
        std::int64_t{rect_.y} + rect_.height > screen.height_in_pixels) {
        return fail(failed("display rectangle lies outside the X screen"));
    }

    if (auto loaded =
            link->load_extensions({&xcb_shm_id, &xcb_xfixes_id, &xcb_damage_id}, deadline);
        !loaded) {
        return fail(std::move(loaded).error());
    }
    const auto* shm_ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm_ext == nullptr || shm_ext->present == 0) {
        return fail(refused("X server lacks the MIT-SHM extension"));
    }
    const auto* xfixes_ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes_ext == nullptr || xfixes_ext->present == 0) {
        return fail(refused("X server lacks the XFIXES extension (pointer image)"));
    }
    // XFixes answers nothing before the client has announced its version.
    auto xfixes_version = link->await<xcb_xfixes_query_version_reply_t>(
        xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), deadline);
    if (!xfixes_version) return fail(std::move(xfixes_version).error());

    // Offsets into the segment are 32 bits: a picture too large for room behind it is always
    // grabbed whole.
    const std::size_t frame_bytes = std::size_t{grab_width()} * 4 * grab_height();
    const std::size_t box_bytes =
        frame_bytes + frame_bytes / 2 <= std::numeric_limits<std::uint32_t>::max() ? frame_bytes / 2
                                                                                   : 0;
    auto shm = ShmSegment::create(frame_bytes + box_bytes);
    if (!shm) return fail(refused(std::move(shm).error()));
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    auto attached = link->await_checked(
        xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(shm->id()), 0), deadline);
    // Both sides hold the segment now (or the server never will): drop its id so that it
    // cannot outlive us.
    shm->remove_id();
    if (!attached) {
        CaptureError error = std::move(attached).error();
        if (error.kind == CaptureErrorKind::failed && xcb_connection_has_error(c) == 0) {
            error.kind = CaptureErrorKind::refused;
            error.detail = "X server refused the shared memory: " + error.detail;
        }
        return fail(std::move(error));
    }
    auto session =
        std::make_unique<Session>(Session{.shm = std::move(shm).value(),
                                          .link = std::move(link).value(),
                                          .segment = segment,
                                          .force_alpha = *opaque,
                                          .xfixes_major = (*xfixes_version)->major_version,
                                          .frame_bytes = frame_bytes,
                                          .box_bytes = box_bytes,
                                          .wake = UniqueFd()});
    start_change_tracking(*session, deadline);
    session_ = std::move(session);
    return Ok{};
}

void X11ScreenshotSource::start_change_tracking(Session& s, Deadline deadline) {
    // Without DAMAGE, or without a way to interrupt the wait, every wait ends at once ("maybe
    // changed") and the stream captures at its full pace, as it would without this tracking.
    xcb_connection_t* c = s.link.get();
    const auto* damage_ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage_ext == nullptr || damage_ext->present == 0) return;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return;
    auto version = s.link.await<xcb_damage_query_version_reply_t>(
        xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), deadline);
    if (!version) return;
    const xcb_window_t root = s.link.screen().root;
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    // A bounding-box report comes when the damaged area grows; each capture empties it again.
    const auto created =
        xcb_damage_create_checked(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    const auto selected = xcb_xfixes_select_cursor_input_checked(
        c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    if (!s.link.await_checked(created, deadline)) return;
    if (XcbPtr<xcb_generic_error_t> error{xcb_request_check(c, selected)}) return;
    // Regions came with XFixes 2; without one every capture grabs the whole picture.
    if (s.xfixes_major >= 2) {
        const xcb_xfixes_region_t region = xcb_generate_id(c);
        if (s.link.await_checked(xcb_xfixes_create_region_checked(c, region, 0, nullptr),
                                 deadline)) {
            s.region = region;
        }
    }
    s.damage = damage;
    s.damage_notify = static_cast<std::uint8_t>(damage_ext->first_event + XCB_DAMAGE_NOTIFY);
    s.cursor_notify = static_cast<std::uint8_t>(
        xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY);
    s.wake = std::move(wake);
}

DisplayChange X11ScreenshotSource::wait_for_change(Deadline deadline,
                                                   const std::stop_token& interrupt) {
    if (!session_ || !session_->captured || !session_->wake.valid()) {
        return DisplayChange::maybe_changed;
    }
    Session& s = *session_;
    xcb_connection_t* c = s.link.get();
    std::uint64_t count = 0;
    while (::read(s.wake.get(), &count, sizeof count) > 0) {
        // a wake-up left over from an earlier wait
    }
    const int wake_fd = s.wake.get();
    const std::stop_callback on_interrupt(interrupt, [wake_fd]() noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    });
    // The pointer may have moved since the capture: asked for at once, then every 50 ms.
    auto next_pointer_check = std::chrono::steady_clock::now();
    // Changes that came before this wait (a busy screen) are reported at once: their drawing
    // has had the time since they came.
    bool waited = false;
    for (;;) {
        // A lost connection shows at the next capture, which connects again.
        if (!s.read_events(rect_)) return DisplayChange::maybe_changed;
        if (s.changed) {
            if (waited) await_end_of_burst(s, wake_fd, interrupt);
            return DisplayChange::maybe_changed;
        }
        waited = true;
        if (interrupt.stop_requested()) return DisplayChange::unchanged;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return DisplayChange::unchanged;
        if (now >= next_pointer_check) {
            auto pointer = s.link.await<xcb_query_pointer_reply_t>(
                xcb_query_pointer(c, s.link.screen().root), now + screenshot_time_limit);
            if (!pointer) return DisplayChange::maybe_changed;
            const std::int32_t x = (*pointer)->root_x;
            const std::int32_t y = (*pointer)->root_y;
            if ((x != s.pointer_x || y != s.pointer_y) &&
                (pointer_near(rect_, x, y) || pointer_near(rect_, s.pointer_x, s.pointer_y))) {
                return DisplayChange::maybe_changed;
            }
            now = std::chrono::steady_clock::now();
            next_pointer_check = now + pointer_check_interval;
            continue;  // events may have been read while waiting for the answer
        }
        const auto until = std::min(deadline, next_pointer_check);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) < 0 &&
            errno != EINTR) {
            return DisplayChange::maybe_changed;
        }
    }
}

void X11ScreenshotSource::await_end_of_burst(Session& s, int wake_fd,
                                             const std::stop_token& interrupt) {
    xcb_connection_t* c = s.link.get();
    auto last_change = std::chrono::steady_clock::now();
    const auto limit = last_change + burst_limit;
    std::uint64_t seen = s.change_events;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto until = std::min(limit, last_change + burst_quiet);
        if (now >= until || interrupt.stop_requested()) return;
        timespec left{};
        const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        left.tv_nsec = static_cast<long>(left_ns.count());  // under burst_limit: below a second
        pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::ppoll(fds, 2, &left, nullptr) < 0 && errno != EINTR) return;
        if (!s.read_events(rect_)) return;
        if (s.change_events != seen) {
            seen = s.change_events;
            last_change = std::chrono::steady_clock::now();
        }
    }
}

bool X11ScreenshotSource::damaged_boxes(const xcb_xfixes_fetch_region_reply_t& region,
                                        std::uint64_t max_pixels) {
    const std::uint32_t gw = grab_width();
    const std::uint32_t gh = grab_height();
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(&region);
    const int count = xcb_xfixes_fetch_region_rectangles_length(&region);
    for (int i = 0; i < count; ++i) {
        const xcb_rectangle_t& r = rects[i];
        const std::int64_t x0 = std::max<std::int64_t>(r.x, rect_.x);
        const std::int64_t y0 = std::max<std::int64_t>(r.y, rect_.y);
        const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, rect_.x + gw);
        const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.y} + r.height, rect_.y + gh);
        if (x1 <= x0 || y1 <= y0) continue;
        boxes_.push_back(even_grown(
            {static_cast<std::uint32_t>(x0 - rect_.x), static_cast<std::uint32_t>(y0 - rect_.y),
             static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)},
            gw, gh));
    }
    merge_boxes(boxes_);
    std::uint64_t pixels = 0;
    for (const PixelRect& b : boxes_) pixels += area(b);
    return pixels <= max_pixels;
}

Result<BgraImage, CaptureError> X11ScreenshotSource::capture() {
    const Deadline deadline = std::chrono::steady_clock::now() + screenshot_time_limit;
    if (auto ready = prepare(deadline); !ready) return fail(std::move(ready).error());
    Session& s = *session_;
    xcb_connection_t* c = s.link.get();
    const std::uint32_t gw = grab_width();
    const std::uint32_t gh = grab_height();
    const std::uint32_t stride = gw * 4;
    const auto lost = [this](CaptureError error) {
        session_.reset();
        return fail(std::move(error));
    };

    // Everything up to here is in the picture: changes are counted from now on. The damaged
    // area moves into the region, read back together with the pointer in one round trip.
    std::optional<xcb_xfixes_fetch_region_cookie_t> region_cookie;
    if (s.damage != 0) {
        s.capture_sequence = xcb_damage_subtract(c, s.damage, XCB_NONE, s.region).sequence;
        s.changed = false;
        if (s.region != 0 && s.captured) region_cookie = xcb_xfixes_fetch_region(c, s.region);
    }
    const auto cursor_cookie = xcb_xfixes_get_cursor_image(c);
    boxes_.clear();
    // The first picture of a connection, and any without a known damaged area, is grabbed
    // whole; so is one whose changes cover more than half of it.
    bool whole = true;
    if (region_cookie) {
        auto region = s.link.await<xcb_xfixes_fetch_region_reply_t>(*region_cookie, deadline);
        if (!region) return lost(std::move(region).error());
        whole = !damaged_boxes(**region, s.box_bytes / 4);
        if (whole) boxes_.clear();
    }

    // Every grab goes out before any answer is awaited: one more round trip at most. A whole
    // picture lands in place, boxes packed one after another behind it.
    std::vector<std::pair<xcb_shm_get_image_cookie_t, std::size_t>> grabs;
    const auto grab = [&](const PixelRect& b, std::size_t offset) {
        grabs.emplace_back(
            xcb_shm_get_image(c, s.link.screen().root, static_cast<std::int16_t>(rect_.x + b.x),
                              static_cast<std::int16_t>(rect_.y + b.y),
                              static_cast<std::uint16_t>(b.width),
                              static_cast<std::uint16_t>(b.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              s.segment, static_cast<std::uint32_t>(offset)),
            std::size_t{b.width} * 4 * b.height);
    };
    if (whole) {
        grab({0, 0, gw, gh}, 0);
    } else {
        std::size_t offset = s.frame_bytes;
        for (const PixelRect& b : boxes_) {
            grab(b, offset);
            offset += std::size_t{b.width} * 4 * b.height;
        }
    }
    auto cursor = s.link.await<xcb_xfixes_get_cursor_image_reply_t>(cursor_cookie, deadline);
    if (!cursor) return lost(std::move(cursor).error());
    for (const auto& [cookie, bytes] : grabs) {
        auto image = s.link.await<xcb_shm_get_image_reply_t>(cookie, deadline);
        if (!image) return lost(std::move(image).error());
        if ((*image)->size < bytes) return lost(failed("X server sent a short image"));
    }

    std::uint8_t* frame = s.shm.data();
    if (whole) {
        if (s.force_alpha) force_opaque(frame, stride, {0, 0, gw, gh});
    } else {
        // The pointer drawn last time goes first, then the changed boxes over it.
        unpack_rect(s.under_pointer.data(), s.pointer_rect, frame, stride);
        const std::uint8_t* packed = frame + s.frame_bytes;
        for (const PixelRect& b : boxes_) {
            unpack_rect(packed, b, frame, stride);
            packed += std::size_t{b.width} * 4 * b.height;
            if (s.force_alpha) force_opaque(frame, stride, b);
        }
    }

    const xcb_xfixes_get_cursor_image_reply_t& pointer = **cursor;
    const int pixel_count = xcb_xfixes_get_cursor_image_cursor_image_length(&pointer);
    const CursorImage pointer_image{{xcb_xfixes_get_cursor_image_cursor_image(&pointer),
                                     static_cast<std::size_t>(std::max(pixel_count, 0))},
                                    pointer.width,
                                    pointer.height,
                                    pointer.x - pointer.xhot - rect_.x,
                                    pointer.y - pointer.yhot - rect_.y};
    const PointerDrawn drawn{pointer.x,     pointer.y,      pointer.xhot,         pointer.yhot,
                             pointer.width, pointer.height, pointer.cursor_serial};
    const PixelRect pointer_rect = cursor_area(gw, gh, pointer_image);
    if (!whole && (drawn != s.pointer || pointer_rect != s.pointer_rect)) {
        // Where the pointer was is clean again, and where it is now has it drawn.
        for (const PixelRect& r : {s.pointer_rect, pointer_rect}) {
            if (r.width != 0) boxes_.push_back(even_grown(r, gw, gh));
        }
    }
    s.under_pointer.resize(std::size_t{pointer_rect.width} * 4 * pointer_rect.height);
    pack_rect(frame, stride, pointer_rect, s.under_pointer.data());
    blend_cursor(frame, stride, gw, gh, pointer_image);
    s.pointer = drawn;
    s.pointer_rect = pointer_rect;
    s.captured = true;
    s.pointer_x = pointer.x;
    s.pointer_y = pointer.y;

    const std::span<const PixelRect> changed =
        whole ? std::span<const PixelRect>{} : std::span<const PixelRect>{boxes_};
    if (gw == width_ && gh == height_) {
        return BgraImage{frame, stride, width_, height_, changed, whole};
    }
    // The box filter's rounding can take an opaque alpha below 255: the scaled pixels are made
    // opaque again.
    const std::uint32_t scaled_stride = width_ * 4;
    scaled_.resize(std::size_t{scaled_stride} * height_);
    if (whole) {
        if (libyuv::ARGBScale(frame, static_cast<int>(stride), static_cast<int>(gw),
                              static_cast<int>(gh), scaled_.data(), static_cast<int>(scaled_stride),
                              static_cast<int>(width_), static_cast<int>(height_),
                              libyuv::kFilterBox) != 0) {
            return lost(failed("scaling the picture failed"));
        }
        if (s.force_alpha) force_opaque(scaled_.data(), scaled_stride, {0, 0, width_, height_});
    } else {
        for (PixelRect& b : boxes_) {
            b = scaled_rect(b, gw, gh, width_, height_);
            if (libyuv::ARGBScaleClip(frame, static_cast<int>(stride), static_cast<int>(gw),
                                      static_cast<int>(gh), scaled_.data(),
                                      static_cast<int>(scaled_stride), static_cast<int>(width_),
                                      static_cast<int>(height_), static_cast<int>(b.x),
                                      static_cast<int>(b.y), static_cast<int>(b.width),
                                      static_cast<int>(b.height), libyuv::kFilterBox) != 0) {
                // The scaled copy is partly stale: the next connection starts whole.
                return lost(failed("scaling part of the picture failed"));
            }
            if (s.force_alpha) force_opaque(scaled_.data(), scaled_stride, b);
        }
    }
    return BgraImage{scaled_.data(), scaled_stride, width_, height_, changed, whole};
}

}  // namespace tellura::platform::x11
