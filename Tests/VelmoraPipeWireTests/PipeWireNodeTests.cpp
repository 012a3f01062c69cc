// The virtual microphone where no PipeWire daemon is needed: the node's refused arguments, what its
// realtime callback does with a buffer (a hand-made spa_buffer over the real ring), that it neither
// allocates nor locks, that the ring's memory lives as long as a writer holds it, and creation
// failing as on a computer without PipeWire.

#include "MemoryHost.h"
#include "Support/AllocationCounter.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCAPI/velmora.h"
#include "VelmoraPipeWire/PipeWireMicrophone.h"
#include "VelmoraPipeWireSource/velmora_pw_mic.h"

#include <gtest/gtest.h>
#include <spa/buffer/buffer.h>

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Every allocation and mutex lock the statically linked code makes (the node's C code included) on a
// thread that counts, through the linker's --wrap of the C library's entry points.
namespace {
// volatile: the compiler may not move a plain store across a call it knows to be malloc.
thread_local volatile bool counting = false;
std::atomic<int> cAllocations{0};
std::atomic<int> locks{0};
void countAllocation() {
    if (counting) ++cAllocations;
}
} // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void** p, size_t alignment, size_t size);
int __real_pthread_mutex_lock(pthread_mutex_t* m);
int __real_pthread_mutex_trylock(pthread_mutex_t* m);

void* __wrap_malloc(size_t size) {
    countAllocation();
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    countAllocation();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, size_t size) {
    countAllocation();
    return __real_realloc(p, size);
}
void* __wrap_aligned_alloc(size_t alignment, size_t size) {
    countAllocation();
    return __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void** p, size_t alignment, size_t size) {
    countAllocation();
    return __real_posix_memalign(p, alignment, size);
}
int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
    if (counting) ++locks;
    return __real_pthread_mutex_lock(m);
}
int __wrap_pthread_mutex_trylock(pthread_mutex_t* m) {
    if (counting) ++locks;
    return __real_pthread_mutex_trylock(m);
}
}

namespace velmora {
namespace {

/// A PipeWire buffer with one data block of `bytes` mapped bytes (filled with a marker value), as
/// the stream hands one to the process callback.
struct Buffer {
    explicit Buffer(std::uint32_t bytes, bool mapped = true) : memory(bytes / sizeof(float), 7.0f) {
        data.data = mapped ? memory.data() : nullptr;
        data.maxsize = bytes;
        data.chunk = &chunk;
        buffer.n_datas = 1;
        buffer.datas = &data;
        chunk.size = 99;
    }
    Buffer(const Buffer&) = delete;

    std::vector<float> memory;
    spa_chunk chunk{};
    spa_data data{};
    spa_buffer buffer{};
};

struct Ring {
    explicit Ring(std::uint32_t channels = 1) : block(*MicRingBlock::make(8192, channels, 48'000)) {}
    void write(std::uint32_t frames, float value) {
        std::vector<float> samples(frames * block.reader.channels, value);
        ASSERT_EQ(block.writer->write(samples), static_cast<int>(frames));
    }
    std::uint32_t fill(Buffer& b, std::uint64_t requested = 0) {
        return velmora_pw_mic_fill(&block.reader, &ringReading, &b.buffer, requested);
    }

    MicRingBlock block;
    int ringReading = 0;
};

TEST(PipeWireNode, RefusedArgumentsNeverReachPipeWire) {
    Ring ring;
    struct Case {
        const char* name;
        std::uint32_t channels;
        std::uint32_t quantum;
        bool noRing;
    };
    for (const auto& c : {Case{"no channel", 0, 480, false}, Case{"three channels", 3, 480, false},
                          Case{"no quantum", 1, 0, false}, Case{"no ring", 1, 480, true}}) {
        vl_mic_ring handle = ring.block.reader;
        handle.channels = c.channels;
        EXPECT_EQ(velmora_pw_mic_new("velmora_microphone", "Velmora Microphone", c.noRing ? nullptr : &handle,
                                     c.quantum, nullptr, nullptr),
                  nullptr)
            << c.name;
    }
    velmora_pw_mic_free(nullptr);
}

// The requested count wins when it is smaller than the block; otherwise the block's room does. The
// chunk describes exactly what was filled, and the reader's period is published.
TEST(PipeWireNode, FillsWhatTheBufferAsksFor) {
    struct Case {
        std::uint32_t channels;
        std::uint32_t roomFrames;
        std::uint64_t requested;
        std::uint32_t filled;
    };
    for (const auto& c : {Case{1, 1024, 256, 256}, Case{1, 1024, 0, 1024}, Case{1, 1024, 4096, 1024},
                          Case{2, 1024, 256, 256}, Case{2, 480, 0, 480}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, room " + std::to_string(c.roomFrames) +
                     ", requested " + std::to_string(c.requested));
        Ring ring(c.channels);
        ring.ringReading = 1; // already reading: what is queued is played
        vl_mic_ring_set_reading(&ring.block.reader, true);
        ring.write(2000, 0.25f);
        Buffer b(c.roomFrames * c.channels * 4);
        EXPECT_EQ(ring.fill(b, c.requested), c.filled);
        EXPECT_EQ(b.chunk.offset, 0u);
        EXPECT_EQ(b.chunk.stride, static_cast<std::int32_t>(c.channels * 4));
        EXPECT_EQ(b.chunk.size, c.filled * c.channels * 4);
        EXPECT_EQ(b.memory[0], 0.25f);
        EXPECT_EQ(b.memory[c.filled * c.channels - 1], 0.25f);
        if (c.filled < c.roomFrames) {
            EXPECT_EQ(b.memory[c.filled * c.channels], 7.0f); // beyond: untouched
        }
        EXPECT_EQ(vl_mic_ring_io_frames(&ring.block.reader), c.filled);
        EXPECT_EQ(ring.block.writer->queuedFrames(), static_cast<int>(2000 - c.filled));
    }
}

TEST(PipeWireNode, AnEmptyRingGivesSilenceCountedAsUnderrun) {
    Ring ring;
    Buffer b(1024 * 4);
    EXPECT_EQ(ring.fill(b), 1024u);
    EXPECT_EQ(std::count(b.memory.begin(), b.memory.end(), 0.0f), 1024);
    EXPECT_EQ(ring.block.writer->underrunFrames(), 1024u);
    EXPECT_EQ(ring.fill(b, 256), 256u);
    EXPECT_EQ(ring.block.writer->underrunFrames(), 1280u);
}

// Audio queued while nobody listened is skipped by the first buffer after a link, and again after
// the last link went and a new one came.
TEST(PipeWireNode, TheFirstBufferAfterALinkSkipsWhatWasQueued) {
    Ring ring;
    ring.write(1000, 0.5f); // before anyone reads
    Buffer b(480 * 4);
    EXPECT_EQ(ring.fill(b), 480u);
    EXPECT_EQ(ring.ringReading, 1);
    EXPECT_TRUE(ring.block.writer->isReading());
    EXPECT_EQ(std::count(b.memory.begin(), b.memory.end(), 0.0f), 480);

    ring.write(480, 0.5f);
    ring.fill(b);
    EXPECT_EQ(std::count(b.memory.begin(), b.memory.end(), 0.5f), 480);

    // The last link goes (as the registry callback does it), audio queues up, a new link comes.
    ring.ringReading = 0;
    vl_mic_ring_set_reading(&ring.block.reader, false);
    ring.write(960, 0.5f);
    ring.fill(b);
    EXPECT_EQ(std::count(b.memory.begin(), b.memory.end(), 0.0f), 480);
    EXPECT_EQ(ring.block.writer->queuedFrames(), 0);
}

TEST(PipeWireNode, ABufferWithoutMappedMemoryIsLeftAsItIs) {
    Ring ring;
    ring.write(480, 0.5f);
    Buffer b(480 * 4, false);
    EXPECT_EQ(ring.fill(b), 0u);
    EXPECT_EQ(b.chunk.size, 99u);
    EXPECT_EQ(ring.ringReading, 0);
    EXPECT_FALSE(ring.block.writer->isReading());
    EXPECT_EQ(ring.block.writer->queuedFrames(), 480);
}

// The realtime callback's work allocates nothing and takes no lock, whether it announces the reader,
// copies queued audio or makes up silence.
TEST(PipeWireNode, TheRealtimeFillNeitherAllocatesNorLocks) {
    Ring ring;
    Buffer b(1024 * 4);
    ring.write(600, 0.5f);
    const auto newBefore = test::allocationCount.load();
    counting = true;
    ring.fill(b); // announces the reader, skips the queued audio
    vl_mic_ring_write(&ring.block.reader, b.memory.data(), 300);
    ring.fill(b, 256); // queued audio
    ring.fill(b);      // partly silence
    ring.fill(b);      // all silence
    counting = false;
    EXPECT_EQ(test::allocationCount.load() - newBefore, 0u);
    EXPECT_EQ(cAllocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
    EXPECT_GT(ring.block.writer->underrunFrames(), 0u);

    // The counters do see what they are meant to.
    counting = true;
    void* volatile probe = malloc(16); // volatile: the pair must not be optimised away
    free(probe);
    counting = false;
    EXPECT_EQ(cAllocations.exchange(0), 1);
}

// The pipeline may still hold the ring's writer when the microphone lets go of the ring (it stops
// asynchronously): the memory stays until the last holder is gone.
TEST(PipeWireNode, TheRingOutlivesItsOwnerWhileAWriterHoldsIt) {
    auto block = MicRingBlock::make(8192, 1, 48'000);
    ASSERT_TRUE(block);
    std::weak_ptr<void> memory = block->memory;
    auto writer = block->writer;
    block.reset();
    ASSERT_FALSE(memory.expired());
    std::vector<float> samples(480, 0.5f);
    EXPECT_EQ(writer->write(samples), 480);
    EXPECT_EQ(writer->queuedFrames(), 480);
    writer.reset();
    EXPECT_TRUE(memory.expired());

    EXPECT_FALSE(MicRingBlock::make(1000, 1, 48'000)); // not a power of two
    EXPECT_FALSE(MicRingBlock::make(8192, 3, 48'000));
}

// A runtime folder with no PipeWire socket: the microphone cannot be made, and the C interface
// answers -2 with "no_pipewire".
class WithoutPipeWire : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-nopw.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        unsetenv("PIPEWIRE_REMOTE");
        unsetenv("PIPEWIRE_RUNTIME_DIR");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

TEST_F(WithoutPipeWire, NoMicrophoneIsMade) {
    EXPECT_EQ(PipeWireMicrophone::create("velmora_microphone", "Velmora Microphone"), nullptr);
}

TEST_F(WithoutPipeWire, TheCInterfaceSaysNoPipeWire) {
    testing::MemoryHost host;
    auto* handle = velmora_client_create("computer", nullptr, &host.record());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(velmora_mic_enable(handle), -2);
    std::vector<std::string> texts;
    for (const auto& [kind, text] : host.events())
        if (kind == VELMORA_EVENT_MICROPHONE) texts.push_back(text);
    EXPECT_EQ(texts, std::vector<std::string>{"no_pipewire"});
    velmora_client_destroy(handle);
}

} // namespace
} // namespace velmora
