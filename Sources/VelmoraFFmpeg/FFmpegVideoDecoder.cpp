/*
 * Turns H.264 or HEVC access units into pictures in system memory, through VAAPI when a device
 * opens and in software otherwise. Callers only post work; the codec context, packet, frame and
 * pending list are used by the posted jobs. A unit's frame ID travels through the codec as its
 * timestamp, which ties a returned picture to its pending entry. Each unit that is decoded ends in
 * one callback: a picture, a frame without one, or an error. Two locks guard the only state shared
 * with callers, the count of waiting units and the suspend count.
 */
#include "VelmoraFFmpeg/FFmpegVideoDecoder.h"

#include "VelmoraFFmpeg/FFmpegPickFormat.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" enum AVPixelFormat velmora_av_pick_format(struct AVCodecContext* context,
                                                     const enum AVPixelFormat* formats) {
    // Without a device VAAPI is passed over even when offered: from VAAPI then YUV420P, the result
    // is VAAPI with a device and YUV420P without.
    if (context->hw_device_ctx) {
        for (const auto* f = formats; *f != AV_PIX_FMT_NONE; ++f)
            if (*f == AV_PIX_FMT_VAAPI) return AV_PIX_FMT_VAAPI;
    }
    for (const auto* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        const auto* descriptor = av_pix_fmt_desc_get(*f);
        if (descriptor && !(descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
    }
    return AV_PIX_FMT_NONE;
}

namespace velmora {

namespace {

// libavcodec reports bitstream trouble as free text on standard error. The library's only output is
// the redacting logger, and a broken unit already ends in an error callback (and a refresh), so
// libavcodec is kept quiet.
void silenceLibav() {
    // The log level is process-wide, so the first decoder built sets it for all other libav users
    // in the process too.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

} // namespace

VideoDecoderFactory FFmpegVideoDecoder::make() {
    return [](CodecKind codec, VideoDecoderCallbacks callbacks) -> std::shared_ptr<VideoDecoding> {
        return create(codec, std::move(callbacks), true);
    };
}

std::shared_ptr<FFmpegVideoDecoder>
FFmpegVideoDecoder::create(CodecKind codec, VideoDecoderCallbacks callbacks, bool hardware) {
    // Shared ownership is required from the start, because the posting methods call
    // shared_from_this().
    return std::shared_ptr<FFmpegVideoDecoder>(new FFmpegVideoDecoder(codec, std::move(callbacks), hardware));
}

FFmpegVideoDecoder::FFmpegVideoDecoder(CodecKind codec, VideoDecoderCallbacks callbacks, bool hardware)
    : codec_(codec), callbacks_(std::move(callbacks)), hardware_(hardware) {
    silenceLibav();
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    pending_.reserve(8);
    open();
}

FFmpegVideoDecoder::~FFmpegVideoDecoder() {
    // Queued work holds the decoder, so nothing of it runs any more (or this is its last piece).
    avcodec_free_context(&context_);
    av_buffer_unref(&device_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

void FFmpegVideoDecoder::open() {
    const AVCodec* decoder =
        avcodec_find_decoder(codec_ == CodecKind::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    // A failure here or below leaves context_ null instead of throwing; decodeOnQueue then answers
    // each unit with an error.
    if (!decoder) return;
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    if (!context) return;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slice threads add no delay, whereas frame threads would hold pictures back by about a frame
    // per thread, and a unit with no picture by the end of its own decode counts as failed.
    context->thread_type = FF_THREAD_SLICE;
    // Makes the decoder fail on damaged data it detects, so that the unit ends in an error
    // callback.
    context->err_recognition |= AV_EF_EXPLODE;
    if (hardware_ && !device_) {
        // No device (no render node, no driver): decode in software.
        if (av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0)
            device_ = nullptr;
    }
    if (device_) {
        // The context gets its own reference, released with it; device_ keeps a separate one until
        // the destructor.
        context->hw_device_ctx = av_buffer_ref(device_);
        context->get_format = velmora_av_pick_format;
    }
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        avcodec_free_context(&context);
        return;
    }
    context_ = context;
}

void FFmpegVideoDecoder::decode(AccessUnit unit) {
    {
        std::lock_guard lock(waitingLock_);
        // Counted before posting, and taken off just before the unit decodes, so during a decode
        // the count covers only the units queued behind it.
        ++waiting_;
    }
    work_.post([self = shared_from_this(), unit = std::move(unit)] {
        {
            std::lock_guard lock(self->waitingLock_);
            --self->waiting_;
        }
        self->decodeOnQueue(unit);
    });
}

void FFmpegVideoDecoder::reset() {
    work_.post([self = shared_from_this()] {
        // Flushing drops the reference pictures, so the next unit must be decodable without
        // earlier ones. It runs as a posted job to keep it off the context while a unit is
        // decoding.
        if (self->context_) avcodec_flush_buffers(self->context_);
        self->pending_.clear();
    });
}

void FFmpegVideoDecoder::waitForDecodes() {
    work_.sync([] {});
}

void FFmpegVideoDecoder::suspend() {
    {
        std::lock_guard lock(gateLock_);
        ++suspended_;
    }
    // The posted job occupies the queue until the count is back to zero, so two suspends need two
    // resumes. It also keeps the decoder alive for that long.
    work_.post([self = shared_from_this()] {
        std::unique_lock lock(self->gateLock_);
        self->gateOpened_.wait(lock, [&] { return self->suspended_ == 0; });
    });
}

void FFmpegVideoDecoder::resume() {
    {
        std::lock_guard lock(gateLock_);
        // A surplus resume is ignored; a negative count would never equal zero after the next
        // suspend, and the queue would stay blocked.
        if (suspended_ > 0) --suspended_;
    }
    gateOpened_.notify_all();
}

void FFmpegVideoDecoder::decodeOnQueue(const AccessUnit& unit) {
    // The timestamp is 64 bits wide, so the ID fits and comes back unchanged on the frame.
    const auto id = static_cast<std::int64_t>(unit.frameID);
    // The size is checked before the cast because av_new_packet takes an int.
    if (!context_ || !packet_ || unit.data.size() > static_cast<std::size_t>(INT32_MAX) ||
        av_new_packet(packet_, static_cast<int>(unit.data.size())) < 0) {
        callbacks_.error(unit.frameID);
        return;
    }
    if (!unit.data.empty()) std::memcpy(packet_->data, unit.data.data(), unit.data.size());
    packet_->pts = id;
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        callbacks_.error(unit.frameID);
        return;
    }
    std::erase_if(pending_, [id](const Pending& p) { return p.frameID == id; });
    // Must come before receiveFrames, which discards a picture that has no pending entry.
    pending_.push_back({id, unit.captureUs, unit.presentable});
    receiveFrames();
    // Still pending: FFmpeg gave no picture for the unit.
    const auto entry =
        std::find_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.frameID == id; });
    if (entry != pending_.end()) {
        pending_.erase(entry);
        callbacks_.error(unit.frameID);
    }
}

void FFmpegVideoDecoder::receiveFrames() {
    while (avcodec_receive_frame(context_, frame_) == 0) {
        const auto pts = frame_->pts;
        const auto entry = std::find_if(pending_.begin(), pending_.end(),
                                        [pts](const Pending& p) { return p.frameID == pts; });
        if (entry == pending_.end()) {
            // A late picture of a unit already answered, or of one forgotten by a reset.
            av_frame_unref(frame_);
            continue;
        }
        // Copied first, since erasing invalidates the iterator.
        const Pending unit = *entry;
        pending_.erase(entry);
        std::int64_t waiting = 0;
        {
            std::lock_guard lock(waitingLock_);
            waiting = waiting_;
        }
        const auto frameID = static_cast<std::uint32_t>(unit.frameID);
        // Only the newest unit is shown. With three units queued at once, the first sees two
        // waiting and the second one, so both go out without a picture; the third sees none and is
        // delivered if presentable.
        if (waiting == 0 && unit.presentable) {
            if (auto picture = toPicture()) {
                callbacks_.frame(DecodedFrame{std::move(picture), frameID, unit.captureUs, true});
            } else {
                callbacks_.error(frameID);
            }
        } else {
            // Decoded for its references, but either not meant to be shown or already stale.
            av_frame_unref(frame_);
            callbacks_.frame(DecodedFrame{nullptr, frameID, unit.captureUs, false});
        }
    }
}

std::shared_ptr<const VideoPicture> FFmpegVideoDecoder::toPicture() {
    AVFrame* picture = av_frame_alloc();
    if (!picture) {
        av_frame_unref(frame_);
        return nullptr;
    }
    if (frame_->format == AV_PIX_FMT_VAAPI) {
        // Copies the GPU surface into system memory. Timestamps are not needed on the copy, as the
        // caller has already read them.
        if (av_hwframe_transfer_data(picture, frame_, 0) < 0) {
            av_frame_free(&picture);
            av_frame_unref(frame_);
            return nullptr;
        }
        usesHardware_ = true;
    } else {
        // Software pictures hand their buffers over without a copy.
        av_frame_move_ref(picture, frame_);
    }
    // Needed after a transfer, to give the surface back; after a move the frame is already blank
    // and this does nothing.
    av_frame_unref(frame_);
    const auto format = picture->format;
    // Readers handle only 8-bit 4:2:0, and FFmpegPicture reports whatever is not NV12 as planar,
    // so a 10-bit picture, for example, must stop here and becomes an error.
    if (format != AV_PIX_FMT_NV12 && format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        av_frame_free(&picture);
        return nullptr;
    }
    return std::make_shared<FFmpegPicture>(picture);
}

std::string FFmpegVideoDecoder::configuration() {
    return avcodec_configuration();
}

std::string FFmpegVideoDecoder::licence() {
    return avcodec_license();
}

} // namespace velmora
