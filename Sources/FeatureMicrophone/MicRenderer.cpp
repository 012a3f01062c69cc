/*
 * Renders playout items into samples and smooths each change between sound and silence. The flag
 * audible_ carries the last item's outcome to the next call and decides whether a fade is due.
 * Items must therefore be rendered in playout order, with the same decoder throughout.
 */
#include "FeatureMicrophone/MicRenderer.h"

#include <algorithm>

namespace velmora {

// A fade has to end within the single item it is applied to, hence the limit. At least one channel
// keeps the divisions in the fades defined.
MicRenderer::MicRenderer(int frameSamples, int channels, int fadeFrames)
    : fadeFrames_(std::min(fadeFrames, frameSamples)), frameSamples_(frameSamples),
      channels_(std::max(channels, 1)) {}

void MicRenderer::render(const MicPlayout& playout, MicDecoder& decoder, std::vector<float>& out) {
    // The vector may already hold earlier samples; the fades must touch only what this item
    // appends.
    const auto start = out.size();
    switch (playout.kind()) {
    case MicPlayout::Kind::frame:
        if (!decoder.decode(playout.bytes(), out)) decoder.conceal(out);
        if (!audible_) fadeIn(out, start);
        audible_ = true;
        return;
    case MicPlayout::Kind::conceal:
        decoder.conceal(out);
        if (!audible_) fadeIn(out, start);
        audible_ = true;
        return;
    case MicPlayout::Kind::silence:
    case MicPlayout::Kind::muted:
        if (audible_) {
            // One more frame, the repeated last one, faded out; then concealment starts from nothing.
            decoder.conceal(out);
            fadeOut(out, start);
            decoder.reset();
            audible_ = false;
        } else {
            out.resize(out.size() + static_cast<std::size_t>(std::max(frameSamples_, 0)) *
                                        static_cast<std::size_t>(channels_),
                       0.0f);
        }
        return;
    }
}

// The index k counts sample frames, so all channels of one instant share a gain. With a fade of 4
// the gains are 0, 0.25, 0.5 and 0.75, and later samples stay untouched.
void MicRenderer::fadeIn(std::vector<float>& out, std::size_t start) const {
    const auto channels = static_cast<std::size_t>(channels_);
    const auto fade = static_cast<float>(fadeFrames_);
    for (std::size_t i = start; i < out.size(); ++i) {
        const auto k = (i - start) / channels;
        if (k >= static_cast<std::size_t>(fadeFrames_)) break;
        out[i] *= std::clamp(static_cast<float>(k) / fade, 0.0f, 1.0f);
    }
}

// With a fade of 4 the gains are 0.75, 0.5, 0.25 and 0; the k + 1 makes the last step reach zero.
// Whatever follows the fade is zeroed, so the item ends in silence, and a fade of 0 mutes all of
// it without dividing.
void MicRenderer::fadeOut(std::vector<float>& out, std::size_t start) const {
    const auto channels = static_cast<std::size_t>(channels_);
    const auto fade = static_cast<float>(fadeFrames_);
    for (std::size_t i = start; i < out.size(); ++i) {
        const auto k = (i - start) / channels;
        const float gain = k < static_cast<std::size_t>(std::max(fadeFrames_, 0))
                               ? std::clamp(1.0f - static_cast<float>(k + 1) / fade, 0.0f, 1.0f)
                               : 0.0f;
        out[i] *= gain;
    }
}

} // namespace velmora
