/*
 * The shared camera frame buffer: a sequence-numbered triple buffer in caller-mapped memory.
 *
 * Ordering: the writer marks a slot invalid (sequence -1) before touching its pixels and republishes
 * it only once pixels and geometry are complete, then moves latest. A reader checks the slot's
 * sequence before and after its copy, with an acquire fence in between, so a picture that changed
 * under the copy is never accepted.
 *
 * Pixels are copied with relaxed atomic accesses rather than memcpy: readers copy while the writer
 * may be overwriting the same slot (the torn read that the second sequence check rejects), and with
 * atomic accesses that overlap is well defined for the compiler and visible as such to
 * ThreadSanitizer. On the supported machines a relaxed load or store compiles to a plain move.
 */
#include "CVelmoraCamera.h"

#include <assert.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <string.h>

enum {
    kHeaderBytes = 4096,
    kWidth = 1920,
    kHeight = 1080,
    kFrameBytes = kWidth * kHeight * 2,
    kSlots = 3,
    kReaders = 16,
    kVersion = 2,
};
static const int64_t kMaxPixels = (int64_t)kWidth * kHeight;
static const uint64_t kStaleMs = 2000;

static_assert(offsetof(vc_header, magic) == 0, "header layout");
static_assert(offsetof(vc_header, version) == 4, "header layout");
static_assert(offsetof(vc_header, width) == 8, "header layout");
static_assert(offsetof(vc_header, height) == 12, "header layout");
static_assert(offsetof(vc_header, frame_bytes) == 16, "header layout");
static_assert(offsetof(vc_header, reserved) == 20, "header layout");
static_assert(offsetof(vc_header, latest) == 24, "header layout");
static_assert(offsetof(vc_header, slot_seq) == 32, "header layout");
static_assert(offsetof(vc_header, slot_time_us) == 56, "header layout");
static_assert(offsetof(vc_header, slot_width) == 80, "header layout");
static_assert(offsetof(vc_header, slot_height) == 92, "header layout");
static_assert(offsetof(vc_header, readers) == 104, "header layout");
static_assert(sizeof(vc_header) == 360, "header layout");
static_assert(sizeof(vc_reader) == 16, "reader layout");
static_assert(kFrameBytes % 8 == 0 && kHeaderBytes % 8 == 0, "slots hold whole words");
/* The header fields are accessed in place as atomics of the same size. */
static_assert(sizeof(_Atomic uint32_t) == 4 && sizeof(_Atomic uint64_t) == 8 && sizeof(_Atomic int64_t) == 8,
              "atomic field sizes");

#define AT32(p) ((_Atomic uint32_t*)(p))
#define ATU64(p) ((_Atomic uint64_t*)(p))
#define ATI64(p) ((_Atomic int64_t*)(p))

static vc_header* header(void* base) {
    return (vc_header*)base;
}

/* Loads from a mapping the caller only reads; the atomic load functions take a non-const pointer. */
static vc_header* header_c(const void* base) {
    return (vc_header*)(uintptr_t)base;
}

static uint32_t load32(const uint32_t* p) {
    return atomic_load_explicit(AT32((uintptr_t)p), memory_order_acquire);
}
static uint64_t loadu64(const uint64_t* p) {
    return atomic_load_explicit(ATU64((uintptr_t)p), memory_order_acquire);
}
static int64_t loadi64(const int64_t* p) {
    return atomic_load_explicit(ATI64((uintptr_t)p), memory_order_acquire);
}
static void store32(uint32_t* p, uint32_t v) {
    (void)atomic_exchange(AT32(p), v);
}
static void storeu64(uint64_t* p, uint64_t v) {
    (void)atomic_exchange(ATU64(p), v);
}
static void storei64(int64_t* p, int64_t v) {
    (void)atomic_exchange(ATI64(p), v);
}

static uint32_t magic_value(void) {
    uint32_t m;
    memcpy(&m, "VLCM", sizeof m);
    return m;
}

static unsigned char* slot(const void* base, int i) {
    return (unsigned char*)(uintptr_t)base + kHeaderBytes + (size_t)i * kFrameBytes;
}

/* A heartbeat is live while beat + 2000 >= now; computed without overflow, since beat comes from
 * the mapping. */
static bool beat_live(uint64_t beat, uint64_t now) {
    return beat >= now || now - beat <= kStaleMs;
}

size_t vc_mapping_bytes(void) {
    return (size_t)kHeaderBytes + (size_t)kSlots * kFrameBytes;
}

int vc_attach(void* base, size_t bytes) {
    if (base == NULL || bytes < vc_mapping_bytes() || (uintptr_t)base % 8 != 0) {
        return -1;
    }
    vc_header* h = header(base);
    if (load32(&h->magic) == 0) {
        store32(&h->version, kVersion);
        store32(&h->width, kWidth);
        store32(&h->height, kHeight);
        store32(&h->frame_bytes, kFrameBytes);
        store32(&h->magic, magic_value());
    }
    bool usable = load32(&h->magic) == magic_value() && load32(&h->version) == kVersion &&
                  load32(&h->frame_bytes) == kFrameBytes;
    return usable ? 0 : -1;
}

/* Copies n bytes into a slot word by word; the source may be unaligned, the slot is not. */
static void copy_into_slot(unsigned char* dst, const uint8_t* src, size_t n) {
    size_t words = n / 8;
    for (size_t k = 0; k < words; ++k) {
        uint64_t w;
        memcpy(&w, src + k * 8, 8);
        atomic_store_explicit(ATU64(dst + k * 8), w, memory_order_relaxed);
    }
    size_t tail = n - words * 8;
    if (tail != 0) {
        /* The last partial word keeps the slot's old bytes after the picture; only this writer
         * stores to the slot, so reading them back first loses nothing. */
        _Atomic uint64_t* at = ATU64(dst + words * 8);
        uint64_t w = atomic_load_explicit(at, memory_order_relaxed);
        memcpy(&w, src + words * 8, tail);
        atomic_store_explicit(at, w, memory_order_relaxed);
    }
}

static void copy_from_slot(uint8_t* dst, const unsigned char* src) {
    for (size_t k = 0; k < kFrameBytes; k += 8) {
        uint64_t w = atomic_load_explicit(ATU64((uintptr_t)(src + k)), memory_order_relaxed);
        memcpy(dst + k, &w, 8);
    }
}

void vc_write(void* base, const uint8_t* frame, int width, int height, uint64_t time_us) {
    /* The area in 64 bits: an int product of two large sizes would overflow and could pass the
     * capacity check. */
    if (base == NULL || frame == NULL || width <= 0 || height <= 0 ||
        (int64_t)width * (int64_t)height > kMaxPixels) {
        return;
    }
    vc_header* h = header(base);
    int64_t latest = loadi64(&h->latest);
    if (latest < 0 || latest == INT64_MAX) {
        return; /* a header scribbled on by someone else: no slot can be derived from it */
    }
    int64_t next = latest + 1;
    int i = (int)(next % kSlots);
    storei64(&h->slot_seq[i], -1);
    /* Nothing below may be seen before the slot is marked invalid. */
    atomic_thread_fence(memory_order_release);
    copy_into_slot(slot(base, i), frame, (size_t)width * (size_t)height * 2);
    storeu64(&h->slot_time_us[i], time_us);
    store32(&h->slot_width[i], (uint32_t)width);
    store32(&h->slot_height[i], (uint32_t)height);
    storei64(&h->slot_seq[i], next);
    storei64(&h->latest, next);
}

int vc_read(const void* base, uint8_t* out, int64_t* last, uint64_t* time_us, int* width, int* height) {
    if (base == NULL || out == NULL || last == NULL) {
        return 0;
    }
    vc_header* h = header_c(base);
    int64_t l = loadi64(&h->latest);
    /* latest comes from another process: a value that is not positive names no picture (and would
     * give a negative slot index). */
    if (l <= 0 || l == *last) {
        return 0;
    }
    int i = (int)(l % kSlots);
    if (loadi64(&h->slot_seq[i]) != l) {
        return -1;
    }
    uint64_t t = loadu64(&h->slot_time_us[i]);
    uint32_t w = load32(&h->slot_width[i]);
    uint32_t hh = load32(&h->slot_height[i]);
    copy_from_slot(out, slot(base, i));
    atomic_thread_fence(memory_order_acquire);
    if (loadi64(&h->slot_seq[i]) != l) {
        return -1;
    }
    /* A geometry that cannot fit the slot is never handed on: the caller would index out with it. */
    if (w == 0 || hh == 0 || (uint64_t)w * hh > (uint64_t)kMaxPixels) {
        return -1;
    }
    *last = l;
    if (time_us != NULL) {
        *time_us = t;
    }
    if (width != NULL) {
        *width = (int)w;
    }
    if (height != NULL) {
        *height = (int)hh;
    }
    return 1;
}

void vc_fit_yuyv(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh) {
    if (src == NULL || dst == NULL || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || sw % 2 != 0 ||
        dw % 2 != 0) {
        return;
    }
    if (sw == dw && sh == dh) {
        memcpy(dst, src, (size_t)sw * 2 * (size_t)sh);
        return;
    }
    /* Every product in 64 bits: two int sizes multiply past INT_MAX long before the pictures stop
     * fitting in memory. */
    const int64_t SW = sw, SH = sh, DW = dw, DH = dh;
    int64_t fw = SW * DH / SH;
    fw = fw < DW ? fw : DW;
    int64_t fh = DW * SH / SW;
    fh = fh < DH ? fh : DH;
    const int64_t x0 = (DW - fw) / 2;
    const int64_t y0 = (DH - fh) / 2;
    const size_t srcRowBytes = (size_t)sw * 2;
    const size_t dstRowBytes = (size_t)dw * 2;
    for (int64_t r = 0; r < DH; ++r) {
        const uint8_t* row = NULL;
        if (r >= y0 && r < y0 + fh) {
            row = src + (size_t)((r - y0) * SH / fh) * srcRowBytes;
        }
        uint8_t* o = dst + (size_t)r * dstRowBytes;
        for (int64_t p = 0; p < DW; p += 2) {
            uint8_t px[4];
            for (int k = 0; k < 2; ++k) {
                const int64_t q = p + k;
                uint8_t y = 16, c = 128;
                if (row != NULL && q >= x0 && q < x0 + fw) {
                    const size_t sx = (size_t)((q - x0) * SW / fw);
                    y = row[2 * sx];
                    c = row[4 * (sx / 2) + (k == 0 ? 1 : 3)];
                }
                px[2 * k] = y;
                px[2 * k + 1] = c;
            }
            memcpy(o + 2 * p, px, sizeof px);
        }
    }
}

int vc_reader_join(void* base, uint32_t pid, uint64_t now_ms) {
    /* pid 0 marks a free entry: taking an entry with it would leave the entry free. */
    if (base == NULL || pid == 0) {
        return -1;
    }
    vc_header* h = header(base);
    for (int i = 0; i < kReaders; ++i) {
        vc_reader* e = &h->readers[i];
        uint32_t seen = load32(&e->pid);
        if (seen != 0 && beat_live(loadu64(&e->beat_ms), now_ms)) {
            continue;
        }
        if (atomic_compare_exchange_strong(AT32(&e->pid), &seen, pid)) {
            storeu64(&e->beat_ms, now_ms);
            return i;
        }
    }
    return -1;
}

void vc_reader_beat(void* base, int index, uint64_t now_ms) {
    if (base == NULL || index < 0 || index >= kReaders) {
        return;
    }
    storeu64(&header(base)->readers[index].beat_ms, now_ms);
}

void vc_reader_leave(void* base, int index) {
    if (base == NULL || index < 0 || index >= kReaders) {
        return;
    }
    vc_reader* e = &header(base)->readers[index];
    storeu64(&e->beat_ms, 0);
    store32(&e->pid, 0);
}

int vc_readers(const void* base, uint64_t now_ms) {
    if (base == NULL) {
        return 0;
    }
    const vc_header* h = header_c(base);
    int live = 0;
    for (int i = 0; i < kReaders; ++i) {
        if (load32(&h->readers[i].pid) != 0 && beat_live(loadu64(&h->readers[i].beat_ms), now_ms)) {
            ++live;
        }
    }
    return live;
}
