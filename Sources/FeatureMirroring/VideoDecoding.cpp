/*
 * Supplies the fallback factory, which ignores codec and callbacks and builds a fresh decoder per
 * call.
 */
#include "FeatureMirroring/VideoDecoding.h"

namespace velmora {

VideoDecoderFactory NoVideoDecoder::factory() {
    return [](CodecKind, VideoDecoderCallbacks) -> std::shared_ptr<VideoDecoding> {
        return std::make_shared<NoVideoDecoder>();
    };
}

} // namespace velmora
