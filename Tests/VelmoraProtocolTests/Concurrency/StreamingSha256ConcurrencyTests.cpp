// The SHA-256 method is fetched once and shared by every hasher of the process: threads that hash at
// once, the first of them racing to fetch it, each get the right digests. Run again under
// ThreadSanitizer.

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraProtocol/StreamingSha256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(StreamingSha256Concurrency, ThreadsShareTheMethodFromTheFirstUse) {
    constexpr int threads = 8;
    constexpr int rounds = 200;
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) {
                if ((i + t) % 2 == 0) {
                    if (hex(StreamingSha256::digest(asBytes("abc"))) != abc) ++wrong;
                } else {
                    StreamingSha256 hasher;
                    hasher.update(asBytes("a"));
                    hasher.update(asBytes("bc"));
                    if (hex(hasher.finish()) != abc) ++wrong;
                }
            }
        });
    }
    go = true;
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace velmora
