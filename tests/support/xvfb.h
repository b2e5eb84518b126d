// Starts a private Xvfb server for one test fixture and stops it on destruction. Readiness is
// learnt from Xvfb's -displayfd pipe, so no test sleeps waiting for it.
#pragma once

#include <string>

namespace tellura::testing {

class Xvfb {
public:
    // Screen size in pixels, 24-bit depth. Throws std::runtime_error when Xvfb cannot start.
    Xvfb(int width, int height);
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    // The display name, for example ":17".
    const std::string& display() const { return display_; }

    // Runs a shell command with DISPLAY set to this server; returns its exit status.
    int run(const std::string& command) const;

private:
    int pid_ = -1;
    std::string display_;
};

}  // namespace tellura::testing
