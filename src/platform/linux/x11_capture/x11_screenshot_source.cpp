#include "platform/linux/x11_capture/x11_screenshot_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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

void force_opaque(std::uint8_t* bgra, std::uint32_t stride_bytes, std::uint32_t width,
                  std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = bgra + std::size_t{y} * stride_bytes;
        for (std::uint32_t x = 0; x < width; ++x) row[std::size_t{x} * 4 + 3] = 0xFF;
    }
}

}  // namespace

struct X11ScreenshotSource::Session {
    // Declared before the link so that the server lets go of the segment (the link closes)
    // before this process detaches it.
    ShmSegment shm;
    XcbLink link;
    xcb_shm_seg_t segment = 0;
    bool force_alpha = false;

    // Change tracking; the damage object and the cursor selection end with the connection.
    xcb_damage_damage_t damage = 0;
    std::uint8_t damage_notify = 0;  // the event codes of DamageNotify and CursorNotify
    std::uint8_t cursor_notify = 0;
    UniqueFd wake;  // an eventfd that interrupts a wait for a change
    // The first request of the last capture: events the server sent before it handled that
    // request tell of changes that capture already shows.
    std::uint32_t capture_sequence = 0;
    bool captured = false;       // a picture was taken on this connection
    bool changed = false;        // something changed since the last capture
    std::int32_t pointer_x = 0;  // where the pointer was drawn in the last capture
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
        if (type == damage_notify) {
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
            changed = changed || intersects(rect, notify->area.x, notify->area.y,
                                            notify->area.width, notify->area.height);
        } else if (type == cursor_notify) {
            changed = changed || pointer_near(rect, pointer_x, pointer_y);
        }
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

    auto shm = ShmSegment::create(std::size_t{rect_.width} * 4 * rect_.height);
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
    auto session = std::make_unique<Session>(Session{.shm = std::move(shm).value(),
                                                     .link = std::move(link).value(),
                                                     .segment = segment,
                                                     .force_alpha = *opaque,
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
    for (;;) {
        // A lost connection shows at the next capture, which connects again.
        if (!s.read_events(rect_) || s.changed) return DisplayChange::maybe_changed;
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

Result<BgraImage, CaptureError> X11ScreenshotSource::capture() {
    const Deadline deadline = std::chrono::steady_clock::now() + screenshot_time_limit;
    if (auto ready = prepare(deadline); !ready) return fail(std::move(ready).error());
    Session& s = *session_;
    xcb_connection_t* c = s.link.get();

    // Everything up to here is in the picture: changes are counted from now on.
    if (s.damage != 0) {
        s.capture_sequence = xcb_damage_subtract(c, s.damage, XCB_NONE, XCB_NONE).sequence;
        s.changed = false;
    }
    // Both requests go out before either answer is awaited: one round trip per picture.
    const auto image_cookie = xcb_shm_get_image(
        c, s.link.screen().root, static_cast<std::int16_t>(rect_.x),
        static_cast<std::int16_t>(rect_.y), static_cast<std::uint16_t>(rect_.width),
        static_cast<std::uint16_t>(rect_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment, 0);
    const auto cursor_cookie = xcb_xfixes_get_cursor_image(c);
    auto image = s.link.await<xcb_shm_get_image_reply_t>(image_cookie, deadline);
    auto cursor = s.link.await<xcb_xfixes_get_cursor_image_reply_t>(cursor_cookie, deadline);
    const std::size_t expected = std::size_t{rect_.width} * 4 * rect_.height;
    if (!image || !cursor || (*image)->size < expected) {
        CaptureError error = !image    ? std::move(image).error()
                             : !cursor ? std::move(cursor).error()
                                       : failed("X server sent a short image");
        session_.reset();
        return fail(std::move(error));
    }

    const std::uint32_t source_stride = rect_.width * 4;
    const xcb_xfixes_get_cursor_image_reply_t& pointer = **cursor;
    s.captured = true;
    s.pointer_x = pointer.x;
    s.pointer_y = pointer.y;
    const int pixel_count = xcb_xfixes_get_cursor_image_cursor_image_length(&pointer);
    blend_cursor(s.shm.data(), source_stride, rect_.width, rect_.height,
                 CursorImage{{xcb_xfixes_get_cursor_image_cursor_image(&pointer),
                              static_cast<std::size_t>(std::max(pixel_count, 0))},
                             pointer.width,
                             pointer.height,
                             pointer.x - pointer.xhot - rect_.x,
                             pointer.y - pointer.yhot - rect_.y});

    if (width_ == rect_.width && height_ == rect_.height) {
        if (s.force_alpha) force_opaque(s.shm.data(), source_stride, width_, height_);
        return BgraImage{s.shm.data(), source_stride, width_, height_};
    }
    const std::uint32_t stride = width_ * 4;
    scaled_.resize(std::size_t{stride} * height_);
    if (libyuv::ARGBScale(s.shm.data(), static_cast<int>(source_stride),
                          static_cast<int>(rect_.width), static_cast<int>(rect_.height),
                          scaled_.data(), static_cast<int>(stride), static_cast<int>(width_),
                          static_cast<int>(height_), libyuv::kFilterBox) != 0) {
        return fail(failed("scaling the picture failed"));
    }
    if (s.force_alpha) force_opaque(scaled_.data(), stride, width_, height_);
    return BgraImage{scaled_.data(), stride, width_, height_};
}

}  // namespace tellura::platform::x11
