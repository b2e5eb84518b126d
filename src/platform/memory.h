// The process's heap: handing memory that the program has freed back to the system.
#pragma once

namespace tellura::platform {

// Returns freed heap memory to the operating system where the allocator keeps it cached, so
// that the resident size follows what the program really uses after a large teardown (a native
// stream frees tens of megabytes across many threads' heaps). Any thread; may take a few ms.
void release_free_memory() noexcept;

}  // namespace tellura::platform
