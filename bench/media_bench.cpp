// Media benchmark: the native stream's per-frame work (screenshot with scaling and pointer,
// BGRA to I420, H.264 encode) at the stream's pace, with the figures the driver script reports.
//
//   media_bench --display=:N --frames=300 --out=DIR [tuning]   capture from an X display
//   media_bench --input-i420=FILE --frames=N --out=DIR [tuning] encode a recorded I420 file
//
// Writes DIR/out.h264 (Annex B), DIR/ref.yuv (the pictures given to the encoder, live mode) and
// prints one JSON object of figures on stdout.
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native_stream/encoder.h"
#include "native_stream/openh264_encoder.h"
#include "platform/capture.h"

namespace {

using namespace tellura;
using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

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

OpenH264Settings settings_from(const Options& o) {
    OpenH264Settings s;
    if (o.get("content", "screen") == "camera") s.content = OpenH264Settings::Content::camera;
    s.complexity = o.get_int("complexity", s.complexity);
    s.min_qp = o.get_int("min-qp", s.min_qp);
    s.max_qp = o.get_int("max-qp", s.max_qp);
    s.idr_bitrate_percent = o.get_int("idr-percent", s.idr_bitrate_percent);
    s.max_nal_bytes = static_cast<std::uint32_t>(o.get_int("max-nal", static_cast<int>(s.max_nal_bytes)));
    s.max_bitrate_percent = o.get_int("max-rate-percent", s.max_bitrate_percent);
    s.first_frame_bitrate_percent = o.get_int("first-rate-percent", s.first_frame_bitrate_percent);
    if (o.get("rc") == "bitrate") s.rate_control = OpenH264Settings::RateControl::bitrate;
    if (o.get("rc") == "timestamp") s.rate_control = OpenH264Settings::RateControl::timestamp;
    if (o.get("rc") == "buffer") s.rate_control = OpenH264Settings::RateControl::buffer;
    s.adaptive_quantization = o.get_int("aq", s.adaptive_quantization) != 0;
    s.scene_change_detection = o.get_int("scene", s.scene_change_detection) != 0;
    return s;
}

// Where the pictures come from: the X display through the product's capture backend, or a
// recorded I420 file turned back into BGRA (outside the measured time).
class PictureSource {
public:
    virtual ~PictureSource() = default;
    virtual bool next(BgraImage& image, std::string& error) = 0;
    virtual bool live() const = 0;
};

class DisplaySource final : public PictureSource {
public:
    DisplaySource(const std::string& display, std::uint32_t width, std::uint32_t height) {
        capture_ = platform::make_screen_capture(display);
        auto displays = capture_->displays();
        if (!displays || displays->empty()) {
            throw std::runtime_error("no display to capture on " + display);
        }
        source_ = capture_->screenshot_source(displays->front(), width, height);
    }
    bool next(BgraImage& image, std::string& error) override {
        auto shot = source_->capture();
        if (!shot) {
            error = shot.error().detail;
            return false;
        }
        image = *shot;
        return true;
    }
    bool live() const override { return true; }

private:
    std::unique_ptr<platform::ScreenCapture> capture_;
    std::unique_ptr<platform::ScreenshotSource> source_;
};

class FileSource final : public PictureSource {
public:
    FileSource(const std::string& path, std::uint32_t width, std::uint32_t height)
        : file_(path, std::ios::binary), width_(width), height_(height),
          i420_(std::size_t{width} * height * 3 / 2), bgra_(std::size_t{width} * height * 4) {
        if (!file_) throw std::runtime_error("cannot open " + path);
    }
    bool next(BgraImage& image, std::string& error) override {
        if (!file_.read(reinterpret_cast<char*>(i420_.data()), static_cast<std::streamsize>(i420_.size()))) {
            error = "end of input";
            return false;
        }
        const std::uint8_t* y = i420_.data();
        const std::uint8_t* u = y + std::size_t{width_} * height_;
        const std::uint8_t* v = u + std::size_t{width_ / 2} * (height_ / 2);
        const int w = static_cast<int>(width_);
        libyuv::I420ToARGB(y, w, u, w / 2, v, w / 2, bgra_.data(), w * 4, w,
                           static_cast<int>(height_));
        image = {bgra_.data(), width_ * 4, width_, height_};
        return true;
    }
    bool live() const override { return false; }

private:
    std::ifstream file_;
    std::uint32_t width_, height_;
    std::vector<std::uint8_t> i420_;
    std::vector<std::uint8_t> bgra_;
};

void write_annex_b(const EncodedAccessUnit& unit, std::FILE* out) {
    static const std::uint8_t start[4] = {0, 0, 0, 1};
    if (unit.send_parameter_sets) {
        for (const auto* set : {&unit.sps, &unit.pps}) {
            std::fwrite(start, 1, 4, out);
            std::fwrite((*set)->data(), 1, (*set)->size(), out);
        }
    }
    for (std::size_t o = 0; o + 4 <= unit.data.size();) {
        const std::size_t n = (std::size_t{unit.data[o]} << 24) | (std::size_t{unit.data[o + 1]} << 16) |
                              (std::size_t{unit.data[o + 2]} << 8) | unit.data[o + 3];
        std::fwrite(start, 1, 4, out);
        std::fwrite(unit.data.data() + o + 4, 1, n, out);
        o += 4 + n;
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

int run(const Options& options) {
    const auto width = static_cast<std::uint32_t>(options.get_int("width", 1280));
    const auto height = static_cast<std::uint32_t>(options.get_int("height", 720));
    const int fps = options.get_int("fps", 20);
    const int frames = options.get_int("frames", 300);
    const std::string out_dir = options.get("out", ".");
    // Without tuning options the encoder is the product's, from Encoder::create.
    bool defaults = true;
    for (const char* key : {"content", "complexity", "min-qp", "max-qp", "idr-percent", "max-nal",
                            "max-rate-percent", "first-rate-percent", "rc", "aq", "scene"}) {
        defaults = defaults && options.get(key).empty();
    }

    std::unique_ptr<PictureSource> source;
    if (!options.get("input-i420").empty()) {
        source = std::make_unique<FileSource>(options.get("input-i420"), width, height);
    } else {
        source = std::make_unique<DisplaySource>(options.get("display"), width, height);
    }
    auto encoder = defaults ? Encoder::create(width, height, static_cast<std::uint32_t>(fps))
                            : create_openh264_encoder(width, height, static_cast<std::uint32_t>(fps),
                                                      settings_from(options));
    if (!encoder) {
        std::cerr << encoder.error() << "\n";
        return 1;
    }
    File h264(std::fopen((out_dir + "/out.h264").c_str(), "wb"));
    File ref(source->live() ? std::fopen((out_dir + "/ref.yuv").c_str(), "wb") : nullptr);
    if (!h264 || (source->live() && !ref)) {
        std::cerr << "cannot write into " << out_dir << "\n";
        return 1;
    }
    std::vector<std::uint8_t> ref_i420(std::size_t{width} * height * 3 / 2);

    std::vector<double> capture_cpu_ms, encode_cpu_ms, total_cpu_ms, period_ms;
    std::uint64_t total_bytes = 0;
    std::size_t largest_key_bytes = 0, largest_frame_bytes = 0;
    int key_frames = 0, dropped = 0, failed_captures = 0, longest_key_gap = 0, last_key = -1;
    const auto interval = std::chrono::milliseconds(1000 / fps);
    Clock::time_point previous_start{};

    for (int i = 0; i < frames; ++i) {
        const Clock::time_point start = Clock::now();
        if (i > 0) {
            period_ms.push_back(std::chrono::duration<double, std::milli>(start - previous_start).count());
        }
        previous_start = start;

        const double cpu0 = thread_cpu_ms();
        BgraImage image;
        std::string error;
        if (!source->next(image, error)) {
            if (!source->live()) break;
            ++failed_captures;
            std::cerr << "capture failed: " << error << "\n";
            std::this_thread::sleep_until(start + interval);
            continue;
        }
        const double cpu1 = thread_cpu_ms();
        auto unit = (*encoder)->encode(image, i, fps);
        const double cpu2 = thread_cpu_ms();
        if (!unit) {
            std::cerr << unit.error() << "\n";
            return 1;
        }
        capture_cpu_ms.push_back(cpu1 - cpu0);
        encode_cpu_ms.push_back(cpu2 - cpu1);
        total_cpu_ms.push_back(cpu2 - cpu0);

        std::size_t bytes = unit->data.size();
        if (unit->send_parameter_sets) {
            bytes += unit->sps->size() + unit->pps->size() + 8;
            largest_key_bytes = std::max(largest_key_bytes, bytes);
            ++key_frames;
            longest_key_gap = std::max(longest_key_gap, i - last_key);
            last_key = i;
        }
        if (unit->data.empty()) ++dropped;
        largest_frame_bytes = std::max(largest_frame_bytes, bytes);
        total_bytes += bytes;
        write_annex_b(*unit, h264.get());

        if (ref) {
            // The picture as the encoder saw it, for the quality figures; outside the CPU window.
            std::uint8_t* y = ref_i420.data();
            std::uint8_t* u = y + std::size_t{width} * height;
            std::uint8_t* v = u + std::size_t{width / 2} * (height / 2);
            const int w = static_cast<int>(width);
            libyuv::ARGBToI420(image.pixels, static_cast<int>(image.stride_bytes), y, w, u, w / 2,
                               v, w / 2, w, static_cast<int>(height));
            std::fwrite(ref_i420.data(), 1, ref_i420.size(), ref.get());
        }
        if (source->live()) {
            std::this_thread::sleep_until(start + interval);
        }
    }

    const std::size_t encoded = total_cpu_ms.size();
    const double seconds = static_cast<double>(encoded) / fps;
    const double bitrate = seconds > 0 ? static_cast<double>(total_bytes) * 8 / seconds : 0;
    const std::uint32_t target = stream_bitrate_bps(width, height, static_cast<std::uint32_t>(fps));
    std::ostringstream json;
    json.precision(4);
    json << "{\"frames\": " << encoded << ", \"failed_captures\": " << failed_captures
         << ", \"dropped\": " << dropped << ", \"key_frames\": " << key_frames
         << ", \"longest_key_gap\": " << longest_key_gap
         << ", \"cpu_ms_median\": " << percentile(total_cpu_ms, 50)
         << ", \"cpu_ms_p95\": " << percentile(total_cpu_ms, 95)
         << ", \"cpu_ms_mean\": " << mean(total_cpu_ms)
         << ", \"capture_cpu_ms_median\": " << percentile(capture_cpu_ms, 50)
         << ", \"encode_cpu_ms_median\": " << percentile(encode_cpu_ms, 50)
         << ", \"encode_cpu_ms_mean\": " << mean(encode_cpu_ms)
         << ", \"bitrate_bps\": " << static_cast<std::uint64_t>(bitrate)
         << ", \"target_bps\": " << target
         << ", \"largest_key_frame_bytes\": " << largest_key_bytes
         << ", \"largest_frame_bytes\": " << largest_frame_bytes
         << ", \"period_ms_median\": " << percentile(period_ms, 50)
         << ", \"period_ms_p99\": " << percentile(period_ms, 99) << "}";
    std::cout << json.str() << std::endl;
    return 0;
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
