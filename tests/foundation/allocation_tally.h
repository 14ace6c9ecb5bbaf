#pragma once

// Counts the bytes asked of the global operator new on this thread while a tally is open. The
// program that uses it links allocation_tally.cpp, which replaces the global operator new.

#include <cstddef>

namespace tesselvoice::test {

class AllocationTally {
public:
    AllocationTally();
    ~AllocationTally();
    AllocationTally(const AllocationTally&) = delete;
    AllocationTally& operator=(const AllocationTally&) = delete;

    /// Bytes asked for since the tally opened, whether or not they were given back since.
    [[nodiscard]] std::size_t bytesAsked() const;
};

} // namespace tesselvoice::test
