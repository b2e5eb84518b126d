// Records what the product's encoder makes of real desktop pictures at every quantiser, as the
// table the rate-control test drives `FrameQpControl` with (a model of the encoder that owes
// nothing to the controller's own).
//
//   qp_size_table --input-i420=ref.yuv --out=sizes.csv [--frames=200]
//
// `ref.yuv` is a recording of bench/desktop-content at 1280x720 made by media_bench (the
// `ours/ref.yuv` that `run_media_bench.py --work DIR` keeps). Several kinds of content are built
// from its first pictures (see `sequences`), each is encoded once at every quantiser the product
// uses, with the product's parameters and a key frame every 40 pictures, and the CSV gets one row
// per picture: sequence, index, key frame (0/1), `luma_detail`, bytes at QP 26, 27, ... 42.
#include <wels/codec_api.h>

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "native_stream/frame_qp_control.h"
#include "native_stream/openh264_encoder.h"

namespace {

using namespace tellura;

constexpr std::uint32_t width = 1280, height = 720, fps = 20;
constexpr std::size_t luma_bytes = std::size_t{width} * height;
constexpr std::size_t frame_bytes = luma_bytes * 3 / 2;

// Reads pictures of an I420 recording by index.
class Recording {
public:
    explicit Recording(const std::string& path) : file_(path, std::ios::binary) {
        if (!file_) throw std::runtime_error("cannot open " + path);
    }

    std::vector<std::uint8_t> picture(int index) {
        std::vector<std::uint8_t> out(frame_bytes);
        file_.seekg(static_cast<std::streamoff>(frame_bytes) * index);
        if (!file_.read(reinterpret_cast<char*>(out.data()),
                        static_cast<std::streamsize>(out.size()))) {
            throw std::runtime_error("the recording has no picture " + std::to_string(index));
        }
        return out;
    }

private:
    std::ifstream file_;
};

// `base` with the lower-left corner (below row 540, left of column 400: the clock and the eyes
// of desktop-content) taken from `corner`.
std::vector<std::uint8_t> with_corner_of(std::vector<std::uint8_t> base,
                                         const std::vector<std::uint8_t>& corner) {
    const auto copy_plane = [&](std::size_t offset, std::uint32_t w, std::uint32_t scale) {
        for (std::uint32_t y = 540 / scale; y < height / scale; ++y) {
            const std::size_t row = offset + std::size_t{y} * w;
            std::copy_n(corner.begin() + static_cast<std::ptrdiff_t>(row), 400 / scale,
                        base.begin() + static_cast<std::ptrdiff_t>(row));
        }
    };
    copy_plane(0, width, 1);
    copy_plane(luma_bytes, width / 2, 2);
    copy_plane(luma_bytes + luma_bytes / 4, width / 2, 2);
    return base;
}

struct Sequence {
    const char* name;
    // The picture shown at index i: a recorded picture, or a composite of two.
    std::function<std::vector<std::uint8_t>(Recording&, int)> picture;
};

const Sequence sequences[] = {
    // The desktop as recorded: a terminal scrolling 100 lines a second, top, a slowly printing
    // text, a clock, the eyes and the pointer.
    {"desktop", [](Recording& r, int i) { return r.picture(i); }},
    // Every fourth picture held for four: four pictures' worth of change at once, then three
    // that repeat it.
    {"every-fourth", [](Recording& r, int i) { return r.picture(i / 4 * 4); }},
    // Two seconds as recorded, two seconds still.
    {"busy-still",
     [](Recording& r, int i) { return r.picture((i / 40) % 2 ? i / 40 * 40 - 1 : i); }},
    // Two seconds as recorded, then only the clock and the eyes move.
    {"busy-quiet",
     [](Recording& r, int i) {
         return i < 40 ? r.picture(i) : with_corner_of(r.picture(39), r.picture(i));
     }},
    // A second and a half as recorded, five seconds still, then as recorded again.
    {"still-then-busy",
     [](Recording& r, int i) {
         return r.picture(i < 30 ? i : i < 130 ? 29 : i - 100);
     }},
};

int run(const std::map<std::string, std::string>& options) {
    const auto option = [&](const std::string& key, const std::string& fallback) {
        const auto it = options.find(key);
        return it == options.end() ? fallback : it->second;
    };
    Recording recording(option("input-i420", ""));
    const int frames = std::stoi(option("frames", "200"));
    std::ofstream out(option("out", "sizes.csv"));
    if (!out) throw std::runtime_error("cannot write " + option("out", "sizes.csv"));
    out << "sequence,frame,key,detail";
    for (int qp = frame_qp::min_qp; qp <= frame_qp::max_qp; ++qp) out << ",qp" << qp;
    out << "\n";

    std::vector<std::uint8_t> bgra(luma_bytes * 4);
    const BgraImage image{bgra.data(), width * 4, width, height};
    for (const Sequence& sequence : sequences) {
        std::vector<std::unique_ptr<OpenH264Session>> sessions;
        for (int qp = frame_qp::min_qp; qp <= frame_qp::max_qp; ++qp) {
            auto session = OpenH264Session::open(width, height, fps, [qp](SEncParamExt& param) {
                param.sSpatialLayers[0].iDLayerQp = qp;
            });
            if (!session) throw std::runtime_error(session.error());
            sessions.push_back(std::move(session).value());
        }
        for (int i = 0; i < frames; ++i) {
            const std::vector<std::uint8_t> i420 = sequence.picture(recording, i);
            const std::uint8_t* y = i420.data();
            const std::uint8_t* u = y + luma_bytes;
            const std::uint8_t* v = u + luma_bytes / 4;
            libyuv::I420ToARGB(y, width, u, width / 2, v, width / 2, bgra.data(), width * 4, width,
                               height);
            bool key = false;
            std::uint64_t detail = 0;
            std::string sizes;
            for (auto& session : sessions) {
                if (auto loaded = session->load(image, fps); !loaded) {
                    throw std::runtime_error(loaded.error());
                }
                if (session->key_frame_due()) {
                    session->force_key_frame();
                    detail = luma_detail(session->luma(), width, height);
                }
                if (auto encoded = session->encode(i, fps); !encoded) {
                    throw std::runtime_error(encoded.error());
                }
                key = session->encoded_key_frame();
                sizes += "," + std::to_string(session->encoded_bytes());
                if (auto unit = session->access_unit(); !unit) {
                    throw std::runtime_error(unit.error());
                }
            }
            out << sequence.name << "," << i << "," << (key ? 1 : 0) << "," << (key ? detail : 0)
                << sizes << "\n";
        }
        std::cerr << sequence.name << " done\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::map<std::string, std::string> options;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto eq = arg.find('=');
            if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
                throw std::runtime_error("arguments are --key=value, got " + arg);
            }
            options[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
        }
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "qp_size_table: " << e.what() << "\n";
        return 2;
    }
}
