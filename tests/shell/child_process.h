// A program started by a test, with its own environment and its standard error kept in a file.
// The process is killed and reaped when the owner goes away.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tellura::testing {

class ChildProcess {
public:
    // Starts `argv[0]` with `environment` replacing the caller's (no other variables).
    // Throws when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& environment,
                 const std::string& stderr_path);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const { return pid_; }
    // Waits for the exit; its status, or nothing at the deadline (or if killed by a signal).
    std::optional<int> wait_exit(std::chrono::steady_clock::time_point deadline);

private:
    int pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    std::optional<int> status_;
};

}  // namespace tellura::testing
