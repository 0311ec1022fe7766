// This process's memory as Linux tells it, for the benchmarks' peak-memory
// figures.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace nebu::bench {

// A "Vm...:" figure of /proc/self/status in bytes (0 where there is none).
inline std::uint64_t ProcessMemory(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size(), field) == 0) {
            std::istringstream value(line.substr(field.size() + 1));
            std::uint64_t kib = 0;
            value >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

// Starts VmHWM afresh from the present size.
inline void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace nebu::bench
