// Sequential read of one 1 GiB file from an in-memory volume, two ways in one run:
// - NFS: libnfs's nfs-cp copies it to a file on tmpfs from the NFS server on 127.0.0.1 (a fresh server
//   per pass: the tool mounts and never unmounts); the time includes starting the tool and mounting;
// - FUSE: the same source mounted through the FUSE volume, read front to back in 1 MiB calls.
// The NFS case is skipped when nfs-cp is not installed, the FUSE case where /dev/fuse cannot be used,
// each with the reason.

#include "Support/MemoryFileSource.h"
#include "VelmoraFUSE/FUSEVolume.h"
#include "VelmoraNFSTests/NFSRig.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

using namespace velmora;

namespace {

constexpr std::size_t fileSize = std::size_t{1} << 30;
constexpr std::size_t readSize = std::size_t{1} << 20;

std::shared_ptr<test::MemoryFileSource> volume() {
    static const auto source = [] {
        Bytes contents(fileSize);
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (std::size_t i = 0; i + 8 <= contents.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(contents.data() + i, &x, 8);
        }
        auto memory = std::make_shared<test::MemoryFileSource>();
        memory->addFile("", "big.bin", std::move(contents));
        return memory;
    }();
    return source;
}

void nfsCopyRead(benchmark::State& state) {
    if (::access("/usr/bin/nfs-cp", X_OK) != 0) {
        state.SkipWithError("nfs-cp is not installed (Debian package libnfs-utils)");
        return;
    }
    test::NFSRig rig(volume());
    // nfs-cp creates its target exclusively (not /dev/null): a file on tmpfs, removed between passes.
    const auto target =
        std::filesystem::path("/dev/shm") / ("velmora-nfs-bench-" + std::to_string(::getpid()));
    std::string failure;
    for (auto _ : state) {
        state.PauseTiming();
        const auto url = rig.freshURL("/big.bin");
        std::filesystem::remove(target);
        state.ResumeTiming();
        const auto result = test::runCommand("nfs-cp " + test::inQuotes(url) + " " + target.string(),
                                             std::chrono::seconds(300));
        if (result.status != 0 && failure.empty()) failure = "nfs-cp failed: " + result.output;
    }
    std::filesystem::remove(target);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}
BENCHMARK(nfsCopyRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void fuseRead(benchmark::State& state) {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("/dev/fuse cannot be opened here");
        return;
    }
    ::close(fd);
    const auto folder =
        std::filesystem::temp_directory_path() / ("velmora-nfs-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    test::ThreadPool pool(4);
    std::size_t read = 0;
    {
        FUSEVolume mounted(pool.executor(), volume(), "velmora");
        mounted.mount(folder);
        Bytes buffer(readSize);
        for (auto _ : state) {
            const int file = ::open((folder / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
            read = 0;
            for (;;) {
                const auto n = ::read(file, buffer.data(), buffer.size());
                if (n <= 0) break;
                read += static_cast<std::size_t>(n);
            }
            ::close(file);
        }
        mounted.unmount();
    }
    std::filesystem::remove(folder);
    if (read != fileSize) state.SkipWithError("short read through the mount");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}
BENCHMARK(fuseRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
