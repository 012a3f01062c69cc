#ifndef VELMORA_MIC_RING_H
#define VELMORA_MIC_RING_H

/*
 * The shared microphone ring: a lock-free single-producer, single-consumer ring of 32-bit float
 * sample frames (interleaved by channel) between the microphone pipeline, which writes on the
 * realtime queue, and the virtual microphone, which reads on PipeWire's realtime thread.
 *
 * Memory block: a 384-byte self-describing header at offset 0, then capacity * channels floats in
 * host byte order. Header, all integers in host byte order:
 *   0 magic "VLMR" (bytes in memory order), 4 version 1, 8 capacity (frames, a power of two from 1
 *   to 65536), 12 channels (1 or 2), 16 sample_rate, 128 write_pos (u64, producer only), 256 read_pos
 *   (u64, consumer only), 264 underrun_frames (u64), 272 reading (u32), 276 io_frames (u32); every
 *   other byte is zero. Positions count frames ever written or consumed; the queued count is
 *   write_pos - read_pos and is valid only between 0 and capacity.
 *
 * The block is allocated, formatted and freed by its owner (aligned to 128 bytes so the two
 * positions sit on cache lines of their own; at least 8-byte aligned, or format and attach refuse
 * it). Each side attaches its own handle. Exactly one thread writes and one thread reads; every
 * call is wait-free and allocation-free: one acquire load of the other side's position, at most two
 * copies and one release store of its own position after the copy.
 *
 * Every function accepts a null or unattached handle and then does nothing (returning 0 or false).
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VL_MIC_RING_EXPORT __attribute__((visibility("default")))

/* Bytes of the header in front of the sample area. */
#define VL_MIC_RING_HEADER_SIZE 384u
/* Largest capacity in sample frames. */
#define VL_MIC_RING_MAX_CAPACITY 65536u

/* One side's view of a block, filled by vl_mic_ring_attach from the block's header. Owned by its
 * user; the block is owned by whoever allocated it and must outlive the handle's use. */
typedef struct vl_mic_ring {
    unsigned char* shared;
    float* samples;
    uint32_t capacity;
    uint32_t channels;
    uint32_t sample_rate;
} vl_mic_ring;

/* Bytes a block needs: capacity * channels * 4 + 384; 0 when the capacity is 0, not a power of two
 * or above 65536, or channels is not 1 or 2. */
VL_MIC_RING_EXPORT size_t vl_mic_ring_size(uint32_t capacity, uint32_t channels);

/* Lays out a fresh, empty ring in mem (zeroes the block, writes the header, the magic last). False,
 * touching nothing, for invalid parameters, a null or misaligned mem, or a size below the need. */
VL_MIC_RING_EXPORT bool vl_mic_ring_format(void* mem, size_t size, uint32_t capacity, uint32_t channels,
                                           uint32_t sample_rate);

/* Checks a formatted block (magic, version, channels, capacity, size, alignment) and fills the
 * handle from its header; the block is not modified. False, leaving out untouched, otherwise. */
VL_MIC_RING_EXPORT bool vl_mic_ring_attach(vl_mic_ring* out, void* mem, size_t size);

/* Producer: copies up to the free space from interleaved (frames sample frames) and returns the
 * frames written; never overwrites unread frames. 0 when the positions are inconsistent. */
VL_MIC_RING_EXPORT uint32_t vl_mic_ring_write(const vl_mic_ring* ring, const float* interleaved,
                                              uint32_t frames);

/* Consumer: copies up to frames queued sample frames into out, zero-fills the rest of out's frames,
 * counts those as underrun and returns the frames read. Inconsistent positions resynchronise to
 * the producer's position (the cycle is silence). */
VL_MIC_RING_EXPORT uint32_t vl_mic_ring_read(const vl_mic_ring* ring, float* out, uint32_t frames);

/* Sample frames queued (0 when the positions are inconsistent). Either side. */
VL_MIC_RING_EXPORT uint32_t vl_mic_ring_fill(const vl_mic_ring* ring);

/* Total sample frames the consumer had to fill with silence. Either side. */
VL_MIC_RING_EXPORT uint64_t vl_mic_ring_underrun_frames(const vl_mic_ring* ring);

/* Consumer: announces the start (discarding whatever is queued) or the end of reading. */
VL_MIC_RING_EXPORT void vl_mic_ring_set_reading(const vl_mic_ring* ring, bool reading);

/* Whether a consumer is reading. Either side. */
VL_MIC_RING_EXPORT bool vl_mic_ring_is_reading(const vl_mic_ring* ring);

/* Consumer: publishes how many sample frames it takes per processing cycle. */
VL_MIC_RING_EXPORT void vl_mic_ring_set_io_frames(const vl_mic_ring* ring, uint32_t frames);

/* The consumer's frames per cycle, 0 until published. Either side. */
VL_MIC_RING_EXPORT uint32_t vl_mic_ring_io_frames(const vl_mic_ring* ring);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_MIC_RING_H */
