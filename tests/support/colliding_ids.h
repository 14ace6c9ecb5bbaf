#pragma once

// Player ids made to collide in a table that hashes with plain FNV-1a (64-bit, no seed): each id
// is 16 blocks of 10 characters, every block one of a pair that takes FNV-1a's state to the same
// value modulo 2^46 from the state the blocks before it leave. All 2^16 ids thus share the low
// 46 bits of that hash, enough to land in one slot of a table of up to 2^17 slots indexed by the
// hash folded as `h ^ (h >> 29)`; without a secret seed, such a table probes linearly through
// every id before it. Found by a birthday search over random blocks (a Joux multicollision).

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace tesselvoice::test {

inline constexpr std::array<std::pair<const char*, const char*>, 16> kFnvCollidingBlocks = {{
    {"qMAx1eG3ON", "9Gr6KpETGM"},
    {"Dgj6HAfAOf", "sabQIVJzFJ"},
    {"xPYJPRbIwQ", "2XcJwL6Dcc"},
    {"lYcRN3hy1q", "n0poK7DB2C"},
    {"S71oqc1uTt", "ArSbyz3AJ9"},
    {"Pq6rjFNTFT", "oGFI4e8jaD"},
    {"V7YmMQSm15", "wFcHwVRzWK"},
    {"BaGsCslMDh", "wBe91u0d3l"},
    {"Xm3skAGoR9", "86qm4NMKGm"},
    {"0i9Ao2shmd", "uczJPYQzvL"},
    {"15Y2fd63gY", "5uYb9z5sXZ"},
    {"QZqGwEBphh", "3woYjLyZLv"},
    {"cD33sxv9wA", "kLG6kI1n59"},
    {"GOYO1yU4Cb", "E5v1IXHDAq"},
    {"GuQrxLC2cB", "OMI2LWnRMp"},
    {"tZr1yLaDZ7", "2Zm5J0jr7U"},
}};

/// The first `count` (at most 2^16) ids made of those blocks, in counting order.
inline std::vector<std::string> fnvCollidingIds(int count)
{
    std::vector<std::string> ids;
    ids.reserve(static_cast<size_t>(count));
    for (int n = 0; n < count && n < (1 << kFnvCollidingBlocks.size()); ++n) {
        std::string id;
        for (size_t block = 0; block < kFnvCollidingBlocks.size(); ++block)
            id += (n >> block) & 1 ? kFnvCollidingBlocks[block].second : kFnvCollidingBlocks[block].first;
        ids.push_back(std::move(id));
    }
    return ids;
}

} // namespace tesselvoice::test
