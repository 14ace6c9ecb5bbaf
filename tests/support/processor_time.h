#pragma once

// The machine's processor time, all processors together, and how much of it the virtual machine's
// host took (steal time): a measurement of timing or CPU made while the host took a share of the
// machine is not a measurement of the program alone, so tests and benchmarks report that share.

#include <cstdint>
#include <fstream>
#include <string>

namespace tesselvoice::test {

struct ProcessorTime {
    std::uint64_t total = 0;
    std::uint64_t stolen = 0;

    /// Now; zero where the system does not say.
    static ProcessorTime now()
    {
        // The first line of /proc/stat: "cpu  user nice system idle iowait irq softirq steal ...",
        // in clock ticks (the guest times after steal are counted in user already).
        std::ifstream stat("/proc/stat");
        std::string label;
        std::uint64_t fields[8] = {};
        stat >> label;
        for (std::uint64_t& field : fields)
            stat >> field;
        if (!stat || label != "cpu")
            return {};
        ProcessorTime time;
        for (const std::uint64_t field : fields)
            time.total += field;
        time.stolen = fields[7];
        return time;
    }

    /// The share of all processors' time the host took from `before` to this, 0 to 1.
    [[nodiscard]] double stolenShareSince(const ProcessorTime& before) const
    {
        return total > before.total ? double(stolen - before.stolen) / double(total - before.total) : 0.0;
    }
};

} // namespace tesselvoice::test
