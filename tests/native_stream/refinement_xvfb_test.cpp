// Refinement pictures on a real screen: a page of small terminal text on Xvfb, captured with the
// X11 source, encoded with the product's encoder and decoded with libavcodec.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include "main/errors.h"
#include "native_stream/display_selection.h"
#include "native_stream/encoder.h"
#include "native_stream/frame_qp_control.h"
#include "native_stream/openh264_encoder.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/x_painter.h"
#include "support/h264_decoder.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace tellura {
namespace {

using tellura::testing::H264Decoder;
using tellura::testing::TempDir;
using tellura::testing::Xvfb;

constexpr std::uint32_t width = 1920, height = 1080;
constexpr int fps = 20;

// A fixed page of mixed text: words, digits and punctuation in lines of varied length, as in a
// log or a listing, enough to fill the terminal.
std::string text_page() {
    static const char* const words[] = {"support",   "screen",   "0x3f7a",   "kernel:", "(pid",
                                        "2048)",     "session",  "->",       "error;",  "config",
                                        "[OK]",      "87.5%",    "/usr/lib", "wait",    "{key}",
                                        "token=",    "Xorg",     "retry#3",  "done.",   "ssh",
                                        "user@host", "'quoted'", "a+b=c",    "12:04:59"};
    std::string page;
    std::uint32_t state = 12345;
    for (int line = 0; line < 84; ++line) {
        state = state * 1664525u + 1013904223u;
        const std::size_t length = 40 + (state >> 8) % 260;
        std::string text;
        while (text.size() < length) {
            state = state * 1664525u + 1013904223u;
            text += words[(state >> 8) % std::size(words)];
            text += ' ';
        }
        page += text + '\n';
    }
    return page;
}

// The X11 source's picture once the screen has stayed still for `quiet`, copied.
std::vector<std::uint8_t> still_picture(platform::ScreenshotSource& source,
                                        std::chrono::milliseconds quiet) {
    std::stop_source never;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto image = source.capture();
        if (!image) {
            ADD_FAILURE() << "capture failed";
            return {};
        }
        std::vector<std::uint8_t> copy(image->pixels,
                                       image->pixels + std::size_t{image->stride_bytes} * height);
        if (image->stride_bytes != width * 4) {
            ADD_FAILURE() << "unexpected stride " << image->stride_bytes;
            return {};
        }
        if (source.wait_for_change(std::chrono::steady_clock::now() + quiet, never.get_token()) ==
            platform::DisplayChange::unchanged) {
            return copy;
        }
    }
    ADD_FAILURE() << "the screen never stayed still";
    return {};
}

struct I420 {
    std::vector<std::uint8_t> y, u, v;
};

// The planes the encoder converts the picture into.
I420 to_i420(const std::vector<std::uint8_t>& bgra) {
    I420 out{std::vector<std::uint8_t>(std::size_t{width} * height),
             std::vector<std::uint8_t>(std::size_t{width / 2} * (height / 2)),
             std::vector<std::uint8_t>(std::size_t{width / 2} * (height / 2))};
    libyuv::ARGBToI420(bgra.data(), width * 4, out.y.data(), width, out.u.data(), width / 2,
                       out.v.data(), width / 2, width, height);
    return out;
}

class Refinement : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "page") << text_page();
        const std::string fifo = (dir_.path() / "shown").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        tellura::testing::warp_pointer(x_.display(), width - 1, height - 1);
        ASSERT_EQ(x_.run("xterm -fa 'DejaVu Sans Mono' -fs 7 -bg white -fg black -geometry "
                         "320x84+0+0 -e sh -c 'cat \"" +
                         (dir_.path() / "page").string() + "\"; echo > \"" + fifo +
                         "\"; exec sleep 1d' &"),
                  0);
        // Opening the pipe blocks until the terminal's shell has written the page.
        std::ifstream shown(fifo);
        std::string line;
        std::getline(shown, line);

        capture_ = platform::make_desktop(x_.display())->capture();
        auto selection = select_capture_display(*capture_);
        ASSERT_TRUE(selection.ok()) << failure_name(selection.error());
        source_ = capture_->screenshot_source(selection->display, width, height);
        ASSERT_NE(source_, nullptr);
    }

    Xvfb x_{static_cast<int>(width), static_cast<int>(height), {"-dpi", "96"}};
    TempDir dir_;
    std::shared_ptr<platform::ScreenCapture> capture_;
    std::unique_ptr<platform::ScreenshotSource> source_;
};

// The key frame of a whole page of 7 pt text is bounded to ten average frames and comes out
// coarse; the refinement picture that follows once the link has carried it brings it to what
// reads like the screen, as a picture that predicts from it, and a change afterwards is coded
// at the inter pictures' quantiser again. A whole new page is the most a refinement has to do:
// at the stream's rate the key frame and the refinement take about 1.3 s of the link.
TEST_F(Refinement, AStillPageOfSmallTextSharpensWithinASecond) {
    const std::vector<std::uint8_t> page = still_picture(*source_, std::chrono::milliseconds(500));
    ASSERT_FALSE(page.empty());
    const I420 reference = to_i420(page);

    auto encoder = Encoder::create(width, height, fps);
    ASSERT_TRUE(encoder) << encoder.error();
    H264Decoder decoder;
    const BgraImage image{page.data(), width * 4, width, height};

    auto key = (*encoder)->encode(image, 0, fps);
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(key->send_parameter_sets);
    EXPECT_FALSE(key->refinement);
    const AVFrame* picture = decoder.decode(*key);
    ASSERT_NE(picture, nullptr);
    const double key_db = tellura::testing::psnr(reference.y, *picture, 0, width, height);
    std::cout << "key frame: QP " << key->qp << ", " << key->data.size() << " bytes, " << key_db
              << " dB\n";
    EXPECT_TRUE((*encoder)->refinement_pending());

    std::int64_t frame = 1;
    int refinements = 0;
    double last_db = key_db;
    // Refinement pictures go out as the rate allows.
    for (; frame <= 2 * fps && (*encoder)->refinement_pending(); ++frame) {
        if (!(*encoder)->refinement_fits(frame)) {
            continue;
        }
        auto unit = (*encoder)->refine(frame, fps);
        ASSERT_TRUE(unit) << unit.error();
        ++refinements;
        EXPECT_TRUE(unit->refinement);
        EXPECT_FALSE(unit->send_parameter_sets) << "a refinement picture became a key frame";
        EXPECT_LT(unit->qp, key->qp);
        picture = decoder.decode(*unit);
        ASSERT_NE(picture, nullptr);
        last_db = tellura::testing::psnr(reference.y, *picture, 0, width, height);
        std::cout << "refinement " << refinements << " at frame " << frame << ": QP " << unit->qp
                  << ", " << unit->data.size() << " bytes, " << last_db << " dB\n";
    }
    EXPECT_FALSE((*encoder)->refinement_pending()) << "still not refined after two seconds";
    EXPECT_LE(refinements, 2);
    EXPECT_GE(last_db, 42.0);
    EXPECT_FALSE((*encoder)->refine(frame, fps)) << "a refined picture is refined again";

    // A repeat of the refined picture codes nothing and leaves the picture as it was.
    ASSERT_TRUE((*encoder)->repeat_available());
    const auto repeat_start = std::chrono::steady_clock::now();
    auto repeat = (*encoder)->repeat(frame, fps);
    const std::chrono::duration<double, std::milli> repeat_time =
        std::chrono::steady_clock::now() - repeat_start;
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_FALSE(repeat->send_parameter_sets);
    EXPECT_FALSE(repeat->refinement);
    EXPECT_TRUE(repeat->repeat);
    EXPECT_LT(repeat->data.size(), 100u);
    picture = decoder.decode(*repeat);
    ASSERT_NE(picture, nullptr);
    EXPECT_NEAR(tellura::testing::psnr(reference.y, *picture, 0, width, height), last_db, 0.01);
    EXPECT_FALSE((*encoder)->refinement_pending());
    std::cout << "repeat at frame " << frame << ": " << repeat->data.size() << " bytes, "
              << repeat_time.count() << " ms\n";
    ++frame;

    // A change: coded at once at the inter quantiser, then refined again.
    // Below the terminal: the root window itself.
    tellura::testing::fill_root_rect(x_.display(), {300, 1030, 400, 40, 0xa06030});
    const std::vector<std::uint8_t> changed =
        still_picture(*source_, std::chrono::milliseconds(200));
    ASSERT_FALSE(changed.empty());
    ASSERT_NE(changed, page);
    const BgraImage changed_image{changed.data(), width * 4, width, height};
    auto unit = (*encoder)->encode(changed_image, frame, fps);
    ASSERT_TRUE(unit) << unit.error();
    EXPECT_FALSE(unit->refinement);
    EXPECT_FALSE(unit->send_parameter_sets);
    EXPECT_GE(unit->qp, frame_qp::min_qp);
    EXPECT_GT(unit->qp, frame_qp::refined_qp);
    ASSERT_NE(decoder.decode(*unit), nullptr);
    std::cout << "change: QP " << unit->qp << ", " << unit->data.size() << " bytes\n";
    EXPECT_TRUE((*encoder)->refinement_pending());

    // The same picture again: every macroblock is skipped.
    auto repeated = (*encoder)->encode(changed_image, frame + 1, fps);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_LT(repeated->data.size(), 100u);
    EXPECT_FALSE(repeated->send_parameter_sets);
    ASSERT_NE(decoder.decode(*repeated), nullptr);
}

// A measurement, run by hand (--gtest_also_run_disabled_tests): for the same page and its key
// frame at the bounded quantiser, what a refinement to each quantiser costs, what it reaches,
// and when it is complete at the stream's own rate, beside a key frame coded at that quantiser
// at once.
TEST_F(Refinement, DISABLED_QuantiserTable) {
    const std::vector<std::uint8_t> page = still_picture(*source_, std::chrono::milliseconds(500));
    ASSERT_FALSE(page.empty());
    const I420 reference = to_i420(page);
    const BgraImage image{page.data(), width * 4, width, height};
    const double rate_bytes_per_s = stream_bitrate_bps(width, height, fps) / 8.0;

    // The key frame's quantiser as the product picks it for this page.
    int key_qp = 0;
    {
        auto encoder = Encoder::create(width, height, fps);
        ASSERT_TRUE(encoder) << encoder.error();
        auto key = (*encoder)->encode(image, 0, fps);
        ASSERT_TRUE(key) << key.error();
        key_qp = key->qp;
    }
    struct Coded {
        std::size_t bytes;
        double db;
    };
    // Encodes the page as a key frame at `first_qp` and then, when `then_qp` is set, the same
    // planes again at that quantiser; the last picture's size and Y-PSNR.
    const auto code = [&](int first_qp, std::optional<int> then_qp) -> std::vector<Coded> {
        auto session = OpenH264Session::open(width, height, fps, {});
        EXPECT_TRUE(session) << session.error();
        if (!session) return {};
        H264Decoder decoder;
        std::vector<Coded> out;
        EXPECT_TRUE((*session)->load(image, fps));
        (*session)->force_key_frame();
        std::int64_t frame = 0;
        for (const std::optional<int> qp : {std::optional(first_qp), then_qp}) {
            if (!qp) break;
            EXPECT_TRUE((*session)->set_qp(*qp));
            EXPECT_TRUE((*session)->encode(frame++, fps));
            auto unit = (*session)->access_unit();
            EXPECT_TRUE(unit);
            if (!unit) return {};
            const AVFrame* picture = decoder.decode(*unit);
            EXPECT_NE(picture, nullptr);
            if (picture == nullptr) return {};
            out.push_back({unit->data.size(),
                           tellura::testing::psnr(reference.y, *picture, 0, width, height)});
        }
        return out;
    };
    const std::vector<Coded> key = code(key_qp, std::nullopt);
    ASSERT_EQ(key.size(), 1u);
    std::cout << "key frame at QP " << key_qp << ": " << key[0].bytes << " bytes, " << key[0].db
              << " dB, " << key[0].bytes / rate_bytes_per_s << " s of the stream's rate\n";
    std::cout << "QP | refinement bytes | dB | key + refinement, s at the rate | key frame at "
                 "the QP at once: bytes, dB, s\n";
    for (const int qp : {20, 21, 22, 23, 24, 26}) {
        const std::vector<Coded> refined = code(key_qp, qp);
        const std::vector<Coded> direct = code(qp, std::nullopt);
        ASSERT_EQ(refined.size(), 2u);
        ASSERT_EQ(direct.size(), 1u);
        std::cout << qp << " | " << refined[1].bytes << " | " << refined[1].db << " | "
                  << (refined[0].bytes + refined[1].bytes) / rate_bytes_per_s << " | "
                  << direct[0].bytes << ", " << direct[0].db << ", "
                  << direct[0].bytes / rate_bytes_per_s << "\n";
    }
}

}  // namespace
}  // namespace tellura
