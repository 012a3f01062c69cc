#pragma once

#include "FeatureMirroring/VideoDecoding.h"
#include "VelmoraDesktop/Events.h"

#include <memory>

namespace velmora {

/// The slot in which the host's camera preview sits; the desktop client owns it and replaces its
/// content whenever the host sets or clears the preview.
using PreviewSlot = Locked<std::shared_ptr<FramePresenting>>;

/// Hands each decoded camera frame to the virtual webcam (when there is one) and then to whatever
/// preview is in the slot at that moment. Both get the same frame; the picture is shared, not
/// copied. `submit` runs on the video decoder's queue and holds the slot's mutex only to copy the
/// reference, so the host may change the preview from any thread without waiting for a frame.
class CameraFanOut final : public FramePresenting {
public:
    CameraFanOut(std::shared_ptr<FramePresenting> camera, std::shared_ptr<PreviewSlot> preview)
        : camera_(std::move(camera)), preview_(std::move(preview)) {}

    void submit(DecodedFrame frame) override {
        if (camera_) camera_->submit(frame);
        if (auto preview = preview_->get()) preview->submit(std::move(frame));
    }

private:
    const std::shared_ptr<FramePresenting> camera_;
    const std::shared_ptr<PreviewSlot> preview_;
};

} // namespace velmora
