#ifndef VELMORA_PW_MIC_H
#define VELMORA_PW_MIC_H

/*
 * The virtual microphone's PipeWire node: an "Audio/Source" stream that any application can record
 * from, fed from the shared microphone ring (vl_mic_ring.h).
 *
 * The node runs on a PipeWire thread loop of its own, "velmora-mic", where the registry callbacks
 * count the links that leave the node: the first link makes the stream active and reports reading
 * (1), the last one gone makes it inactive, ends the ring's reading and reports 0. At most 64 links
 * are counted. The process callback runs on PipeWire's realtime data thread: it copies from the
 * ring into the mapped buffer, fills what the ring lacks with silence (counted by the ring as
 * underrun) and neither allocates nor locks.
 */

#include "VelmoraMicRing/vl_mic_ring.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spa_buffer;

typedef struct velmora_pw_mic velmora_pw_mic;

/* Told when the node starts (1) and stops (0) being recorded from, on the "velmora-mic" thread. */
typedef void (*velmora_pw_mic_reading)(void* user, int reading);

/* Creates and starts the node `node_name` ("node.description" `description`) reading the ring whose
 * handle is copied from `ring` (the ring's memory must outlive the node). `quantum` is the period in
 * frames the node advertises as its latency. `reading` may be NULL. NULL when the arguments are
 * refused (no ring, a channel count other than 1 or 2, a quantum of 0; PipeWire is not touched
 * then), or when PipeWire cannot be reached or the node cannot be made; nothing is left behind. */
velmora_pw_mic* velmora_pw_mic_new(const char* node_name, const char* description, const vl_mic_ring* ring,
                                   uint32_t quantum, velmora_pw_mic_reading reading, void* user);

/* Stops and destroys the node; no `reading` call follows. The ring's reading flag is left as it is.
 * NULL is ignored. */
void velmora_pw_mic_free(velmora_pw_mic* m);

/* What the process callback does with a dequeued buffer: fills its first data block from the ring
 * (`requested` frames when non-zero and smaller than the block holds, else as many as it holds),
 * announces the reader on the ring the first time after `*ring_reading` was 0 (an int exchanged
 * atomically), publishes the period and sets the block's chunk. The frames filled; 0 when the block
 * has no mapped memory (the buffer is then left unchanged). Wait-free and allocation-free. */
uint32_t velmora_pw_mic_fill(const vl_mic_ring* ring, int* ring_reading, struct spa_buffer* buffer,
                             uint64_t requested);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_PW_MIC_H */
