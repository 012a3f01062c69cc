#include "VelmoraTransport/SharedSha256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace velmora {
namespace {

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 509);
    return out;
}

// A producer appending parts of odd sizes and hashing some of them itself whenever the helper is not
// at work, while a helper thread hashes beside it: each transfer's digest is that of its bytes in
// their order, and each digest is handed out once.
TEST(SharedSha256Stress, BothSidesHashInOrderAndTheDigestIsHandedOutOnce) {
    for (int round = 0; round < 20; ++round) {
        const auto all = std::make_shared<const Bytes>(
            pattern(3'000'000 + 7'919 * round, static_cast<std::uint8_t>(round)));
        SharedSha256 digest;
        std::atomic<bool> appended{false};
        std::atomic<int> handedOut{0};
        Bytes helperDigest;
        std::thread helper([&] {
            for (;;) {
                const bool last = appended.load();
                while (digest.hashPiece(true) == SharedSha256::Step::hashed) {
                }
                if (last) break;
                std::this_thread::yield();
            }
            if (auto d = digest.digest(true)) {
                helperDigest = *d;
                handedOut.fetch_add(1);
            }
        });
        Bytes producerDigest;
        std::size_t at = 0;
        for (std::size_t part = 1; at < all->size(); ++part) {
            const auto length = std::min(all->size() - at, 1'000 + part * 37'337 % 400'000);
            digest.append(ByteView(*all).subspan(at, length), all);
            at += length;
            if (part % 3 == 0) digest.hashPiece(false);
        }
        appended.store(true);
        while (digest.hashPiece(false) == SharedSha256::Step::hashed) {
        }
        if (auto d = digest.digest(false)) {
            producerDigest = *d;
            handedOut.fetch_add(1);
        }
        helper.join();
        EXPECT_EQ(handedOut.load(), 1) << round;
        const auto& got = producerDigest.empty() ? helperDigest : producerDigest;
        EXPECT_EQ(got, StreamingSha256::digest(*all)) << round;
        EXPECT_EQ(digest.queued(), 0u);
    }
}

} // namespace
} // namespace velmora
