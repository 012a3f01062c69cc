/*
 * Publishes the microphone ring as a PipeWire source whose activity follows its links.
 * Construction connects the stream and hooks a registry listener before the loop thread starts;
 * from then on the registry callbacks keep a table of link ids, and the process callback moves
 * samples from the ring into stream buffers. The two threads share ring_reading: the fill sets it
 * on its first cycle, and the removal of the last link clears it. Teardown runs from the registry
 * proxy to the stream to the loop, since each depends on the next.
 */
#include "VelmoraPipeWireSource/velmora_pw_mic.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/dict.h>
#include <spa/utils/string.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    link_table_size = 64,
    format_buffer_size = 1024,
};

struct velmora_pw_mic {
    struct pw_thread_loop* loop;
    struct pw_stream* stream;
    vl_mic_ring ring;
    velmora_pw_mic_reading reading;
    void* user;
    /* 1 while this node has announced itself as the ring's reader; exchanged by the data thread and
     * the loop thread. */
    int ring_reading;
    struct pw_registry* registry;
    struct spa_hook registry_listener;
    /* Registry ids of the links leaving this node, in no fixed order; only the first link_count
       entries are valid. */
    uint32_t links[link_table_size];
    int link_count;
};

uint32_t velmora_pw_mic_fill(const vl_mic_ring* ring, int* ring_reading, struct spa_buffer* buffer,
                             uint64_t requested) {
    if (buffer == NULL || buffer->n_datas < 1 || buffer->datas == NULL) return 0;
    struct spa_data* block = &buffer->datas[0];
    if (block->data == NULL) return 0;
    const uint32_t stride = ring->channels * (uint32_t)sizeof(float);
    /* Rounds down to whole frames: 8192 bytes hold 1024 stereo frames at a stride of 8. The ring's
       channel count must not be 0 here, or this divides by zero. */
    uint32_t frames = block->maxsize / stride;
    /* Compared in 64 bits before narrowing, so the cast cannot cut off a large request. */
    if (requested != 0 && requested < frames) frames = (uint32_t)requested;
    /* The first cycle after a (new) link starts the reading, which skips what was queued while
     * nobody listened. */
    if (__atomic_exchange_n(ring_reading, 1, __ATOMIC_ACQ_REL) == 0) vl_mic_ring_set_reading(ring, true);
    vl_mic_ring_set_io_frames(ring, frames);
    vl_mic_ring_read(ring, (float*)block->data, frames);
    if (block->chunk != NULL) {
        block->chunk->offset = 0;
        block->chunk->stride = (int32_t)stride;
        block->chunk->size = frames * stride;
    }
    return frames;
}

/* PipeWire's realtime data thread. */
static void on_process(void* data) {
    velmora_pw_mic* m = data;
    struct pw_buffer* b = pw_stream_dequeue_buffer(m->stream);
    if (b == NULL) return;
    velmora_pw_mic_fill(&m->ring, &m->ring_reading, b->buffer, b->requested);
    /* Queued back even when the fill returned 0, because a dequeued buffer that is kept is lost to
       the stream. */
    pw_stream_queue_buffer(m->stream, b);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .process = on_process,
};

/* The "velmora-mic" thread, with the loop locked. */
static void registry_global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                            const struct spa_dict* props) {
    (void)permissions;
    (void)version;
    velmora_pw_mic* m = data;
    if (props == NULL || type == NULL || strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
    const char* output_node = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    if (output_node == NULL) return;
    /* The id is SPA_ID_INVALID until the server has bound the node, so it is looked up for each
       link rather than stored at creation. */
    const uint32_t own = pw_stream_get_node_id(m->stream);
    uint32_t node = 0;
    if (own == SPA_ID_INVALID || !spa_atou32(output_node, &node, 10) || node != own) return;
    /* A link that finds the table full is not recorded, so its later removal matches no entry and
       leaves the count alone. */
    if (m->link_count >= link_table_size) return;
    m->links[m->link_count++] = id;
    if (m->link_count == 1) {
        pw_stream_set_active(m->stream, true);
        if (m->reading != NULL) m->reading(m->user, 1);
    }
}

/* The "velmora-mic" thread, with the loop locked. */
static void registry_global_remove(void* data, uint32_t id) {
    velmora_pw_mic* m = data;
    int i = 0;
    while (i < m->link_count && m->links[i] != id)
        ++i;
    /* Removals carry just an id and arrive for globals of any type, so an id that is not in the
       table is normal. */
    if (i == m->link_count) return;
    /* The last entry fills the gap: removing 7 from {7, 9, 12} leaves {12, 9}. */
    m->links[i] = m->links[--m->link_count];
    if (m->link_count > 0) return;
    pw_stream_set_active(m->stream, false);
    /* The old value is 0 when no cycle ran since the first link came, and then there is no reading
       to end. Clearing it also makes the first fill after the next link announce the reader again. */
    if (__atomic_exchange_n(&m->ring_reading, 0, __ATOMIC_ACQ_REL) != 0)
        vl_mic_ring_set_reading(&m->ring, false);
    if (m->reading != NULL) m->reading(m->user, 0);
}

static const struct pw_registry_events registry_events = {
    PW_VERSION_REGISTRY_EVENTS,
    .global = registry_global,
    .global_remove = registry_global_remove,
};

/* Destroys what exists of a node being made; the loop is not running. */
static void discard(velmora_pw_mic* m) {
    /* A registry that exists has its listener attached, because creation hooks it straight after
       the NULL check. The proxy lives on the stream's core, so it goes before the stream. */
    if (m->registry != NULL) {
        spa_hook_remove(&m->registry_listener);
        pw_proxy_destroy((struct pw_proxy*)m->registry);
    }
    if (m->stream != NULL) pw_stream_destroy(m->stream);
    if (m->loop != NULL) pw_thread_loop_destroy(m->loop);
    free(m);
}

velmora_pw_mic* velmora_pw_mic_new(const char* node_name, const char* description, const vl_mic_ring* ring,
                                   uint32_t quantum, velmora_pw_mic_reading reading, void* user) {
    if (ring == NULL || (ring->channels != 1 && ring->channels != 2) || quantum == 0) return NULL;
    if (node_name == NULL || description == NULL) return NULL;

    pw_init(NULL, NULL);
    /* Zeroed memory matters: discard tells what has been made by testing the pointers for NULL. */
    velmora_pw_mic* m = calloc(1, sizeof *m);
    if (m == NULL) return NULL;
    m->ring = *ring;
    m->reading = reading;
    m->user = user;
    m->ring_reading = 0;

    m->loop = pw_thread_loop_new("velmora-mic", NULL);
    if (m->loop == NULL) {
        discard(m);
        return NULL;
    }
    char latency[32];
    /* The latency is a fraction of a second, frames over rate, such as "256/48000". Two 32-bit
       numbers, the slash and the terminator need at most 22 bytes. */
    snprintf(latency, sizeof latency, "%u/%u", quantum, ring->sample_rate);
    struct pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, node_name,
        PW_KEY_NODE_DESCRIPTION, description, PW_KEY_NODE_LATENCY, latency, PW_KEY_APP_NAME, "Velmora", NULL);
    if (props == NULL) {
        discard(m);
        return NULL;
    }

    pw_thread_loop_lock(m->loop);
    /* The stream takes the properties, also when it fails. */
    m->stream = pw_stream_new_simple(pw_thread_loop_get_loop(m->loop), node_name, props, &stream_events, m);
    if (m->stream == NULL) goto failed;

    uint8_t buffer[format_buffer_size];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    /* A single format is offered, 32-bit float at the ring's rate and channel count, which is the
       layout the fill writes. */
    struct spa_audio_info_raw info = {
        .format = SPA_AUDIO_FORMAT_F32_LE,
        .flags = 0,
        .rate = ring->sample_rate,
        .channels = ring->channels,
    };
    if (ring->channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    const struct spa_pod* params[1];
    params[0] = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
    if (params[0] == NULL) goto failed;
    /* The process callback relies on both flags: one maps the buffers so that data is a usable
       pointer, the other runs it on the data thread. Without the autoconnect flag the node waits
       for others to link to it. */
    if (pw_stream_connect(m->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS, params, 1) < 0)
        goto failed;

    /* The stream gets its core while connecting, so this must come after pw_stream_connect. */
    struct pw_core* core = pw_stream_get_core(m->stream);
    if (core == NULL) goto failed;
    m->registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (m->registry == NULL) goto failed;
    pw_registry_add_listener(m->registry, &m->registry_listener, &registry_events, m);

    pw_thread_loop_unlock(m->loop);
    /* Started last and unlocked, so the listener is in place before any registry event is
       dispatched. */
    if (pw_thread_loop_start(m->loop) < 0) {
        discard(m);
        return NULL;
    }
    return m;

failed:
    pw_thread_loop_unlock(m->loop);
    discard(m);
    return NULL;
}

void velmora_pw_mic_free(velmora_pw_mic* m) {
    if (m == NULL) return;
    pw_thread_loop_lock(m->loop);
    /* Cleared under the lock, so no registry callback is halfway through using it. */
    m->reading = NULL;
    spa_hook_remove(&m->registry_listener);
    pw_proxy_destroy((struct pw_proxy*)m->registry);
    m->registry = NULL;
    pw_thread_loop_unlock(m->loop);
    /* Joins the loop thread, so the lock must be released first and the caller must not be on that
       thread. */
    pw_thread_loop_stop(m->loop);
    pw_stream_destroy(m->stream);
    pw_thread_loop_destroy(m->loop);
    free(m);
}
