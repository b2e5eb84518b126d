// Starts a private Xvfb server for one test fixture and stops it on destruction. Readiness is
// learnt from Xvfb's -displayfd pipe, so no test sleeps waiting for it. The server takes a free
// display from :100 up, away from the low numbers stray X clients default to.
#pragma once

#include <string>
#include <vector>

namespace tellura::testing {

class Xvfb {
public:
    // Screen size in pixels, 24-bit depth; `extra_args` go last on Xvfb's command line (e.g.
    // "-extension", "MIT-SHM"). Throws std::runtime_error when Xvfb cannot start.
    Xvfb(int width, int height, const std::vector<std::string>& extra_args = {});
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    // The display name, for example ":417".
    const std::string& display() const { return display_; }

    // The server's process id, for tests that stop or continue it.
    int pid() const { return pid_; }

    // Runs a shell command with DISPLAY set to this server; returns its exit status.
    int run(const std::string& command) const;

private:
    int pid_ = -1;
    std::string display_;
};

}  // namespace tellura::testing
