/*
 * Moves float audio frames from one writing thread to one reading thread through a block of memory
 * that describes itself, without locks. The owner sizes and formats the block first, then each
 * side attaches a handle and works through it. The two positions are running frame counts, not
 * slot numbers: masking one gives its slot, and the gap between them tells each side how much it
 * may copy. Each side copies samples first and then publishes its own position with a release
 * store, which the other side loads with acquire.
 */
#include "VelmoraMicRing/vl_mic_ring.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// Offsets of the header's fields. The two positions are 128 bytes apart so that, with the block
// aligned to 128 bytes, producer and consumer never write to the same cache line.
constexpr std::size_t magicOffset = 0;
constexpr std::size_t versionOffset = 4;
constexpr std::size_t capacityOffset = 8;
constexpr std::size_t channelsOffset = 12;
constexpr std::size_t sampleRateOffset = 16;
constexpr std::size_t writePosOffset = 128;
constexpr std::size_t readPosOffset = 256;
constexpr std::size_t underrunOffset = 264;
constexpr std::size_t readingOffset = 272;
constexpr std::size_t ioFramesOffset = 276;
constexpr std::size_t headerSize = VL_MIC_RING_HEADER_SIZE;
static_assert(ioFramesOffset + 4 <= headerSize);
static_assert(readPosOffset - writePosOffset >= 128);

constexpr unsigned char magic[4] = {'V', 'L', 'M', 'R'};
constexpr std::uint32_t version = 1;
// The 64-bit atomics need their natural alignment; every field offset above is a multiple of it.
constexpr std::size_t blockAlignment = alignof(std::uint64_t);

using Atomic64 = std::atomic_ref<std::uint64_t>;
using Atomic32 = std::atomic_ref<std::uint32_t>;
static_assert(Atomic64::is_always_lock_free && Atomic32::is_always_lock_free,
              "the ring is shared with a realtime thread: its atomics must not take locks");

// Positions become slots by masking with capacity - 1, which works only for a power of two: 64 &
// 63 is 0 and passes, 48 & 47 is 32 and is refused. Zero needs its own test, as it would pass the
// mask.
bool validShape(std::uint32_t capacity, std::uint32_t channels) {
    const bool powerOfTwo = capacity != 0 && (capacity & (capacity - 1)) == 0;
    return powerOfTwo && capacity <= VL_MIC_RING_MAX_CAPACITY && (channels == 1 || channels == 2);
}

// Widening capacity first keeps the product in std::size_t. Callers pass only shapes that
// validShape accepted, so the largest block is 65536 * 2 * 4 + 384 = 524672 bytes.
std::size_t blockSize(std::uint32_t capacity, std::uint32_t channels) {
    return std::size_t{capacity} * channels * sizeof(float) + headerSize;
}

bool aligned(const void* mem) {
    return reinterpret_cast<std::uintptr_t>(mem) % blockAlignment == 0;
}

std::uint32_t load32(const unsigned char* block, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

void store32(unsigned char* block, std::size_t offset, std::uint32_t value) {
    std::memcpy(block + offset, &value, sizeof value);
}

template <class T>
T& field(const vl_mic_ring* ring, std::size_t offset) {
    return *reinterpret_cast<T*>(ring->shared + offset);
}

Atomic64 writePos(const vl_mic_ring* ring) {
    return Atomic64(field<std::uint64_t>(ring, writePosOffset));
}
Atomic64 readPos(const vl_mic_ring* ring) {
    return Atomic64(field<std::uint64_t>(ring, readPosOffset));
}
Atomic64 underrun(const vl_mic_ring* ring) {
    return Atomic64(field<std::uint64_t>(ring, underrunOffset));
}
Atomic32 reading(const vl_mic_ring* ring) {
    return Atomic32(field<std::uint32_t>(ring, readingOffset));
}
Atomic32 ioFrames(const vl_mic_ring* ring) {
    return Atomic32(field<std::uint32_t>(ring, ioFramesOffset));
}

bool attached(const vl_mic_ring* ring) {
    return ring != nullptr && ring->shared != nullptr;
}

// The queued count, or nothing when the positions are inconsistent.
bool span(const vl_mic_ring* ring, std::uint64_t writeAt, std::uint64_t readAt, std::uint64_t& queued) {
    // Unsigned subtraction folds both errors into one test: with write 3 and read 5 the result
    // wraps to 2^64 - 2, far above the capacity. queued is set even when false is returned, so
    // callers look at the result first.
    queued = writeAt - readAt;
    return queued <= ring->capacity;
}

} // namespace

extern "C" {

size_t vl_mic_ring_size(uint32_t capacity, uint32_t channels) {
    return validShape(capacity, channels) ? blockSize(capacity, channels) : 0;
}

bool vl_mic_ring_format(void* mem, size_t size, uint32_t capacity, uint32_t channels, uint32_t sample_rate) {
    const auto needed = vl_mic_ring_size(capacity, channels);
    if (needed == 0 || mem == nullptr || !aligned(mem) || size < needed) return false;
    auto* block = static_cast<unsigned char*>(mem);
    std::memset(block, 0, needed);
    store32(block, versionOffset, version);
    store32(block, capacityOffset, capacity);
    store32(block, channelsOffset, channels);
    store32(block, sampleRateOffset, sample_rate);
    // The magic last: a block that says "VLMR" is completely laid out. (The owner formats the block
    // before it hands it to either side, which orders these writes before any attach.)
    std::memcpy(block + magicOffset, magic, sizeof magic);
    return true;
}

bool vl_mic_ring_attach(vl_mic_ring* out, void* mem, size_t size) {
    if (out == nullptr || mem == nullptr || !aligned(mem) || size < headerSize) return false;
    auto* block = static_cast<unsigned char*>(mem);
    if (std::memcmp(block + magicOffset, magic, sizeof magic) != 0) return false;
    if (load32(block, versionOffset) != version) return false;
    // Read once into locals, so the values that pass the check are the very ones the handle keeps;
    // later calls use the handle's copy, not the header's.
    const auto capacity = load32(block, capacityOffset);
    const auto channels = load32(block, channelsOffset);
    if (!validShape(capacity, channels) || size < blockSize(capacity, channels)) return false;
    out->shared = block;
    out->samples = reinterpret_cast<float*>(block + headerSize);
    out->capacity = capacity;
    out->channels = channels;
    out->sample_rate = load32(block, sampleRateOffset);
    return true;
}

uint32_t vl_mic_ring_write(const vl_mic_ring* ring, const float* interleaved, uint32_t frames) {
    if (!attached(ring) || interleaved == nullptr || frames == 0) return 0;
    const auto writeAt = writePos(ring).load(std::memory_order_relaxed);
    // Acquire pairs with the release store at the end of vl_mic_ring_read: slots counted as free
    // here have already been copied out by the consumer.
    const auto readAt = readPos(ring).load(std::memory_order_acquire);
    std::uint64_t queued;
    if (!span(ring, writeAt, readAt, queued)) return 0;
    // With capacity 8, write 14 and read 9, 5 frames are queued and 3 are free, so a request for 4
    // takes 3. The slot is 14 & 7 = 6: two frames go to slots 6 and 7, the third wraps to slot 0,
    // and the write position becomes 17.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, ring->capacity - queued));
    if (n == 0) return 0;
    const std::size_t channels = ring->channels;
    const auto slot = static_cast<std::uint32_t>(writeAt & (ring->capacity - 1));
    const auto first = std::min(n, ring->capacity - slot);
    std::memcpy(ring->samples + slot * channels, interleaved, first * channels * sizeof(float));
    if (n > first)
        std::memcpy(ring->samples, interleaved + first * channels, (n - first) * channels * sizeof(float));
    // Published after the copies; an earlier store would let the consumer read slots that are not
    // filled yet.
    writePos(ring).store(writeAt + n, std::memory_order_release);
    return n;
}

// With 300 frames queued and 480 asked for, this returns 300, zeroes the last 180 and adds 180 to
// the underrun count. The early return for bad arguments leaves out as it was.
uint32_t vl_mic_ring_read(const vl_mic_ring* ring, float* out, uint32_t frames) {
    if (!attached(ring) || out == nullptr || frames == 0) return 0;
    auto readAt = readPos(ring).load(std::memory_order_relaxed);
    const auto writeAt = writePos(ring).load(std::memory_order_acquire);
    std::uint64_t queued;
    if (!span(ring, writeAt, readAt, queued)) {
        // Resynchronise: whatever lies between the positions is dropped.
        queued = 0;
        readAt = writeAt;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, queued));
    const std::size_t channels = ring->channels;
    const auto slot = static_cast<std::uint32_t>(readAt & (ring->capacity - 1));
    const auto first = std::min(n, ring->capacity - slot);
    std::memcpy(out, ring->samples + slot * channels, first * channels * sizeof(float));
    if (n > first) std::memcpy(out + first * channels, ring->samples, (n - first) * channels * sizeof(float));
    if (n < frames)
        std::memset(out + std::size_t{n} * channels, 0, std::size_t{frames - n} * channels * sizeof(float));
    // Stored even when n is 0: after a resynchronisation this store makes the positions consistent
    // again, and until then vl_mic_ring_write accepts nothing.
    readPos(ring).store(readAt + n, std::memory_order_release);
    if (n < frames) underrun(ring).fetch_add(frames - n, std::memory_order_relaxed);
    return n;
}

uint32_t vl_mic_ring_fill(const vl_mic_ring* ring) {
    if (!attached(ring)) return 0;
    // The read position first: it never passes the write position, so the count read this way is
    // never negative, whichever thread asks.
    const auto readAt = readPos(ring).load(std::memory_order_acquire);
    const auto writeAt = writePos(ring).load(std::memory_order_acquire);
    std::uint64_t queued;
    return span(ring, writeAt, readAt, queued) ? static_cast<std::uint32_t>(queued) : 0;
}

// Starting or ending reading does not reset the count; formatting the block does.
uint64_t vl_mic_ring_underrun_frames(const vl_mic_ring* ring) {
    return attached(ring) ? underrun(ring).load(std::memory_order_relaxed) : 0;
}

void vl_mic_ring_set_reading(const vl_mic_ring* ring, bool value) {
    if (!attached(ring)) return;
    // The position moves before the flag is raised, so a thread that sees the flag through its
    // acquire load also sees the old frames dropped: with write at 900 and read at 100, 800 stale
    // frames are skipped. This stores the consumer's position, so it must not run alongside
    // vl_mic_ring_read.
    if (value) readPos(ring).store(writePos(ring).load(std::memory_order_acquire), std::memory_order_release);
    reading(ring).store(value ? 1 : 0, std::memory_order_release);
}

bool vl_mic_ring_is_reading(const vl_mic_ring* ring) {
    return attached(ring) && reading(ring).load(std::memory_order_acquire) != 0;
}

void vl_mic_ring_set_io_frames(const vl_mic_ring* ring, uint32_t frames) {
    if (attached(ring)) ioFrames(ring).store(frames, std::memory_order_release);
}

uint32_t vl_mic_ring_io_frames(const vl_mic_ring* ring) {
    return attached(ring) ? ioFrames(ring).load(std::memory_order_acquire) : 0;
}

} // extern "C"
