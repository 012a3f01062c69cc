#pragma once

// The output seams the desktop client drives and the Linux device outputs implement: the virtual
// webcam, the virtual microphone and the phone's files mounted as a folder. The client never makes
// one itself: a front end hands in the device it opened (the webcam, the microphone) or a factory
// through the platform record (the folder).

#include "FeatureCamera/CameraOrientation.h"
#include "FeatureCamera/CameraPlaceholder.h"
#include "FeatureFiles/FolderMount.h"
#include "FeatureMicrophone/MicOutput.h"
#include "FeatureMirroring/VideoDecoding.h"
#include "VelmoraCore/AsyncStream.h"

#include <memory>

namespace velmora {

/// The virtual webcam: a video device any application of the computer can open. It shows the phone
/// camera's decoded frames (`submit`, on the video decoder's queue, in decoding order) and, while no
/// phone frame arrives, a placeholder picture; the desktop client sets `starting` while a phone
/// session is up and `notConnected` while none is. Any thread.
class VirtualCamera : public FramePresenting {
public:
    /// The number of applications reading the device: the current number first, then every change.
    /// When the stream ends the client stops following it.
    virtual AsyncStream<int> readerUpdates() = 0;
    /// The picture shown while no phone frame arrives.
    virtual void setPlaceholder(CameraPlaceholder placeholder) = 0;
    /// The turn and mirroring applied to the frames submitted after it.
    virtual void setOrientation(CameraOrientation orientation) = 0;
};

/// The virtual microphone: an audio source any application can record from. Any thread.
class VirtualMicrophone {
public:
    virtual ~VirtualMicrophone() = default;
    /// Where the microphone feature writes the decoded audio; the same object for the device's life.
    virtual std::shared_ptr<MicOutput> output() = 0;
    /// Whether an application records from the device: the current value first, then every change.
    virtual AsyncStream<bool> readingUpdates() = 0;
};

} // namespace velmora
