// A System V shared-memory segment attached to this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace tellura::platform::x11 {

class ShmSegment {
public:
    // A new private segment of `bytes`, attached read-write. The error says which step failed.
    static Result<ShmSegment, std::string> create(std::size_t bytes);

    ShmSegment(ShmSegment&& other) noexcept;
    ShmSegment& operator=(ShmSegment&& other) noexcept;
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;
    ~ShmSegment();

    int id() const { return id_; }
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Marks the segment for removal: it disappears when its last user detaches, even if this
    // process dies. Call once every other user (the X server) has attached it.
    void remove_id() noexcept;

private:
    ShmSegment(int id, std::uint8_t* data, std::size_t size) : id_(id), data_(data), size_(size) {}
    void release() noexcept;

    int id_ = -1;  // -1 once removed
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tellura::platform::x11
