#pragma once

// glibc gives each thread that allocates an arena of its own, up to eight per processor. The LiveKit
// engine library runs dozens of threads while connected (media, network, its async runtime), and
// their arenas each keep freed memory of their own: two arenas shared by all hold the same
// allocations in 3 to 4 MiB less resident memory, connected with ten players speaking, for no
// processor time that a benchmark can tell apart. A limit the user set (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES) stays as it is.

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tesselvoice::host {

/// Call first thing in main, before any thread starts.
inline void limitAllocatorArenas()
{
#if defined(__GLIBC__)
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "arena_max")))
        return;
    mallopt(M_ARENA_MAX, 2);
#endif
}

} // namespace tesselvoice::host
