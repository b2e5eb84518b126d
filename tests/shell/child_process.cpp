/*
 * Starts a program with posix_spawn and waits for it through a pidfd, which poll can watch with a
 * time limit, unlike waitpid. The wait and the destructor share a flag saying whether the process
 * was reaped, so it is reaped once and its pid is not signalled afterwards.
 */
#include "shell/child_process.h"

#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tellura::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment,
                           const std::string& stderr_path) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
    // Pointers are taken only once env_text is complete: growing it could move the strings and
    // leave earlier pointers dangling.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the program must be given as a path.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("pidfd_open failed");
    }
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        // Its own children (the web engine's processes) end when it does.
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(pidfd_);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::steady_clock::time_point deadline) {
    if (reaped_) return status_;
    // Rounds down to whole milliseconds: with 0.9 ms left the count is 0, and the call returns
    // nothing without polling. The process stays unreaped, so a later call can wait again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // After death by a signal status_ stays empty, and later calls return that same empty result.
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    return status_;
}

}  // namespace tellura::testing
