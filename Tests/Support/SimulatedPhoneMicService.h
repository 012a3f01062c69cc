#pragma once

// The phone's microphone service on a SimulatedPhoneServer: its hello acknowledgement offers the
// microphone ("mic.v1"), MicStart starts a stream of the simulated phone's microphone (or is refused
// as the test says) and is answered with the stream's description, MicControl applies the settings
// (muting) and answers with the stream as it then runs, and MicStop ends the stream. While it runs, a
// thread of its own captures each 10 ms frame when it is due on the real clock and sends it as a
// realtime audio frame through the phone's realtime endpoint (a SimulatedPhoneVideo, whose hello
// acknowledgements, sealing, clock and impairment model it shares). The test can also have the phone
// change its epoch, mute, pause (frames are captured but not sent), resume, or stop the stream itself.
//
// The phone's clock is the video's: offset and drift come from the video's options. Times are
// desktop times on the steady clock (nanoseconds since its epoch), as `SimulatedPhoneMicrophone`
// takes them. Every method may be called from any thread but the server's.

#include "Support/SimulatedPhoneMicrophone.h"
#include "Support/SimulatedPhoneServer.h"
#include "Support/SimulatedPhoneVideo.h"

#include "VelmoraProtocol/MicMessages.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::test {

class SimulatedPhoneMicService {
public:
    /// Attach before the computer connects. `config` describes the streams (codec, channels,
    /// redundancy); its clock fields are replaced by the video's.
    SimulatedPhoneMicService(SimulatedPhoneServer& server, SimulatedPhoneVideo& video,
                             SimulatedPhoneMicrophone::Config config);
    ~SimulatedPhoneMicService();
    SimulatedPhoneMicService(const SimulatedPhoneMicService&) = delete;
    SimulatedPhoneMicService& operator=(const SimulatedPhoneMicService&) = delete;

    /// Answers MicStart with this error instead of starting (BUSY, PERMISSION_REQUIRED, ...).
    void refuseWith(std::optional<VLErrorCode> code, std::string holder = {});
    /// The phone restarts its stream: the next frame has the next epoch and sequence number
    /// `firstSeq`. Gives the signal position (sample) of that frame (0 without a stream).
    std::uint64_t changeEpoch(std::uint32_t firstSeq);
    /// Frames carry the muted flag (and silence) until unmuted. Gives the signal position (sample) of
    /// the first frame the change applies to (0 without a stream).
    std::uint64_t setMuted(bool muted);
    /// The phone pauses the stream (a call takes the microphone) and tells the computer: frames are
    /// captured but not sent until `resume`.
    void pause(VLMicPaused::Reason reason);
    void resume();
    /// The phone ends the stream on its side and tells the computer.
    void stopFromPhone(VLMicStopped::Reason reason, std::string takenOverBy = {});

    bool streaming() const;
    std::size_t startsReceived() const;
    std::size_t stopsReceived() const;
    /// Frames sent in the current (or last) stream.
    std::uint64_t framesSent() const;
    /// Frames of the current (or last) stream that went out more than a frame (10 ms) after they
    /// were due: the machine held this thread up, and they reach the computer in a burst.
    std::uint64_t framesSentLate() const;
    /// The longest a frame of the current (or last) stream went out after it was due (nanoseconds).
    std::uint64_t longestSendDelay() const;
    /// Where the current (or last) stream's signal was at desktop time `nanos`, and when it was
    /// captured at signal position `n` (see SimulatedPhoneMicrophone); 0 before any stream.
    double sourceAt(double nanos) const;
    double captureNanos(double n) const;

private:
    void sendLoop();
    VLMicStarted started() const; // under mutex_

    SimulatedPhoneServer& server_;
    SimulatedPhoneVideo& video_;
    SimulatedPhoneMicrophone::Config config_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<VLErrorCode> refusal_;
    std::string holder_;
    std::unique_ptr<SimulatedPhoneMicrophone> microphone_;
    bool streaming_ = false;
    bool paused_ = false;
    bool muted_ = false;
    bool stopping_ = false;
    std::size_t starts_ = 0;
    std::size_t stops_ = 0;
    std::uint64_t framesSent_ = 0;
    std::uint64_t framesSentLate_ = 0;
    std::uint64_t longestSendDelay_ = 0;
    std::thread sender_;
};

} // namespace velmora::test
