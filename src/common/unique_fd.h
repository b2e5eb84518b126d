// Owning a POSIX file descriptor: closed with its owner, or earlier by close() where the result of
// closing matters (a write error can first surface there).
#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace tellura {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes `fd`; a negative value owns nothing.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Closes now and reports the outcome: 0, or the errno of the failed close (errno keeps it
    // too). The descriptor is released either way, as POSIX leaves it unusable after a failure.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    void reset() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    int fd_ = -1;
};

}  // namespace tellura
