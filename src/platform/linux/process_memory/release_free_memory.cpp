#include <malloc.h>

#include "platform/memory.h"

namespace tellura::platform {

// glibc keeps freed chunks in per-thread arenas and only trims the top of the main heap by
// itself; malloc_trim releases the free pages of every arena.
void release_free_memory() noexcept { malloc_trim(0); }

}  // namespace tellura::platform
