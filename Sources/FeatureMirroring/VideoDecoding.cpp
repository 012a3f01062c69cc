#include "FeatureMirroring/VideoDecoding.h"

#include <mutex>

namespace velmora {

namespace {

std::mutex& factoryLock() {
    static std::mutex lock;
    return lock;
}

VideoDecoderFactory& currentFactory() {
    static VideoDecoderFactory factory = PlatformVideoDecoder::noDecoder();
    return factory;
}

} // namespace

VideoDecoderFactory PlatformVideoDecoder::noDecoder() {
    return [](CodecKind, VideoDecoderCallbacks) -> std::shared_ptr<VideoDecoding> {
        return std::make_shared<NoVideoDecoder>();
    };
}

VideoDecoderFactory PlatformVideoDecoder::make() {
    std::lock_guard lock(factoryLock());
    return currentFactory();
}

void PlatformVideoDecoder::setMake(VideoDecoderFactory factory) {
    std::lock_guard lock(factoryLock());
    currentFactory() = factory ? std::move(factory) : noDecoder();
}

} // namespace velmora
