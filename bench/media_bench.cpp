// Media benchmark: the native stream's per-frame work (screenshot with scaling and pointer,
// BGRA to I420, H.264 encode) with the figures the driver script reports.
//
//   media_bench --display=:N --frames=300 --out=DIR [tuning]   the real capture loop
//       (CaptureLoop with the X11 capture and the encoder, paced at 20 fps) on an X display;
//       the source, encoder and publisher are wrapped to take the measurements. Without
//       --display, the capture of the desktop session it runs in (the desktop portals on
//       Wayland, after the desktop's sharing dialog); with --wait-for-line=1 it prints "shared"
//       once the screen is shared and starts the loop after a line on standard input;
//       --target-bps=N is the rate the publisher reports the path can carry (0: unknown)
//   media_bench --input-i420=FILE --frames=N --out=DIR [tuning] encode a recorded I420 file as
//       fast as possible, to compare encoder settings on identical pictures
//
// Writes DIR/out.h264 (Annex B), DIR/ref.yuv (the pictures given to the encoder, live mode) and
// prints one JSON object of figures on stdout. CPU is the capture thread's own CPU time.
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "common/c_deleter.h"
#include "native_stream/capture_loop.h"
#include "native_stream/encoder.h"
#include "native_stream/frame_sink.h"
#include "openh264_variants.h"
#include "platform/capture.h"
#include "platform/desktop.h"

namespace {

using namespace tellura;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::process_cpu_ms;
using bench::thread_cpu_ms;

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

struct Options {
    std::map<std::string, std::string> values;
    std::string get(const std::string& key, const std::string& fallback = {}) const {
        const auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
    int get_int(const std::string& key, int fallback) const {
        const auto it = values.find(key);
        return it == values.end() ? fallback : std::stoi(it->second);
    }
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0 || arg.find('=') == std::string::npos) {
            throw std::runtime_error("arguments are --key=value, got " + arg);
        }
        const auto eq = arg.find('=');
        options.values[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
    }
    return options;
}

// The encoder settings given on the command line, what is not given staying the product's;
// none when no encoder setting is given.
std::optional<bench::EncoderSettings> settings_from(const Options& o) {
    using Settings = bench::EncoderSettings;
    static const std::pair<const char*, std::optional<int> Settings::*> numbers[] = {
        {"complexity", &Settings::complexity},
        {"min-qp", &Settings::min_qp},
        {"max-qp", &Settings::max_qp},
        {"qp", &Settings::fixed_qp},
        {"idr-percent", &Settings::idr_bitrate_percent},
        {"max-rate-percent", &Settings::max_bitrate_percent},
        {"slices", &Settings::slices},
        {"threads", &Settings::threads},
        {"refs", &Settings::reference_frames},
        {"ltr-period", &Settings::long_term_mark_period},
        {"key-limit-percent", &Settings::key_frame_limit_percent}};
    static const std::pair<const char*, std::optional<bool> Settings::*> switches[] = {
        {"ltr", &Settings::long_term_references},
        {"fix-overshoot", &Settings::fix_rate_overshoot},
        {"aq", &Settings::adaptive_quantization},
        {"deblock", &Settings::deblocking},
        {"scene", &Settings::scene_change_detection}};
    static const std::map<std::string, Settings::RateControl> rate_controls = {
        {"bitrate", Settings::RateControl::bitrate},
        {"timestamp", Settings::RateControl::timestamp},
        {"buffer", Settings::RateControl::buffer},
        {"quality", Settings::RateControl::quality},
        {"off", Settings::RateControl::off},
        {"frame-qp", Settings::RateControl::frame_qp}};
    Settings s;
    bool given = false;
    const auto has = [&](const char* key) {
        const bool set = !o.get(key).empty();
        given = given || set;
        return set;
    };
    for (const auto& [key, field] : numbers) {
        if (has(key)) s.*field = o.get_int(key, 0);
    }
    for (const auto& [key, field] : switches) {
        if (has(key)) s.*field = o.get_int(key, 0) != 0;
    }
    if (has("content") && o.get("content") == "camera") s.content = Settings::Content::camera;
    if (has("max-nal")) s.max_nal_bytes = static_cast<std::uint32_t>(o.get_int("max-nal", 0));
    if (has("key-rate-percent")) s.key_frame_bitrate_percent = o.get_int("key-rate-percent", 0);
    if (has("small-key-rate-percent")) {
        s.small_key_frame_bitrate_percent = o.get_int("small-key-rate-percent", 0);
    }
    if (has("rc")) {
        const auto it = rate_controls.find(o.get("rc"));
        if (it == rate_controls.end()) throw std::runtime_error("unknown --rc=" + o.get("rc"));
        s.rate_control = it->second;
    }
    return given ? std::optional(s) : std::nullopt;
}

void write_annex_b(const EncodedAccessUnit& unit, std::FILE* out) {
    static const std::uint8_t start[4] = {0, 0, 0, 1};
    if (unit.send_parameter_sets) {
        for (const auto* set : {&unit.sps, &unit.pps}) {
            std::fwrite(start, 1, 4, out);
            std::fwrite((*set)->data(), 1, (*set)->size(), out);
        }
    }
    for (const NalUnit& nal : unit.nals) {
        const std::span<const std::uint8_t> bytes = unit.bytes(nal);
        std::fwrite(start, 1, 4, out);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
    }
}

void close_file(std::FILE* f) { std::fclose(f); }
using File = std::unique_ptr<std::FILE, FreeWith<close_file>>;

// The figures of one run. Written on the capture thread only; read after it has been joined.
struct Figures {
    std::vector<double> capture_cpu_ms, encode_cpu_ms, total_cpu_ms, period_ms;
    std::vector<double> refine_cpu_ms;  // each refinement picture's encode, sent or not
    std::uint64_t refinement_bytes = 0;
    int refinements = 0;  // refinement pictures among the sent ones
    std::uint64_t total_bytes = 0;
    // When the first and the last sent picture were captured (live mode): the rate is taken
    // over that time, since skipped and still periods send nothing.
    std::optional<Clock::time_point> first_captured, last_captured;
    std::uint32_t target_bps = 0;  // the publisher's target rate; 0: none
    // A link carrying the rate the encoder holds behind the sink: what it has still to carry
    // when the last picture was sent, and the longest it ever had to carry, in seconds.
    double held_bps = 0;
    double link_queue_bits = 0, longest_queue_s = 0;
    std::size_t largest_key_bytes = 0, largest_frame_bytes = 0;
    int key_frames = 0, dropped = 0, failed_captures = 0, failed_encodes = 0;
    int skipped_periods = 0;  // without room for their picture at the rate
    int longest_key_gap = 0, last_key = -1;
    // The whole process's CPU time (every thread: a desktop's capture may convert pictures on
    // threads of its own) when the first and the last frame were sent.
    double process_cpu_at_first_ms = 0, process_cpu_at_last_ms = 0;

    void add_unit(const EncodedAccessUnit& unit) {
        const int index = static_cast<int>(total_cpu_ms.size()) - 1;
        // Each unit with a 4-byte start code or length, as it is stored or framed.
        std::size_t bytes = 0;
        for (const NalUnit& nal : unit.nals) bytes += 4 + nal.size;
        if (unit.send_parameter_sets) {
            bytes += unit.sps->size() + unit.pps->size() + 8;
            largest_key_bytes = std::max(largest_key_bytes, bytes);
            ++key_frames;
            longest_key_gap = std::max(longest_key_gap, index - last_key);
            last_key = index;
        }
        if (unit.data.empty()) ++dropped;
        if (unit.refinement) {
            ++refinements;
            refinement_bytes += bytes;
        }
        if (unit.captured_at) {
            if (last_captured && held_bps > 0) {
                const double gap =
                    std::chrono::duration<double>(*unit.captured_at - *last_captured).count();
                link_queue_bits = std::max(0.0, link_queue_bits - held_bps * gap);
            }
            if (!first_captured) first_captured = unit.captured_at;
            last_captured = unit.captured_at;
            link_queue_bits += static_cast<double>(bytes) * 8;
            if (held_bps > 0) {
                longest_queue_s = std::max(longest_queue_s, link_queue_bits / held_bps);
            }
        }
        largest_frame_bytes = std::max(largest_frame_bytes, bytes);
        total_bytes += bytes;
    }

    std::string json(std::uint32_t width, std::uint32_t height, int fps) const {
        const std::size_t encoded = total_cpu_ms.size();
        const double seconds =
            first_captured && encoded > 1
                ? std::chrono::duration<double>(*last_captured - *first_captured).count() +
                      1.0 / fps
                : static_cast<double>(encoded) / fps;
        const std::uint32_t stream_bps =
            stream_bitrate_bps(width, height, static_cast<std::uint32_t>(fps));
        const double bitrate = seconds > 0 ? static_cast<double>(total_bytes) * 8 / seconds : 0;
        std::ostringstream out;
        out.precision(4);
        out << "{\"frames\": " << encoded << ", \"skipped_periods\": " << skipped_periods
            << ", \"failed_captures\": " << failed_captures
            << ", \"failed_encodes\": " << failed_encodes << ", \"dropped\": " << dropped
            << ", \"key_frames\": " << key_frames << ", \"longest_key_gap\": " << longest_key_gap
            << ", \"cpu_ms_median\": " << percentile(total_cpu_ms, 50)
            << ", \"cpu_ms_p95\": " << percentile(total_cpu_ms, 95)
            << ", \"cpu_ms_mean\": " << mean(total_cpu_ms)
            << ", \"capture_cpu_ms_median\": " << percentile(capture_cpu_ms, 50)
            << ", \"encode_cpu_ms_median\": " << percentile(encode_cpu_ms, 50)
            << ", \"encode_cpu_ms_mean\": " << mean(encode_cpu_ms)
            << ", \"refinements\": " << refinements
            << ", \"refinement_bytes\": " << refinement_bytes
            << ", \"refine_cpu_ms_median\": " << percentile(refine_cpu_ms, 50)
            << ", \"seconds\": " << seconds
            << ", \"sent_fps\": " << (seconds > 0 ? static_cast<double>(encoded) / seconds : 0)
            << ", \"bitrate_bps\": " << static_cast<std::uint64_t>(bitrate)
            << ", \"target_bps\": " << stream_bps
            << ", \"held_bps\": " << clamp_target_bitrate(target_bps, stream_bps)
            << ", \"longest_link_queue_ms\": " << longest_queue_s * 1000
            << ", \"largest_key_frame_bytes\": " << largest_key_bytes
            << ", \"largest_frame_bytes\": " << largest_frame_bytes
            << ", \"period_ms_median\": " << percentile(period_ms, 50)
            << ", \"period_ms_p99\": " << percentile(period_ms, 99)
            << ", \"process_cpu_ms_per_frame\": "
            << (encoded > 1 ? (process_cpu_at_last_ms - process_cpu_at_first_ms) /
                                  static_cast<double>(encoded - 1)
                            : 0)
            << "}";
        return out.str();
    }
};

// What the wrappers below note about the iteration in progress, on the capture thread.
struct Iteration {
    Clock::time_point started{};
    double cpu_at_start_ms = 0;
    double capture_cpu_ms = 0;
    double encode_cpu_ms = 0;
    double period_ms = 0;
    BgraImage image;  // the last picture, valid until the next capture
};

class MeasuredSource final : public platform::ScreenshotSource {
public:
    MeasuredSource(std::unique_ptr<platform::ScreenshotSource> inner, Iteration& now,
                   Figures& figures)
        : inner_(std::move(inner)), now_(now), figures_(figures) {}

    Result<BgraImage, platform::CaptureError> capture() override {
        const Clock::time_point started = Clock::now();
        now_.period_ms =
            now_.started == Clock::time_point{}
                ? 0
                : std::chrono::duration<double, std::milli>(started - now_.started).count();
        now_.started = started;
        now_.cpu_at_start_ms = thread_cpu_ms();
        auto shot = inner_->capture();
        now_.capture_cpu_ms = thread_cpu_ms() - now_.cpu_at_start_ms;
        if (shot) {
            now_.image = *shot;
        } else {
            ++figures_.failed_captures;
            std::cerr << "capture failed: " << shot.error().detail << "\n";
        }
        return shot;
    }

    platform::DisplayChange wait_for_change(std::chrono::steady_clock::time_point deadline,
                                            const std::stop_token& interrupt) override {
        return inner_->wait_for_change(deadline, interrupt);
    }

private:
    std::unique_ptr<platform::ScreenshotSource> inner_;
    Iteration& now_;
    Figures& figures_;
};

class MeasuredEncoder final : public VideoEncoder {
public:
    // Counts skipped periods until `frames` pictures have been sent.
    MeasuredEncoder(std::unique_ptr<VideoEncoder> inner, Iteration& now, Figures& figures,
                    int frames)
        : inner_(std::move(inner)), now_(now), figures_(figures),
          frames_wanted_(static_cast<std::size_t>(frames)) {}

    Result<EncodedAccessUnit, std::string> encode(const BgraImage& image, std::int64_t frame_index,
                                                  std::int32_t fps) override {
        const double before = thread_cpu_ms();
        auto unit = inner_->encode(image, frame_index, fps);
        now_.encode_cpu_ms = thread_cpu_ms() - before;
        if (!unit) {
            ++figures_.failed_encodes;
            std::cerr << unit.error() << "\n";
        }
        return unit;
    }

    void force_key_frame() override { inner_->force_key_frame(); }
    void set_target_bitrate(std::uint32_t bitrate_bps) override {
        inner_->set_target_bitrate(bitrate_bps);
    }
    bool picture_fits(std::int64_t frame_index, bool key_frame) const override {
        const bool fits = inner_->picture_fits(frame_index, key_frame);
        // Only while the sink still takes the pictures: the figures cover the same time.
        if (!fits && figures_.total_cpu_ms.size() < frames_wanted_) ++figures_.skipped_periods;
        return fits;
    }
    bool refinement_pending() const override { return inner_->refinement_pending(); }
    bool refinement_fits(std::int64_t frame_index) const override {
        return inner_->refinement_fits(frame_index);
    }
    bool repeat_available() const override { return inner_->repeat_available(); }
    Result<EncodedAccessUnit, std::string> repeat(std::int64_t frame_index,
                                                  std::int32_t fps) override {
        return inner_->repeat(frame_index, fps);
    }

    // A refinement picture re-encodes the loaded picture without a capture: its figures are
    // the encode alone.
    Result<EncodedAccessUnit, std::string> refine(std::int64_t frame_index,
                                                  std::int32_t fps) override {
        const double before = thread_cpu_ms();
        auto unit = inner_->refine(frame_index, fps);
        now_.capture_cpu_ms = 0;
        now_.encode_cpu_ms = thread_cpu_ms() - before;
        figures_.refine_cpu_ms.push_back(now_.encode_cpu_ms);
        if (!unit) {
            ++figures_.failed_encodes;
            std::cerr << unit.error() << "\n";
        }
        return unit;
    }

private:
    std::unique_ptr<VideoEncoder> inner_;
    Iteration& now_;
    Figures& figures_;
    std::size_t frames_wanted_;
};

// Stands in for the publisher: records `frames` access units, then tells the waiting thread.
// Everything stays in memory until the stream has stopped (about 1.4 MB per frame at 1280x720):
// writing files from the capture thread would stall it on the disk and spoil the pacing figures.
class RecordingSink final : public FrameSink {
public:
    // `record` false: figures only, so that the process's CPU time is the loop's alone.
    RecordingSink(int frames, bool record, Iteration& now, Figures& figures, std::uint32_t width,
                  std::uint32_t height)
        : frames_(frames), record_(record), now_(now), figures_(figures), width_(width),
          height_(height), frame_bytes_(std::size_t{width} * height * 3 / 2),
          ref_i420_(record ? frame_bytes_ * static_cast<std::size_t>(frames) : 0) {
        units_.reserve(record ? static_cast<std::size_t>(frames) : 0);
    }

    void send(EncodedAccessUnit unit) override {
        const std::size_t index = figures_.total_cpu_ms.size();
        if (static_cast<int>(index) >= frames_) return;
        if (index == 0) figures_.process_cpu_at_first_ms = process_cpu_ms();
        if (static_cast<int>(index) + 1 == frames_) {
            figures_.process_cpu_at_last_ms = process_cpu_ms();
        }
        figures_.capture_cpu_ms.push_back(now_.capture_cpu_ms);
        figures_.encode_cpu_ms.push_back(now_.encode_cpu_ms);
        figures_.total_cpu_ms.push_back(now_.capture_cpu_ms + now_.encode_cpu_ms);
        if (index > 0) figures_.period_ms.push_back(now_.period_ms);
        figures_.add_unit(unit);
        if (record_) {
            // The picture as the encoder saw it, for the quality figures; outside the measured
            // CPU.
            std::uint8_t* y = ref_i420_.data() + index * frame_bytes_;
            std::uint8_t* u = y + std::size_t{width_} * height_;
            std::uint8_t* v = u + std::size_t{width_ / 2} * (height_ / 2);
            const int w = static_cast<int>(width_);
            libyuv::ARGBToI420(now_.image.pixels, static_cast<int>(now_.image.stride_bytes), y, w,
                               u, w / 2, v, w / 2, w, static_cast<int>(height_));
            units_.push_back(std::move(unit));
        }
        if (static_cast<int>(index) + 1 == frames_) {
            std::lock_guard lock(mutex_);
            done_ = true;
            wake_.notify_all();
        }
    }

    void fire_shutdown() noexcept override {}
    std::uint32_t target_bitrate_bps() const noexcept override { return figures_.target_bps; }

    void wait_until_done() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return done_; });
    }

    // Only once the capture thread has been joined.
    void write(std::FILE* h264, std::FILE* ref) const {
        for (const EncodedAccessUnit& unit : units_) write_annex_b(unit, h264);
        std::fwrite(ref_i420_.data(), 1, units_.size() * frame_bytes_, ref);
    }

private:
    int frames_;
    bool record_;
    Iteration& now_;
    Figures& figures_;
    std::uint32_t width_, height_;
    std::size_t frame_bytes_;
    std::vector<std::uint8_t> ref_i420_;  // allocated and touched before the stream starts
    std::vector<EncodedAccessUnit> units_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;  // guarded by mutex_
};

using EncoderMaker = std::function<Result<std::unique_ptr<VideoEncoder>, std::string>(
    std::uint32_t, std::uint32_t, std::uint32_t)>;

int run_live(const Options& options, const EncoderMaker& make_encoder, std::uint32_t width,
             std::uint32_t height, int frames, std::FILE* h264, std::FILE* ref) {
    const std::string display = options.get("display");
    auto capture = platform::make_desktop(display)->capture();
    // Without a display on a Wayland desktop: the desktop's sharing dialog asks first (answered
    // by a person, or tests/support/portal-dialog); on X11 this asks nothing.
    capture->request_sharing();
    if (auto granted = capture->await_sharing({}); !granted) {
        std::cerr << "the desktop did not share the screen: " << granted.error().detail << "\n";
        return 1;
    }
    auto displays = capture->displays();
    if (!displays || displays->empty()) {
        std::cerr << "no display to capture on " << display << "\n";
        return 1;
    }
    if (options.get_int("wait-for-line", 0) != 0) {
        // The caller sets up what is to be captured once the desktop has shared the screen.
        std::cout << "shared" << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }
    Iteration now;
    Figures figures;
    figures.target_bps = static_cast<std::uint32_t>(options.get_int("target-bps", 0));
    figures.held_bps = clamp_target_bitrate(
        figures.target_bps, stream_bitrate_bps(width, height, CaptureLoop::frame_rate));
    auto sink = std::make_shared<RecordingSink>(frames, options.get_int("record", 1) != 0, now,
                                                figures, width, height);
    auto source = std::make_unique<MeasuredSource>(
        capture->screenshot_source(displays->front(), width, height), now, figures);
    EncoderFactory factory =
        [&](std::uint32_t w, std::uint32_t h,
            std::uint32_t fps) -> Result<std::unique_ptr<VideoEncoder>, std::string> {
        auto inner = make_encoder(w, h, fps);
        if (!inner) {
            std::cerr << inner.error() << "\n";
            return fail(std::move(inner).error());
        }
        return std::unique_ptr<VideoEncoder>(
            std::make_unique<MeasuredEncoder>(std::move(inner).value(), now, figures, frames));
    };
    {
        auto stream = CaptureLoop::start(sink, std::move(source), width, height, factory);
        if (!stream) {
            std::cerr << stream.error() << "\n";
            return 1;
        }
        sink->wait_until_done();
    }  // destroying the stream joins the capture thread: the figures are complete
    sink->write(h264, ref);
    std::cout << figures.json(width, height, static_cast<int>(CaptureLoop::frame_rate))
              << std::endl;
    return 0;
}

// Recorded I420 pictures, turned back into BGRA outside the measured time, encoded back to back.
int run_file(const Options& options, const EncoderMaker& make_encoder, std::uint32_t width,
             std::uint32_t height, int fps, int frames, std::FILE* h264) {
    std::ifstream file(options.get("input-i420"), std::ios::binary);
    if (!file) {
        std::cerr << "cannot open " << options.get("input-i420") << "\n";
        return 1;
    }
    auto encoder = make_encoder(width, height, static_cast<std::uint32_t>(fps));
    if (!encoder) {
        std::cerr << encoder.error() << "\n";
        return 1;
    }
    std::vector<std::uint8_t> i420(std::size_t{width} * height * 3 / 2);
    std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
    Figures figures;
    const int w = static_cast<int>(width);
    for (int i = 0; i < frames; ++i) {
        if (!file.read(reinterpret_cast<char*>(i420.data()),
                       static_cast<std::streamsize>(i420.size()))) {
            break;
        }
        const std::uint8_t* y = i420.data();
        const std::uint8_t* u = y + std::size_t{width} * height;
        const std::uint8_t* v = u + std::size_t{width / 2} * (height / 2);
        libyuv::I420ToARGB(y, w, u, w / 2, v, w / 2, bgra.data(), w * 4, w,
                           static_cast<int>(height));
        const double before = thread_cpu_ms();
        auto unit = (*encoder)->encode({bgra.data(), width * 4, width, height}, i, fps);
        const double spent = thread_cpu_ms() - before;
        if (!unit) {
            std::cerr << unit.error() << "\n";
            return 1;
        }
        figures.capture_cpu_ms.push_back(0);
        figures.encode_cpu_ms.push_back(spent);
        figures.total_cpu_ms.push_back(spent);
        figures.add_unit(*unit);
        write_annex_b(*unit, h264);
    }
    std::cout << figures.json(width, height, fps) << std::endl;
    return 0;
}

int run(const Options& options) {
    const auto width = static_cast<std::uint32_t>(options.get_int("width", 1280));
    const auto height = static_cast<std::uint32_t>(options.get_int("height", 720));
    const int frames = options.get_int("frames", 300);
    const std::string out_dir = options.get("out", ".");
    const bool live = options.get("input-i420").empty();

    // Without encoder settings the encoder is the product's, from Encoder::create.
    EncoderMaker make_encoder = &Encoder::create;
    if (const auto settings = settings_from(options)) {
        make_encoder = [settings = *settings](std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
            return bench::create_encoder(settings, w, h, fps);
        };
    }

    File h264(std::fopen((out_dir + "/out.h264").c_str(), "wb"));
    File ref(live ? std::fopen((out_dir + "/ref.yuv").c_str(), "wb") : nullptr);
    if (!h264 || (live && !ref)) {
        std::cerr << "cannot write into " << out_dir << "\n";
        return 1;
    }
    if (live) {
        return run_live(options, make_encoder, width, height, frames, h264.get(), ref.get());
    }
    return run_file(options, make_encoder, width, height, options.get_int("fps", 20), frames,
                    h264.get());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "media_bench: " << e.what() << "\n";
        return 2;
    }
}
