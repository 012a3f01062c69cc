/*
 * CVelmoraCamera.h - the shared camera frame buffer of libvelmora-capi.
 *
 * A lock-free layout for handing the newest camera picture from one writer to up to 16 readers in
 * other processes. The functions only work on memory the caller has mapped (a shared-memory file
 * mapped by both sides, say); they neither create nor name the mapping. Plain C: compiles as C11
 * and as C++.
 *
 * Layout (native byte order), vc_mapping_bytes() bytes in all:
 *   offset 0        the header page (vc_header, then zeros up to 4096 bytes)
 *   offset 4096     three picture slots of 4,147,200 bytes each (one 1920 x 1080 YUYV picture),
 *                   slot i at 4096 + i * 4,147,200
 * Sequence number n always lives in slot n mod 3; a slot's sequence is -1 while it is rewritten.
 * A slot's picture is YUYV (Y0 U Y1 V per pixel pair), slot_width x slot_height pixels, rows packed
 * one after the other; the rest of the slot is left as it was.
 *
 * Every header field is stored with an atomic exchange and loaded atomically. A reader treats
 * everything in the mapping as untrusted: the writer may be another, hostile, process, so every
 * index and size read from the header is checked before it is used.
 *
 * Threads: one writer at a time (vc_write); any number of readers (vc_read) at the same time, in
 * any process; the reader table functions may be called from any thread.
 */
#ifndef CVELMORACAMERA_H
#define CVELMORACAMERA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VC_API __attribute__((visibility("default")))
#else
#define VC_API
#endif

/* One entry of the reader table: pid 0 marks a free entry; beat_ms is the owner's last heartbeat in
 * its own millisecond clock. An entry whose beat_ms + 2000 < now is stale. */
typedef struct vc_reader {
    uint32_t pid;
    uint32_t reserved;
    uint64_t beat_ms;
} vc_reader;

/* The start of the header page. latest is 0 before the first picture; slot_seq[i] is -1 while
 * slot i is being written. */
typedef struct vc_header {
    uint32_t magic;       /* the bytes "VLCM"; 0 in fresh memory */
    uint32_t version;     /* 2 */
    uint32_t width;       /* 1920, the slot capacity's width */
    uint32_t height;      /* 1080 */
    uint32_t frame_bytes; /* 4,147,200, the size of one slot */
    uint32_t reserved;
    int64_t latest;
    int64_t slot_seq[3];
    uint64_t slot_time_us[3];
    uint32_t slot_width[3];
    uint32_t slot_height[3];
    vc_reader readers[16];
} vc_header;

/* 12,445,696: the header page and the three slots. */
VC_API size_t vc_mapping_bytes(void);

/* 0 when the mapping is usable, -1 otherwise. Fresh (all zero) memory gets its header written. A
 * base that is NULL or not 8-byte aligned, a size below vc_mapping_bytes(), or a header with
 * another magic, version or slot size is refused. Call it once before any other function. */
VC_API int vc_attach(void* base, size_t bytes);

/* Publishes one picture of width x height YUYV pixels (frame holds width * height * 2 bytes), with
 * its capture time. Empty pictures and pictures above 1920 x 1080 pixels in area are dropped. */
VC_API void vc_write(void* base, const uint8_t* frame, int width, int height, uint64_t time_us);

/* Copies the newest picture into out (4,147,200 bytes, the whole slot) when it is newer than
 * *last. 1 a new picture (*last and the non-NULL time_us, width, height are set), 0 nothing new,
 * -1 a torn read (the writer was rewriting the slot, or the slot's geometry is impossible): out may
 * hold a mixture and is to be discarded; *last is unchanged; try again later. */
VC_API int vc_read(const void* base, uint8_t* out, int64_t* last, uint64_t* time_us, int* width, int* height);

/* Fits the YUYV picture src (sw x sh) into dst (dw x dh): nearest neighbour, centred, black bars.
 * Does nothing when a size is not positive, a width is odd, or a pointer is NULL. */
VC_API void vc_fit_yuyv(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh);

/* Takes the first free or stale entry of the reader table for pid (not 0): its index 0 to 15, or
 * -1 when the table is full. */
VC_API int vc_reader_join(void* base, uint32_t pid, uint64_t now_ms);

/* Heartbeat of the entry at index; indexes outside 0 to 15 are ignored. */
VC_API void vc_reader_beat(void* base, int index, uint64_t now_ms);

/* Frees the entry at index; indexes outside 0 to 15 are ignored. */
VC_API void vc_reader_leave(void* base, int index);

/* The number of live readers: entries with a pid and a heartbeat no older than 2000 ms. */
VC_API int vc_readers(const void* base, uint64_t now_ms);

#ifdef __cplusplus
}
#endif

#endif
