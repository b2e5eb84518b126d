// Input benchmark. First, wall and CPU time of `inject_input` per event kind, through the command
// as the page calls it (argument reading, a display connection per command, XTest, pacing).
// Then the stream's input path, RemoteInput, as a real X client on the display sees it:
//   - remote_text_200: a 200-character text, mostly off the US layout (Cyrillic, Greek, the euro
//     sign), from deliver() until the client has read the last character's key press; every
//     character is checked, and wrong or missing ones are counted;
//   - remote_pointer: a pointer move from deliver() until the client gets its motion event.
//
//   input_bench [--rounds=N] [--text-rounds=N]     uses the X display named by $DISPLAY
//
// Prints one JSON object: for each inject_input kind, median and 95th percentile wall
// milliseconds and mean CPU milliseconds of the calling thread (key clicks include the two 20 ms
// waits of the pacing); for the stream's path, milliseconds as named.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "control/remote_input.h"
#include "main/remote_control_commands.h"
#include "platform/desktop.h"

// Xlib's macros clash with names above: its headers come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace {

using namespace tellura;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::thread_cpu_ms;

struct Kind {
    const char* name;
    // The event of round i.
    std::string (*event)(int i);
};

std::string pointer_event(int i) {
    return R"({"type":"pointer","x":)" + std::to_string((i % 100) / 100.0) +
           R"(,"y":0.5,"width":1280,"height":720})";
}
std::string click_event(int) { return R"({"type":"click","button":"left"})"; }
std::string named_key_event(int) { return R"({"type":"key","key":"Tab"})"; }
std::string layout_char_event(int i) {
    return std::string(R"({"type":"key","key":")") + static_cast<char>('a' + i % 26) + "\"}";
}
// A different Cyrillic capital each round: none is on a US layout, so every call borrows and
// maps a keycode.
std::string borrowed_char_event(int i) {
    const char32_t code_point = 0x0410 + static_cast<char32_t>(i % 32);
    std::string utf8;
    utf8 += static_cast<char>(0xC0 | (code_point >> 6));
    utf8 += static_cast<char>(0x80 | (code_point & 0x3F));
    return R"({"type":"key","key":")" + utf8 + "\"}";
}

// A client with a focused window over the whole screen that reads key presses and pointer
// motion as they come, and looks key presses up as applications do.
class Client {
public:
    Client() {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return;
        const int screen = DefaultScreen(display_);
        width_ = DisplayWidth(display_, screen);
        height_ = DisplayHeight(display_, screen);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0,
                                      static_cast<unsigned int>(width_),
                                      static_cast<unsigned int>(height_), 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | PointerMotionMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent event;
        do {
            if (!next(event)) return;
        } while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XSync(display_, False);
        ready_ = true;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    bool ready() const { return ready_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // The keysym of the next key press that is not a modifier, or NoSymbol after 5 s of quiet.
    KeySym next_key() {
        XEvent event;
        while (next(event)) {
            if (event.type != KeyPress) continue;
            char text[16];
            KeySym keysym = NoSymbol;
            XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
            if (!IsModifierKey(keysym)) return keysym;
        }
        return NoSymbol;
    }

    // Waits for a motion event at (x, y); false after 5 s of quiet.
    bool wait_for_motion(int x, int y) {
        XEvent event;
        while (next(event)) {
            if (event.type == MotionNotify && event.xmotion.x_root == x &&
                event.xmotion.y_root == y) {
                return true;
            }
        }
        return false;
    }

private:
    bool next(XEvent& event) {
        while (XPending(display_) == 0) {
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
        }
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        return true;
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool ready_ = false;
};

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// 200 characters: a Russian pangram, Greek and the euro sign, with spaces and punctuation.
std::u32string bench_text() {
    const std::u32string sentence =
        U"Съешь же ещё этих мягких французских булок, да выпей чаю. Ελληνικά € 42! ";
    std::u32string text;
    while (text.size() < 200) text += sentence;
    text.resize(200);
    return text;
}

// What the client reads for a character typed on a US layout: its Latin-1 keysym, or the
// Unicode keysym of the borrowed key.
KeySym expected_keysym(char32_t c) {
    return c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x1000000 + c);
}

struct StreamFigures {
    std::vector<double> text_ms;
    int wrong_characters = 0;
    std::vector<double> pointer_ms;
};

bool measure_stream_path(const std::shared_ptr<platform::InputInjector>& injector, int text_rounds,
                         StreamFigures& figures) {
    Client client;
    if (!client.ready()) {
        std::fprintf(stderr, "input_bench: the X client cannot start\n");
        return false;
    }
    auto input = RemoteInput::start(injector, {0, 0, static_cast<std::uint32_t>(client.width()),
                                               static_cast<std::uint32_t>(client.height())});

    const std::u32string text = bench_text();
    std::string message = R"({"type":"text","text":")";
    for (const char32_t c : text) append_utf8(message, c);
    message += "\"}";
    for (int round = 0; round < text_rounds; ++round) {
        const auto start = Clock::now();
        input->deliver(message);
        for (const char32_t c : text) {
            const KeySym got = client.next_key();
            if (got == NoSymbol) {
                std::fprintf(stderr, "input_bench: the text stopped arriving\n");
                return false;
            }
            if (got != expected_keysym(c)) ++figures.wrong_characters;
        }
        figures.text_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    for (int i = 0; i < 300; ++i) {
        // Fractions of an exact pixel grid, so that the expected position is exact.
        const int x = 10 + (i * 37) % (client.width() - 20);
        const int y = 10 + (i * 53) % (client.height() - 20);
        char move[128];
        std::snprintf(move, sizeof move,
                      R"({"type":"pointer","x":%.17g,"y":%.17g,"width":1,"height":1})",
                      (x + 0.5) / client.width(), (y + 0.5) / client.height());
        const auto start = Clock::now();
        input->deliver(move);
        if (!client.wait_for_motion(x, y)) {
            std::fprintf(stderr, "input_bench: a pointer move did not arrive\n");
            return false;
        }
        figures.pointer_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    input->stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200;
    int text_rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::atoi(arg.c_str() + 9));
        } else if (arg.rfind("--text-rounds=", 0) == 0) {
            text_rounds = std::max(1, std::atoi(arg.c_str() + 14));
        } else {
            std::fprintf(stderr,
                         "usage: input_bench [--rounds=N] [--text-rounds=N]   (display from "
                         "$DISPLAY)\n");
            return 2;
        }
    }

    // One injector for both paths, as in the application.
    const std::unique_ptr<platform::Desktop> desktop = platform::make_desktop();
    const std::shared_ptr<platform::InputInjector> injector = desktop->input();
    const Dispatcher dispatcher(
        {inject_input_command(injector, shared_display_origin(desktop->capture()))});
    AppState state;
    const Settings settings{"https://unused.example", ""};
    CommandContext context{state, settings, *desktop};
    // inject_input acts only on the customer's Allow for the current session.
    (void)state.session.with([](std::optional<Session>& s) {
        s = Session{"https://unused.example", "BENCH", "unused"};
        s->customer_allowed = true;
    });

    const Kind kinds[] = {
        {"pointer", pointer_event},
        {"click", click_event},
        {"named_key", named_key_event},
        {"layout_character", layout_char_event},
        {"borrowed_character", borrowed_char_event},
    };
    std::printf("{\"rounds\":%d", rounds);
    for (const Kind& kind : kinds) {
        std::vector<double> wall_ms;
        double cpu_ms = 0;
        for (int i = 0; i < rounds; ++i) {
            auto args = json::parse("{\"event\":" + kind.event(i) + "}");
            if (!args) return 1;
            const double cpu_start = thread_cpu_ms();
            const auto start = Clock::now();
            auto result = dispatcher.dispatch("inject_input", *args, context);
            wall_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpu_ms += thread_cpu_ms() - cpu_start;
            if (!result) {
                std::fprintf(stderr, "input_bench: %s failed: %s\n", kind.name,
                             result.error().message.c_str());
                return 1;
            }
        }
        std::printf(",\"%s\":{\"wall_ms_median\":%.3f,\"wall_ms_p95\":%.3f,\"cpu_ms_mean\":%.3f}",
                    kind.name, percentile(wall_ms, 50), percentile(wall_ms, 95), cpu_ms / rounds);
    }

    StreamFigures stream;
    if (!measure_stream_path(injector, text_rounds, stream)) return 1;
    std::printf(",\"remote_text_200\":{\"rounds\":%d,\"ms_median\":%.1f,\"ms_max\":%.1f,"
                "\"wrong_characters\":%d}",
                text_rounds, percentile(stream.text_ms, 50),
                *std::max_element(stream.text_ms.begin(), stream.text_ms.end()),
                stream.wrong_characters);
    std::printf(",\"remote_pointer\":{\"moves\":300,\"ms_p50\":%.3f,\"ms_p95\":%.3f}",
                percentile(stream.pointer_ms, 50), percentile(stream.pointer_ms, 95));
    std::printf("}\n");
    return 0;
}
