// The shared camera frame buffer with a writer and readers on threads of one process, and readers
// racing for the reader table: run under ThreadSanitizer, which sees every access of the pixels and
// the header.
//
// What the picture test checks is the concurrent protocol as it runs: every picture a reader accepts
// is whole and carries its own geometry and time, and ThreadSanitizer finds no unordered access
// between the writer's and the readers' loads and stores. Whether the writer laps a reader in the
// middle of its copy (a torn read) is up to the scheduler: with three slots it takes three writes
// during one copy, so a run may meet none. That path, the slot rewritten while a reader copies it,
// is exercised deterministically in FrameBufferTests (ReaderDiscardsAPictureRewrittenDuringItsCopy).
#include "CVelmoraCamera/CVelmoraCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kFrameBytes = 1920 * 1080 * 2;

// The mapping as one 8-byte aligned block of the heap: threads share it as processes share a file.
struct Buffer {
    Buffer() : words((vc_mapping_bytes() + 7) / 8) {}
    void* base() { return words.data(); }
    std::vector<uint64_t> words;
};

uint8_t fillOf(int64_t seq) {
    return uint8_t(seq * 37 + 11);
}
// Large pictures, so that a writer lapping a reader lands inside the bytes the reader checks.
int widthOf(int64_t seq) {
    return seq % 2 == 1 ? 1920 : 1280;
}
int heightOf(int64_t seq) {
    return seq % 2 == 1 ? 1080 : 720;
}

TEST(FrameBufferThreads, ReadersRacingAWriterAcceptOnlyWholePictures) {
    constexpr int64_t kPictures = 60;
    Buffer buffer;
    ASSERT_EQ(vc_attach(buffer.base(), vc_mapping_bytes()), 0);

    std::atomic<int> torn{0};
    auto reader = [&](std::string* failure) {
        std::vector<uint8_t> out(kFrameBytes);
        int64_t last = 0;
        int w = 0, h = 0;
        uint64_t t = 0;
        while (last != kPictures) {
            const int got = vc_read(buffer.base(), out.data(), &last, &t, &w, &h);
            if (got == -1) {
                torn.fetch_add(1);
            }
            if (got != 1) {
                std::this_thread::yield();
                continue;
            }
            if (w != widthOf(last) || h != heightOf(last) || t != uint64_t(last)) {
                *failure = "geometry or time of another picture at " + std::to_string(last);
                return;
            }
            for (size_t k = 0; k < size_t(w) * size_t(h) * 2; ++k) {
                if (out[k] != fillOf(last)) {
                    *failure = "torn picture at " + std::to_string(last);
                    return;
                }
            }
        }
    };
    std::string failures[2];
    std::thread readers[] = {std::thread(reader, &failures[0]), std::thread(reader, &failures[1])};
    std::vector<uint8_t> frame(kFrameBytes);
    for (int64_t seq = 1; seq <= kPictures; ++seq) {
        std::memset(frame.data(), fillOf(seq), size_t(widthOf(seq)) * size_t(heightOf(seq)) * 2);
        vc_write(buffer.base(), frame.data(), widthOf(seq), heightOf(seq), uint64_t(seq));
    }
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    // How often the scheduler made the writer lap a reader in this run (often none; see above).
    std::printf("%d torn reads rejected\n", torn.load());
}

TEST(FrameBufferThreads, RacingJoinsTakeEachEntryOnce) {
    Buffer buffer;
    ASSERT_EQ(vc_attach(buffer.base(), vc_mapping_bytes()), 0);
    constexpr int kJoiners = 24;
    std::vector<int> index(kJoiners, -2);
    std::vector<std::thread> joiners;
    for (int k = 0; k < kJoiners; ++k) {
        joiners.emplace_back(
            [&, k] { index[size_t(k)] = vc_reader_join(buffer.base(), uint32_t(100 + k), 1000); });
    }
    for (auto& j : joiners) {
        j.join();
    }
    std::set<int> taken;
    int refused = 0;
    for (int i : index) {
        if (i == -1) {
            ++refused;
        } else {
            EXPECT_TRUE(taken.insert(i).second) << "entry " << i << " taken twice";
        }
    }
    EXPECT_EQ(taken.size(), 16u);
    EXPECT_EQ(refused, kJoiners - 16);
    EXPECT_EQ(vc_readers(buffer.base(), 1000), 16);
}

} // namespace
