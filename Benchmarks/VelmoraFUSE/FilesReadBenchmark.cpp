// Sequential reads of one 1 GiB file in 1 MiB calls, three ways in one run:
// - tmpfs: the same bytes from a file in /dev/shm (the kernel's page cache, no FUSE);
// - FUSE: through a real mount of the FUSE volume over an in-memory source (each pass opens the
//   file afresh, and the volume does not keep the page cache across opens, so every byte goes
//   through the kernel's FUSE round trip and the volume's request tasks); once with the kernel's
//   read-ahead window for the mount as an unprivileged mount gets it, and once with the window
//   raised to 1 MiB through the mount's backing-device setting in /sys (root only, as an
//   administrator could set it; skipped otherwise), which shows what the window costs;
// - files client: from the simulated phone over TLS on 127.0.0.1, through the chunked reader
//   (1 MiB chunks, read-ahead of up to 8) and the files bulk channel, as the phone volume reads;
//   beside it bare SHA-256 on one core, the files client's bound.
// The FUSE case is skipped, with the reason, where /dev/fuse cannot be used.

#include "FeatureFiles/ChunkedReader.h"
#include "FeatureFiles/FilesClient.h"
#include "Support/MemoryFileSource.h"
#include "Support/PhoneFilesLink.h"
#include "Support/SimulatedPhoneFiles.h"
#include "VelmoraCore/DeviceClock.h"
#include "VelmoraCore/RandomSource.h"
#include "VelmoraFUSE/FUSEVolume.h"
#include "VelmoraProtocol/StreamingSha256.h"

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace velmora;

namespace {

constexpr std::size_t fileSize = std::size_t{1} << 30;
constexpr std::size_t readSize = std::size_t{1} << 20;

Bytes pattern(std::size_t size) {
    Bytes out(size);
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    return out;
}

/// Reads the file at `path` front to back in 1 MiB calls; the bytes read.
std::size_t readThrough(const std::filesystem::path& path, Bytes& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::size_t total = 0;
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

/// Sets the read-ahead window of the file system mounted on `folder`, in KiB, through its
/// backing-device entry in /sys; whether the value took.
bool setReadAhead(const std::filesystem::path& folder, int kib) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return false;
    const auto entry = "/sys/class/bdi/" + std::to_string(major(info.st_dev)) + ":" +
                       std::to_string(minor(info.st_dev)) + "/read_ahead_kb";
    const int fd = ::open(entry.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto text = std::to_string(kib);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

struct Pool {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    explicit Pool(int count) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this] { context.run(); });
    }
    ~Pool() {
        work.reset();
        context.stop();
        for (auto& thread : threads)
            thread.join();
    }
    template <class Body>
    auto run(Body body) {
        using Result = typename detail::AwaitableValue<std::invoke_result_t<Body>>::type;
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        auto task = Task::spawn(context.get_executor(), [body, promise]() mutable -> Awaitable<void> {
            try {
                promise->set_value(co_await body());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        auto value = future.get();
        return value;
    }
};

void tmpfsRead(benchmark::State& state) {
    const auto path = std::filesystem::path("/dev/shm") / ("velmora-bench-" + std::to_string(::getpid()));
    {
        const auto contents = pattern(fileSize);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 ||
            ::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
            state.SkipWithError("cannot write the tmpfs file");
            return;
        }
        ::close(fd);
    }
    Bytes buffer(readSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(readThrough(path, buffer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
    std::filesystem::remove(path);
}
BENCHMARK(tmpfsRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void fuseRead(benchmark::State& state) {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("/dev/fuse cannot be opened here");
        return;
    }
    ::close(fd);
    auto folder =
        std::filesystem::temp_directory_path() / ("velmora-bench-mnt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Pool pool(static_cast<int>(state.range(0)));
    auto source = std::make_shared<test::MemoryFileSource>();
    source->addFile("", "big.bin", pattern(fileSize));
    {
        FUSEVolume volume(pool.context.get_executor(), source, "velmora");
        volume.mount(folder);
        const auto readAheadKiB = static_cast<int>(state.range(1));
        if (readAheadKiB > 0 && !setReadAhead(folder, readAheadKiB)) {
            state.SkipWithError("the mount's read-ahead can only be raised by root");
            volume.unmount();
            std::filesystem::remove(folder);
            return;
        }
        Bytes buffer(readSize);
        std::size_t read = 0;
        for (auto _ : state)
            read = readThrough(folder / "big.bin", buffer);
        if (read != fileSize) state.SkipWithError("short read through the mount");
        state.counters["requests_per_pass"] =
            static_cast<double>(source->reads()) / static_cast<double>(state.iterations());
        volume.unmount();
    }
    std::filesystem::remove(folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}
// Arguments: executor threads, read-ahead window in KiB (0: the kernel's own for the mount).
BENCHMARK(fuseRead)
    ->ArgNames({"threads", "readahead_kb"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({1, 1024})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void filesClientRead(benchmark::State& state) {
    Pool pool(static_cast<int>(state.range(0)));
    SystemRandom random;
    const auto identity = DeviceIdentity::generate("Bench Desk", SystemClock().wallMillis(), random);
    test::SimulatedPhoneServer server;
    test::SimulatedPhoneFiles files(server);
    auto ack = server.helloAck();
    ack.set_bulk_port(files.bulkPort());
    server.setHelloAck(ack);
    const auto root = files.addRoot("Internal storage");
    const auto file = files.addFile(root, "big.bin", pattern(fileSize));
    auto link = pool.run(
        [&]() { return test::PhoneFilesLink::connect(pool.context.get_executor(), identity, server); });
    auto client = FilesClient::make(link.transport, {});
    std::size_t read = 0;
    for (auto _ : state) {
        // A fresh reader per pass: nothing is served from an earlier pass's cache.
        auto reader =
            ChunkedReader::make(pool.context.get_executor(), readSize, 32, 8,
                                [client](std::string node, std::uint64_t offset, std::uint64_t length) {
                                    return client->read(std::move(node), offset, length);
                                });
        read = pool.run([&]() -> Awaitable<std::size_t> {
            std::size_t total = 0;
            for (std::size_t at = 0; at < fileSize; at += readSize) {
                auto bytes = co_await reader->read(file, fileSize, at, readSize);
                total += bytes.size();
            }
            co_await reader->close();
            co_return total;
        });
    }
    if (read != fileSize) state.SkipWithError("short read through the files client");
    pool.run([rpc = link.rpc]() -> Awaitable<int> {
        co_await rpc->close(CloseReason::local);
        co_return 0;
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}
// The files client's bound: one SHA-256 pass over the bytes on one core, which the computer's side of
// every read makes.
void bareSha256(benchmark::State& state) {
    const auto data = pattern(std::size_t{256} << 20);
    for (auto _ : state) {
        auto digest = StreamingSha256::digest(data);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(bareSha256)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

BENCHMARK(filesClientRead)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
