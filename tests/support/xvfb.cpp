#include "support/xvfb.h"

#include <csignal>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tellura::testing {

namespace {

// Display numbers this fixture takes. X clients default to the low numbers (":0" above all), and
// one left running by anything else on the machine, a script moving the pointer say, would reach
// a test's server there and change the screen under it.
constexpr int first_display = 100;
constexpr int display_count = 800;  // unused_display() looks above this range
constexpr int attempts = 64;

struct Started {
    pid_t pid = -1;
    std::string number;  // empty when this display number was taken
};

// Starts Xvfb on display `number` and waits until it accepts connections or exits.
Started start_on(int number, const std::string& screen, const std::vector<std::string>& extra) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string display = ":" + std::to_string(number);
    const std::string displayfd = std::to_string(fds[1]);
    const char* argv[] = {
        "Xvfb",         display.c_str(), "-displayfd", displayfd.c_str(), "-screen",    "0",
        screen.c_str(), "-nolisten",     "tcp",        "-noreset",        "+extension", "XFIXES",
        "+extension",   "RANDR"};
    std::vector<const char*> args(std::begin(argv), std::end(argv));
    for (const std::string& arg : extra) args.push_back(arg.c_str());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keep the write end open in the child (clear close-on-exec by duplicating onto itself).
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(args.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }

    // Xvfb writes the display number followed by a newline once it accepts connections; it
    // exits without writing anything when another server holds the number.
    Started started{pid, {}};
    bool timed_out = false;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            timed_out = true;
            break;
        }
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        started.number.push_back(c);
    }
    ::close(fds[0]);
    if (timed_out) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("Xvfb did not report a display");
    }
    if (started.number.empty()) {
        ::kill(pid, SIGTERM);  // it is exiting already
        ::waitpid(pid, nullptr, 0);
        started.pid = -1;
    }
    return started;
}

}  // namespace

Xvfb::Xvfb(int width, int height, const std::vector<std::string>& extra_args) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // Test processes running at once start at different numbers and rarely meet.
    const int offset = static_cast<int>(::getpid() % display_count);
    for (int i = 0; i < attempts; ++i) {
        const int number = first_display + (offset + i) % display_count;
        Started started = start_on(number, screen, extra_args);
        if (started.pid > 0) {
            pid_ = started.pid;
            display_ = ":" + started.number;
            return;
        }
    }
    throw std::runtime_error(
        "Xvfb found no free display from :" + std::to_string(first_display + offset) + " on");
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

int Xvfb::run(const std::string& command) const {
    const std::string line = "DISPLAY=" + display_ + " " + command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tellura::testing
