#pragma once

// The decoder's `get_format` callback, exposed for tests: it takes VAAPI when the context has a
// hardware device and VAAPI is offered, otherwise the first software format offered, otherwise none.

extern "C" {
#include <libavcodec/avcodec.h>

enum AVPixelFormat velmora_av_pick_format(struct AVCodecContext* context, const enum AVPixelFormat* formats);
}
