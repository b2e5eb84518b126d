// Owning C handles with std::unique_ptr: `std::unique_ptr<BIO, FreeWith<BIO_free>>`.
#pragma once

namespace tellura {

// Calls `Free` on a non-null pointer.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

}  // namespace tellura
