/*
 * Translates between the microphone feature's plain values and the protobuf messages exchanged
 * with the phone. Outgoing start and control requests both build their settings through
 * micSettingsMessage. An answer to a start goes through micStartOutcome, which hands an error
 * reply to micStartRefusal and a stream description to micStreamInfo, then folds either result
 * into a stream or a failure. Stop and pause notices are read separately. The functions keep no
 * state between calls, so they need no particular order.
 */
#include "VelmoraProtocol/MicMessages.h"

namespace velmora {

std::uint64_t MicStreamInfo::frameDurationNanos() const {
    // A default-constructed description has rate 0, and dividing by it would be undefined.
    if (sampleRate == 0) return 0;
    // Widening before the multiplication matters: 480 * 1e9 does not fit in 32 bits. At 48000 Hz
    // the result is 10,000,000 ns.
    return std::uint64_t{frameSamples} * 1'000'000'000u / sampleRate;
}

MicStreamInfo MicStreamInfo::withControlAnswer(const MicStreamInfo& answer) const {
    MicStreamInfo next = *this;
    // The input list is replaced, not merged, so an answer with no inputs empties it.
    next.inputs = answer.inputs;
    next.settings = answer.settings;
    return next;
}

VLMicSettings micSettingsMessage(const MicSettings& settings) {
    VLMicSettings message;
    message.set_muted(settings.muted);
    // This inversion pairs with the one in micSettings: isolation on goes out as raw_audio false
    // and reads back as on. Change both together.
    message.set_raw_audio(!settings.voiceIsolation);
    message.set_input_id(settings.inputID);
    return message;
}

MicSettings micSettings(const VLMicSettings& settings) {
    return MicSettings{
        .muted = settings.muted(),
        .voiceIsolation = !settings.raw_audio(),
        .inputID = settings.input_id(),
    };
}

VLMicStart makeMicStart(const MicSettings& settings, bool takeOver) {
    VLMicStart start;
    // These are the codecs micStreamInfo accepts. Offering another one needs a case there too, or
    // the stream it brings is refused.
    start.add_decodable_codecs(v1::AUDIO_CODEC_OPUS);
    start.add_decodable_codecs(v1::AUDIO_CODEC_PCM_S16LE);
    *start.mutable_settings() = micSettingsMessage(settings);
    start.set_take_over(takeOver);
    return start;
}

VLMicControl makeMicControl(const MicSettings& settings) {
    VLMicControl control;
    *control.mutable_settings() = micSettingsMessage(settings);
    return control;
}

std::expected<MicStreamInfo, MicStreamRefusal> micStreamInfo(const VLMicStarted& started) {
    MicStreamInfo info;
    switch (started.codec()) {
    case v1::AUDIO_CODEC_OPUS:
        info.codec = MicCodec::opus;
        break;
    case v1::AUDIO_CODEC_PCM_S16LE:
        info.codec = MicCodec::pcm;
        break;
    default:
        return std::unexpected(MicStreamRefusal::codec);
    }
    if (started.sample_rate() != MicStreamLimits::sampleRate)
        return std::unexpected(MicStreamRefusal::sampleRate);
    if (started.channels() != 1 && started.channels() != 2)
        return std::unexpected(MicStreamRefusal::channels);
    if (started.frame_samples() != MicStreamLimits::frameSamples)
        return std::unexpected(MicStreamRefusal::frameSamples);
    // From here the rate is 48000, the channel count 1 or 2 and the frame size 480.
    info.sampleRate = started.sample_rate();
    info.channels = started.channels();
    info.frameSamples = started.frame_samples();
    info.inputs.reserve(
        std::min<std::size_t>(static_cast<std::size_t>(started.inputs_size()), MicStreamInfo::maxInputs));
    for (const auto& input : started.inputs()) {
        // The limit counts kept inputs, not those looked at: if one of 33 is skipped for a long
        // name, the other 32 all stay. A text of exactly 256 bytes is kept, and an overlong one
        // drops that input without refusing the stream.
        if (info.inputs.size() == MicStreamInfo::maxInputs) break;
        if (input.id().size() > MicStreamInfo::maxInputTextBytes ||
            input.name().size() > MicStreamInfo::maxInputTextBytes)
            continue;
        info.inputs.push_back({input.id(), input.name()});
    }
    // An absent settings field reads as the default message, which states exactly the defaults.
    info.settings = micSettings(started.settings());
    return info;
}

MicStopReason micStopReason(const VLMicStopped& stopped) {
    using K = MicStopReason::Kind;
    switch (stopped.reason()) {
    case VLMicStopped::STOPPED_ON_PHONE:
        return MicStopReason::of(K::stoppedOnPhone);
    case VLMicStopped::ENCODER_ERROR:
        return MicStopReason::of(K::encoderError);
    case VLMicStopped::PERMISSION_DENIED:
        return MicStopReason::of(K::permissionDenied);
    case VLMicStopped::TAKEN_OVER:
        return MicStopReason::takenOver(stopped.taken_over_by());
    default:
        return MicStopReason::of(K::micError);
    }
}

MicPauseReason micPauseReason(const VLMicPaused& paused) {
    return paused.reason() == VLMicPaused::CALL ? MicPauseReason::call : MicPauseReason::otherApp;
}

MicStopReason micStartRefusal(std::int32_t errorCode, std::string_view holderName) {
    using K = MicStopReason::Kind;
    if (errorCode == v1::BUSY)
        return holderName.empty() ? MicStopReason::of(K::micError)
                                  : MicStopReason::held(std::string(holderName));
    if (errorCode == v1::PERMISSION_REQUIRED) return MicStopReason::of(K::permissionDenied);
    return MicStopReason::of(K::unavailable);
}

std::expected<MicStreamInfo, MicStartFailure> micStartOutcome(const VLEnvelope& answer) {
    if (answer.has_error())
        return std::unexpected(
            MicStartFailure{micStartRefusal(answer.error().code(), answer.error().holder_name()), false});
    // Shared by both refusals below. A description with 44100 Hz, for example, fails in
    // micStreamInfo as sampleRate; that detail is dropped here and the caller gets unavailable
    // with sendStop true.
    const MicStartFailure refused{MicStopReason::of(MicStopReason::Kind::unavailable), true};
    if (!answer.has_mic_started()) return std::unexpected(refused);
    auto info = micStreamInfo(answer.mic_started());
    if (!info) return std::unexpected(refused);
    return std::move(*info);
}

} // namespace velmora
