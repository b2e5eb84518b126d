/*
 * Runs a helper over two pipes, one into its standard input and one out of its standard output.
 * Bytes read go into a shared buffer from which whole lines are cut. Ending the helper rests on
 * closing its input first, and the destructor goes through the same path after a signal.
 */
#include "support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tellura::testing {

PipedChildProcess::PipedChildProcess(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the four original ends out of the child. The copies that dup2 makes on 0 and
    // 1 lack the flag and survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Takes argv[0] as a path, with no PATH search, and reports failure through its return value.
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    input_fd_ = in[1];
    output_fd_ = out[0];
}

PipedChildProcess::~PipedChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Reaps the child and closes the input, so only the output end is left to close.
        wait();
    }
    if (output_fd_ >= 0) ::close(output_fd_);
}

std::optional<std::string> PipedChildProcess::read_line(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The buffer comes first, as one read can bring several lines: "a\nb" returns "a" and
        // keeps "b" for the next call.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{output_fd_, POLLIN, 0};
        // Past the deadline the timeout is 0, which still takes output that is already there.
        const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::read(output_fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

bool PipedChildProcess::write_line(const std::string& line) {
    const std::string out = line + '\n';
    std::size_t written = 0;
    while (written < out.size()) {
        const ssize_t n = ::write(input_fd_, out.data() + written, out.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

int PipedChildProcess::wait() {
    // Closed before waiting, or a helper that reads until end of input would never end.
    if (input_fd_ >= 0) ::close(input_fd_);
    input_fd_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tellura::testing
