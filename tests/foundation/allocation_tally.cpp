/*
 * Replaces the global operator new and delete so that a test can measure what a piece of code
 * requests. Each new goes through allocate, which adds the size to a per-thread counter while that
 * thread's flag is up. Opening a tally zeroes the counter and raises the flag, and closing it
 * lowers the flag, so a thread can have only one open at a time.
 */
#include "tests/foundation/allocation_tally.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_open = false;
thread_local std::size_t t_asked = 0;

void* allocate(std::size_t size)
{
    if (t_open)
        t_asked += size;
    // malloc(0) may return null, which would look like exhausted memory, so one byte is requested
    // instead.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

namespace tesselvoice::test {
AllocationTally::AllocationTally()
{
    t_asked = 0;
    t_open = true;
}
AllocationTally::~AllocationTally()
{
    t_open = false;
}
std::size_t AllocationTally::bytesAsked() const
{
    return t_asked;
}
} // namespace tesselvoice::test

// The replacements come as a set: whatever one of them allocates, another frees, all with malloc.
void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
