/*
 * Checks a single-producer style sample ring that lives entirely in one block of memory: format
 * writes the header, attach fills a handle that points into the block, and write and read then
 * move frames through it. Most tests go through Ring, which does those steps in that order, and
 * compare the calls' results with the raw bytes at fixed offsets, so the layout is pinned as well
 * as the behaviour. Positions, counters and flags sit in the block and not in the handle, which is
 * why a test can spoil them there and watch the calls respond.
 */
#include "VelmoraMicRing/vl_mic_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// SizeOfABlock holds this to the same answer as the direct call for every case, refusals included.
extern "C" size_t vl_mic_ring_test_size_from_c(uint32_t capacity, uint32_t channels);

namespace {

// Memory from aligned_alloc has to go back through free; the default deleter of unique_ptr would
// call delete.
struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};

// A 128-byte aligned block of `size` bytes (rounded up for aligned_alloc), filled with 0xAB so that
// untouched bytes show.
std::unique_ptr<unsigned char, FreeBlock> allocate(std::size_t size) {
    // Rounds up to a multiple of the alignment: 388 bytes become (388 + 127) / 128 = 4 units, so
    // 512 bytes. The block may therefore be longer than the size a test passes on.
    const auto rounded = (size + 127) / 128 * 128;
    auto* p = static_cast<unsigned char*>(std::aligned_alloc(128, rounded));
    std::memset(p, 0xAB, rounded);
    return std::unique_ptr<unsigned char, FreeBlock>(p);
}

std::uint32_t u32At(const unsigned char* block, std::size_t offset) {
    std::uint32_t v;
    // Copying the bytes reads the field without an aliasing cast; the value comes out in the
    // host's byte order, as the ring's own fields do.
    std::memcpy(&v, block + offset, 4);
    return v;
}

std::uint64_t u64At(const unsigned char* block, std::size_t offset) {
    std::uint64_t v;
    std::memcpy(&v, block + offset, 8);
    return v;
}

void setU64(unsigned char* block, std::size_t offset, std::uint64_t v) {
    std::memcpy(block + offset, &v, 8);
}
void setU32(unsigned char* block, std::size_t offset, std::uint32_t v) {
    std::memcpy(block + offset, &v, 4);
}

// A formatted block with one handle attached.
struct Ring {
    Ring(std::uint32_t capacity, std::uint32_t channels, std::uint32_t rate = 48'000)
        : size(vl_mic_ring_size(capacity, channels)), block(allocate(size)) {
        EXPECT_TRUE(vl_mic_ring_format(block.get(), size, capacity, channels, rate));
        EXPECT_TRUE(vl_mic_ring_attach(&handle, block.get(), size));
    }
    std::uint32_t write(const std::vector<float>& samples) {
        // The ring counts in frames, not samples: six floats in a stereo ring are 3 frames.
        return vl_mic_ring_write(&handle, samples.data(),
                                 static_cast<std::uint32_t>(samples.size() / handle.channels));
    }
    std::vector<float> read(std::uint32_t frames, std::uint32_t* got = nullptr) {
        // The buffer starts at -7, a value no test writes, so a slot that read neither filled nor
        // silenced shows up in the comparison.
        std::vector<float> out(frames * handle.channels, -7.0f);
        const auto n = vl_mic_ring_read(&handle, out.data(), frames);
        if (got) *got = n;
        return out;
    }
    // Must stay declared before block: members are initialised in declaration order, and allocate
    // needs the size.
    std::size_t size;
    std::unique_ptr<unsigned char, FreeBlock> block;
    vl_mic_ring handle{};
};

// Small whole numbers are exact in a float, so the tests can compare for equality: ramp(10, 5) is
// 10, 11, 12, 13, 14.
std::vector<float> ramp(float from, std::size_t count) {
    std::vector<float> v(count);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = from + static_cast<float>(i);
    return v;
}

} // namespace

TEST(MicRing, SizeOfABlock) {
    struct Case {
        std::uint32_t capacity, channels;
        std::size_t size;
    };
    // A valid size is 384 header bytes plus 4 per sample: 8192 mono frames give 384 + 32,768 =
    // 33,152. A refused pair gives 0; 131,072 is a power of two but lies above the largest
    // capacity accepted here, 65,536.
    const Case cases[] = {
        {8192, 1, 33'152}, {65'536, 2, 524'672}, {1, 1, 388},     {1, 2, 392}, {65'537, 1, 0},
        {0, 1, 0},         {1000, 1, 0},         {131'072, 1, 0}, {8, 3, 0},   {8, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl_mic_ring_size(c.capacity, c.channels), c.size) << c.capacity << "x" << c.channels;
        EXPECT_EQ(vl_mic_ring_test_size_from_c(c.capacity, c.channels), c.size);
    }
}

TEST(MicRing, FormatLaysOutTheHeader) {
    Ring ring(8, 2, 44'100);
    const auto* b = ring.block.get();
    EXPECT_EQ(std::memcmp(b, "VLMR", 4), 0);
    EXPECT_EQ(u32At(b, 4), 1u);
    EXPECT_EQ(u32At(b, 8), 8u);
    EXPECT_EQ(u32At(b, 12), 2u);
    EXPECT_EQ(u32At(b, 16), 44'100u);
    // The block was full of 0xAB, so zeros prove that format cleared the positions, the gaps
    // between fields and the sample area too.
    for (std::size_t i = 20; i < ring.size; ++i)
        ASSERT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(ring.handle.capacity, 8u);
    EXPECT_EQ(ring.handle.channels, 2u);
    EXPECT_EQ(ring.handle.sample_rate, 44'100u);
    EXPECT_EQ(ring.handle.samples, reinterpret_cast<float*>(ring.block.get() + 384));
}

TEST(MicRing, TheSidesPublishThroughTheHeaderFields) {
    Ring ring(8, 1);
    auto* b = ring.block.get();
    ring.write(ramp(1, 3));
    EXPECT_EQ(u64At(b, 128), 3u);
    ring.read(5);
    EXPECT_EQ(u64At(b, 256), 3u);
    // Five frames were asked for and three were queued: the read position stops at 3 and the 2
    // missing frames go to the underrun counter.
    EXPECT_EQ(u64At(b, 264), 2u);
    vl_mic_ring_set_reading(&ring.handle, true);
    EXPECT_EQ(u32At(b, 272), 1u);
    vl_mic_ring_set_io_frames(&ring.handle, 480);
    EXPECT_EQ(u32At(b, 276), 480u);
    EXPECT_EQ(vl_mic_ring_io_frames(&ring.handle), 480u);
    vl_mic_ring_set_reading(&ring.handle, false);
    EXPECT_EQ(u32At(b, 272), 0u);
    EXPECT_FALSE(vl_mic_ring_is_reading(&ring.handle));
}

TEST(MicRing, FormatRefusesBadParametersAndTouchesNothing) {
    const auto needed = vl_mic_ring_size(8, 1);
    // The 8 spare bytes keep the misaligned case, which starts 4 bytes in, inside the allocation,
    // and would show a write beyond the needed size.
    auto block = allocate(needed + 8);
    struct Case {
        const char* name;
        void* mem;
        std::size_t size;
        std::uint32_t capacity, channels;
    };
    const Case cases[] = {
        {"capacity not a power of two", block.get(), needed, 6, 1},
        {"capacity 0", block.get(), needed, 0, 1},
        {"three channels", block.get(), needed, 8, 3},
        {"one byte short", block.get(), needed - 1, 8, 1},
        {"null memory", nullptr, needed, 8, 1},
        {"misaligned memory", block.get() + 4, needed, 8, 1},
    };
    // The cases share one block, which works only because each refusal has to leave the fill as it
    // was; the ASSERT stops at the first byte that changed.
    for (const auto& c : cases) {
        EXPECT_FALSE(vl_mic_ring_format(c.mem, c.size, c.capacity, c.channels, 48'000)) << c.name;
        for (std::size_t i = 0; i < needed + 8; ++i)
            ASSERT_EQ(block.get()[i], 0xAB) << c.name << ": byte " << i;
    }
}

TEST(MicRing, AttachChecksTheBlock) {
    struct Case {
        const char* name;
        void (*spoil)(unsigned char*);
        std::ptrdiff_t sizeChange;
    };
    // The intact block is 384 + 16 * 4 = 448 bytes. Taking off 64 leaves exactly the header, and a
    // capacity of 32 would need 512. A capacity of 12 would need just 432 and fit, so that case
    // rests on the power-of-two rule alone.
    const Case cases[] = {
        {"intact", [](unsigned char*) {}, 0},
        {"magic differs", [](unsigned char* b) { b[3] = 'X'; }, 0},
        {"version 2", [](unsigned char* b) { setU32(b, 4, 2); }, 0},
        {"one byte too few", [](unsigned char*) {}, -1},
        {"only a header", [](unsigned char*) {}, -64},
        {"three channels", [](unsigned char* b) { setU32(b, 12, 3); }, 0},
        {"capacity not a power of two", [](unsigned char* b) { setU32(b, 8, 12); }, 0},
        {"capacity 0", [](unsigned char* b) { setU32(b, 8, 0); }, 0},
        {"capacity beyond the block", [](unsigned char* b) { setU32(b, 8, 32); }, 0},
    };
    for (const auto& c : cases) {
        const auto size = vl_mic_ring_size(16, 1);
        auto block = allocate(size);
        ASSERT_TRUE(vl_mic_ring_format(block.get(), size, 16, 1, 48'000));
        c.spoil(block.get());
        vl_mic_ring handle{};
        // A negative change is converted to unsigned and wraps in the sum, so 448 and -1 give 447.
        const bool ok =
            vl_mic_ring_attach(&handle, block.get(), static_cast<std::size_t>(size + c.sizeChange));
        EXPECT_EQ(ok, std::string(c.name) == "intact") << c.name;
        if (!ok) {
            // A refused attach leaves the handle unattached, the state in which the other calls do
            // nothing.
            EXPECT_EQ(handle.shared, nullptr) << c.name;
        }
    }
    vl_mic_ring handle{};
    EXPECT_FALSE(vl_mic_ring_attach(&handle, nullptr, 1024));
    EXPECT_FALSE(vl_mic_ring_attach(nullptr, allocate(1024).get(), 1024));
    auto small = allocate(100);
    // 100 bytes cannot hold the 384-byte header, so the size has to be judged before any later
    // field is read.
    EXPECT_FALSE(vl_mic_ring_attach(&handle, small.get(), 100));
}

TEST(MicRing, WritesOnlyIntoFreeSpace) {
    Ring ring(8, 1);
    EXPECT_EQ(ring.write(ramp(0, 10)), 8u);
    EXPECT_EQ(vl_mic_ring_fill(&ring.handle), 8u);
    std::uint32_t got = 0;
    EXPECT_EQ(ring.read(5, &got), ramp(0, 5));
    EXPECT_EQ(got, 5u);
    // Five frames were read, so five places are free although ten are offered. Frames 5, 6 and 7
    // are still queued and must not be overwritten.
    EXPECT_EQ(ring.write(ramp(100, 10)), 5u);
    EXPECT_EQ(ring.read(8), (std::vector<float>{5, 6, 7, 100, 101, 102, 103, 104}));
    EXPECT_EQ(vl_mic_ring_underrun_frames(&ring.handle), 0u);
}

TEST(MicRing, WrapsAroundTheEnd) {
    Ring ring(8, 1);
    ring.write(ramp(0, 6));
    ring.read(6);
    EXPECT_EQ(ring.write(ramp(10, 5)), 5u);
    const auto* area = ring.handle.samples;
    // Positions keep counting upwards and the slot is the position modulo the capacity: 6 to 10
    // land in slots 6, 7, 0, 1 and 2.
    EXPECT_EQ((std::vector<float>{area[6], area[7], area[0], area[1], area[2]}), ramp(10, 5));
    EXPECT_EQ(ring.read(5), ramp(10, 5));
}

TEST(MicRing, StereoFramesStayInterleaved) {
    Ring ring(4, 2);
    EXPECT_EQ(ring.write({1, -1, 2, -2, 3, -3}), 3u);
    ring.read(2);
    EXPECT_EQ(ring.write({4, -4, 5, -5, 6, -6}), 3u); // wraps: slots 3, 0, 1
    EXPECT_EQ(ring.read(4), (std::vector<float>{3, -3, 4, -4, 5, -5, 6, -6}));
}

TEST(MicRing, ShortReadIsFilledWithSilenceAndCounted) {
    Ring ring(1024, 1);
    ring.write(ramp(1, 100));
    std::uint32_t got = 0;
    const auto out = ring.read(480, &got);
    EXPECT_EQ(got, 100u);
    for (std::size_t i = 0; i < 480; ++i)
        ASSERT_EQ(out[i], i < 100 ? static_cast<float>(i + 1) : 0.0f) << i;
    // 480 asked for less 100 delivered is 380; the next read finds the ring empty and adds all of
    // its 20.
    EXPECT_EQ(vl_mic_ring_underrun_frames(&ring.handle), 380u);
    ring.read(20);
    EXPECT_EQ(vl_mic_ring_underrun_frames(&ring.handle), 400u);
}

TEST(MicRing, StartingToReadDiscardsWhatIsQueued) {
    Ring ring(64, 1);
    ring.write(ramp(0, 40));
    vl_mic_ring_set_reading(&ring.handle, true);
    EXPECT_TRUE(vl_mic_ring_is_reading(&ring.handle));
    EXPECT_EQ(vl_mic_ring_fill(&ring.handle), 0u);
    ring.write(ramp(50, 2));
    vl_mic_ring_set_reading(&ring.handle, false); // stopping keeps what is queued
    EXPECT_EQ(vl_mic_ring_fill(&ring.handle), 2u);
    EXPECT_EQ(ring.read(2), ramp(50, 2));
}

TEST(MicRing, InconsistentPositionsResynchronise) {
    struct Case {
        const char* name;
        std::uint64_t writePos, readPos;
    };
    // Neither pair can come from normal use of 16 frames: 100 - 10 is 90, and 10 - 12 wraps to a
    // huge number when unsigned.
    const Case cases[] = {
        {"read ahead of write", 10, 12},
        {"more queued than the capacity", 100, 10},
    };
    for (const auto& c : cases) {
        Ring ring(16, 1);
        setU64(ring.block.get(), 128, c.writePos);
        setU64(ring.block.get(), 256, c.readPos);
        EXPECT_EQ(vl_mic_ring_fill(&ring.handle), 0u) << c.name;
        // Fill and write are tried before the read because the read is what repairs the state.
        EXPECT_EQ(ring.write(ramp(1, 4)), 0u) << c.name; // the producer writes nothing
        std::uint32_t got = 7;
        EXPECT_EQ(ring.read(4, &got), std::vector<float>(4, 0.0f)) << c.name;
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(vl_mic_ring_underrun_frames(&ring.handle), 4u) << c.name;
        // The reader gives up what was queued and jumps to the write position; the write position
        // itself is left alone.
        EXPECT_EQ(u64At(ring.block.get(), 256), c.writePos) << c.name;
        // Back in step: writing and reading work again.
        EXPECT_EQ(ring.write(ramp(1, 4)), 4u) << c.name;
        EXPECT_EQ(ring.read(4), ramp(1, 4)) << c.name;
    }
}

TEST(MicRing, NullAndUnattachedHandlesDoNothing) {
    const vl_mic_ring unattached{};
    float samples[4] = {1, 2, 3, 4};
    for (const vl_mic_ring* h : {static_cast<const vl_mic_ring*>(nullptr), &unattached}) {
        EXPECT_EQ(vl_mic_ring_write(h, samples, 4), 0u);
        EXPECT_EQ(vl_mic_ring_read(h, samples, 4), 0u);
        // Unlike a short read, a read without a ring does not fill in silence, so the caller's
        // buffer keeps its old contents.
        EXPECT_EQ(samples[0], 1.0f);
        EXPECT_EQ(vl_mic_ring_fill(h), 0u);
        EXPECT_EQ(vl_mic_ring_underrun_frames(h), 0u);
        vl_mic_ring_set_reading(h, true);
        EXPECT_FALSE(vl_mic_ring_is_reading(h));
        vl_mic_ring_set_io_frames(h, 5);
        EXPECT_EQ(vl_mic_ring_io_frames(h), 0u);
    }
    Ring ring(8, 1);
    EXPECT_EQ(vl_mic_ring_write(&ring.handle, nullptr, 4), 0u);
    EXPECT_EQ(vl_mic_ring_read(&ring.handle, nullptr, 4), 0u);
    // The ring is empty and 4 frames were asked for, yet a read refused for its null buffer does
    // not count as an underrun.
    EXPECT_EQ(vl_mic_ring_underrun_frames(&ring.handle), 0u);
}
