// A helper program that a test starts and talks to: its standard output is read line by line,
// its standard input stays open until it is waited for or destroyed (so a helper that ends when
// its input closes ends with the test).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tellura::testing {

class PipedChildProcess {
public:
    // Starts `argv[0]` (a path) with `argv` and the test's environment. Throws
    // std::runtime_error when it cannot start.
    explicit PipedChildProcess(const std::vector<std::string>& argv);
    PipedChildProcess(const PipedChildProcess&) = delete;
    PipedChildProcess& operator=(const PipedChildProcess&) = delete;
    // Sends SIGTERM unless it was waited for, then reaps it.
    ~PipedChildProcess();

    // The next line it printed, without its newline; nullopt once its output ended or when no
    // line came within `bound` (a bound on an answer that should come, so a fault fails).
    std::optional<std::string> read_line(
        std::chrono::milliseconds bound = std::chrono::seconds(30));

    // Writes `line` and a newline to its input; false when it cannot take it any more.
    bool write_line(const std::string& line);

    // Closes its input and waits until it ends: its exit status, or 128 + the signal.
    int wait();

private:
    int pid_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    std::string pending_;  // read but not yet returned
};

}  // namespace tellura::testing
