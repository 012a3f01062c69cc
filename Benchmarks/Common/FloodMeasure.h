#pragma once

// What the flood benchmarks share: the process's resident size as the kernel counts it (peak and
// current), and the --name=value arguments that set a flood's size.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

/// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when it is missing.
inline double statusKB(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stod(line.substr(field.size()));
    return 0;
}

/// Makes VmHWM the current resident size (writing "5" to clear_refs), and gives that size in bytes.
inline double resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKB("VmRSS:") * 1024;
}

/// The peak resident size since the last `resetPeak`, in bytes.
inline double peakBytes() {
    return statusKB("VmHWM:") * 1024;
}

/// Takes the --name=value arguments whose name is a key of `sizes` into it, and gives back the rest
/// (the program's name first) for the benchmark library.
inline std::vector<char*> takeSizes(int argc, char** argv, std::map<std::string, long>& sizes) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto equals = argument.find('=');
        if (argument.starts_with("--") && equals != std::string::npos &&
            sizes.contains(argument.substr(2, equals - 2))) {
            sizes[argument.substr(2, equals - 2)] = std::stol(argument.substr(equals + 1));
        } else {
            rest.push_back(argv[i]);
        }
    }
    return rest;
}

/// `takeSizes`, then runs the registered benchmarks with the rest of the arguments.
inline int runWithSizes(int argc, char** argv, std::map<std::string, long>& sizes) {
    std::vector<char*> rest = takeSizes(argc, argv, sizes);
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace velmora::bench
