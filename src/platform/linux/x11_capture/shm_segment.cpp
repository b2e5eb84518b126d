/*
 * Owns a shared-memory segment through two separate resources, the system-wide id and this
 * process's mapping. The id can be dropped early while the mapping stays usable; release() gives
 * up whatever is still held, and moves empty their source so that each resource is freed once.
 */
#include "platform/linux/x11_capture/shm_segment.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace tellura::platform::x11 {

Result<ShmSegment, std::string> ShmSegment::create(std::size_t bytes) {
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return fail(std::string("shmget: ") + std::strerror(errno));
    void* data = ::shmat(id, nullptr, 0);
    if (data == reinterpret_cast<void*>(-1)) {
        // Saved first, since the shmctl below may overwrite errno.
        const int saved = errno;
        ::shmctl(id, IPC_RMID, nullptr);
        return fail(std::string("shmat: ") + std::strerror(saved));
    }
    return ShmSegment(id, static_cast<std::uint8_t*>(data), bytes);
}

ShmSegment::ShmSegment(ShmSegment&& other) noexcept
    : id_(std::exchange(other.id_, -1)), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ShmSegment& ShmSegment::operator=(ShmSegment&& other) noexcept {
    if (this != &other) {
        // The segment held so far goes first, or its id and mapping would leak.
        release();
        id_ = std::exchange(other.id_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ShmSegment::~ShmSegment() { release(); }

void ShmSegment::remove_id() noexcept {
    if (id_ >= 0) {
        ::shmctl(id_, IPC_RMID, nullptr);
        // A second call, such as the one from release(), then does nothing.
        id_ = -1;
    }
}

void ShmSegment::release() noexcept {
    remove_id();
    if (data_ != nullptr) ::shmdt(data_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace tellura::platform::x11
