#pragma once

// The phone's screen and camera as the computer receives them: real H.264 or HEVC (TestVideoEncoder)
// cut by the mirroring module's packetizer with parity, sealed as the phone seals (the camera's
// packets with the camera stream flag) and sent over UDP on 127.0.0.1 through a seeded impairment
// model on the real clock. The phone's end of the realtime path also answers what the computer
// sends: hellos with acknowledgements, NACKs with retransmissions and refresh requests with a key
// frame (each for the stream it names), clock-sync pings with pongs from a phone clock with its own
// offset and drift, and input batches through the input handler (SimulatedPhoneControl), whose
// acknowledgements go back on the same path; it counts the receiver feedback.
//
// `SimulatedPhoneMirroring` puts it behind a SimulatedPhoneServer: the server's hello acknowledgement
// offers its port, MirrorStart starts the stream and is answered with the stream's configuration,
// MirrorStop, MirrorPause and MirrorResume stop, pause and resume it, and the test can stop mirroring
// from the phone or change the stream's configuration (codec, size, epoch) while it runs.
//
// Its realtime endpoint is the phone's one: the microphone's audio frames (SimulatedPhoneMicService)
// leave through it too, so they share the impairment model and the phone's clock with the video.
//
// Threads of its own: one receives, one encodes and sends at the frame rate, one delivers through the
// impairment model. Every method may be called from any thread.

#include "Support/ImpairedRelay.h"
#include "Support/SimulatedPhoneServer.h"
#include "Support/TestVideoEncoder.h"

#include "VelmoraCrypto/RealtimeCounter.h"
#include "VelmoraCrypto/RealtimeKeys.h"
#include "VelmoraCrypto/RealtimeOpener.h"
#include "VelmoraCrypto/RealtimeSealer.h"
#include "VelmoraProtocol/MirroringMessages.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace velmora::test {

class SimulatedPhoneVideo {
public:
    struct Options {
        CodecKind codec = CodecKind::h264;
        int width = 320;
        int height = 640;
        int fps = 30;
        /// Parity group size (0: none).
        std::uint8_t fecK = 4;
        ImpairmentProfile impairment;
        std::uint64_t seed = 1;
        /// The phone's clock: this far ahead of the computer's, running this much fast.
        std::int64_t clockOffsetUs = 3'000'000;
        double driftPpm = 40;
        std::uint16_t epoch = 1;
        /// The first frame's identifier (frame n carries firstFrameID + n, wrapping).
        std::uint32_t firstFrameID = 0;
    };

    /// What the phone does with an input batch: the acknowledgement payloads to send back, in order.
    /// Called on the receiving thread.
    using InputHandler = std::function<std::vector<Bytes>(ByteView batch)>;

    /// The realtime keys and session token of the current session, once known.
    struct Session {
        RealtimeKeys keys;
        Bytes token;
    };
    using SessionSource = std::function<std::optional<Session>()>;

    explicit SimulatedPhoneVideo(Options options);
    ~SimulatedPhoneVideo();
    SimulatedPhoneVideo(const SimulatedPhoneVideo&) = delete;
    SimulatedPhoneVideo& operator=(const SimulatedPhoneVideo&) = delete;

    std::uint16_t port() const { return port_; }
    const Options& options() const { return options_; }
    /// Where the keys come from: asked whenever a datagram arrives that the keys in use (if any)
    /// cannot open; keys it gives are taken once a datagram opens with them, so each new session of
    /// the computer's (a reconnection) is served with its own keys.
    void setSessionSource(SessionSource source);
    /// Offers this path in the server's hello acknowledgement (its port) and takes the keys from the
    /// server's newest session. Call before the computer connects; calling it again changes nothing.
    void serveOn(SimulatedPhoneServer& server);
    /// Where input batches go; without one they are dropped.
    void setInputHandler(InputHandler handler);

    /// Seals a datagram of the phone's and sends it through the impairment model to the computer;
    /// nothing until the computer's first datagram (its hello) has shown where it is.
    void sendRealtime(RtType type, ByteView payload);

    // Each stream (the screen: mirror; the camera: camera) starts stopped, with the options' codec
    // and size, and runs at the options' frame rate.
    void startStreaming(RtStream stream = RtStream::mirror);
    void stopStreaming(RtStream stream = RtStream::mirror);
    void pauseStreaming(RtStream stream = RtStream::mirror);
    void resumeStreaming(RtStream stream = RtStream::mirror);
    /// A new encoder for this codec and size, a new epoch, and a key frame next.
    void changeStream(CodecKind codec, int width, int height, std::uint16_t epoch,
                      RtStream stream = RtStream::mirror);
    /// The rotation the stream's configuration announces, in degrees.
    void setRotation(std::uint32_t degrees, RtStream stream = RtStream::mirror);

    /// The stream as a StreamConfig (codec, size, fps, rotation, epoch).
    VLStreamConfig config(RtStream stream = RtStream::mirror) const;
    bool streaming(RtStream stream = RtStream::mirror) const;

    struct Counts {
        std::uint64_t framesSent = 0;
        std::uint64_t keyFrames = 0;
        std::uint64_t packetsSent = 0;
        std::uint64_t hellosAcked = 0;
        std::uint64_t nacks = 0;
        std::uint64_t retransmissions = 0;
        std::uint64_t refreshRequests = 0;
        std::uint64_t pongs = 0;
        std::uint64_t feedback = 0;
        std::uint64_t unopened = 0;
    };
    /// What went on for one stream; hellos, pongs and unopened datagrams belong to the whole path and
    /// are counted with the mirror stream.
    Counts counts(RtStream stream = RtStream::mirror) const;
    ImpairmentStats impairment() const { return relay_->stats(); }
    /// Sessions of the computer's whose keys the path has taken (the first included).
    std::size_t sessionsServed() const;

    /// The frame number drawn into a frame, from its identifier.
    std::uint32_t numberOf(std::uint32_t frameID) const { return frameID - options_.firstFrameID; }

private:
    struct Stream {
        bool streaming = false;
        bool paused = false;
        bool forceKey = true;
        CodecKind codec;
        int width;
        int height;
        std::uint16_t epoch;
        std::uint32_t rotation = 0;
        std::unique_ptr<TestVideoEncoder> encoder;
        std::uint32_t nextNumber = 0;
        // Recent frames' packets, for retransmissions.
        std::map<std::uint32_t, std::vector<std::pair<RtType, Bytes>>> history;
        std::deque<std::uint32_t> historyOrder;
        Counts counts;
    };

    void receiveLoop();
    void sendLoop();
    void handle(const OpenResult& opened);
    void sendFrame(RtStream stream);
    void sendSealed(RtType type, ByteView payload, RtStream stream = RtStream::mirror);
    std::uint64_t phoneNowUs() const;
    bool anyStreaming() const; // under mutex_
    Stream& at(RtStream stream) { return streams_[static_cast<std::size_t>(stream)]; }
    const Stream& at(RtStream stream) const { return streams_[static_cast<std::size_t>(stream)]; }

    const Options options_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<ImpairedRelay> relay_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    SessionSource sessionSource_;
    InputHandler inputHandler_;
    std::optional<Session> session_;
    std::unique_ptr<RealtimeOpener> opener_;
    std::unique_ptr<RealtimeSealer> sealer_;
    std::size_t sessions_ = 0;
    RealtimeCounter counter_;
    sockaddr_storage computer_{};
    socklen_t computerLength_ = 0;
    bool stopping_ = false;
    std::array<Stream, 2> streams_;

    std::thread receiver_;
    std::thread sender_;
};

/// The phone's mirroring service on a SimulatedPhoneServer, backed by a SimulatedPhoneVideo.
class SimulatedPhoneMirroring {
public:
    /// Offers the video's port in the server's hello acknowledgement and answers the mirroring
    /// requests on every connection. Attach before the computer connects.
    SimulatedPhoneMirroring(SimulatedPhoneServer& server, SimulatedPhoneVideo& video);

    /// Answers MirrorStart with this error instead of starting (BUSY, PERMISSION_REQUIRED, ...).
    void refuseWith(std::optional<VLErrorCode> code, std::string holder = {});
    /// The phone ends mirroring on its side and tells the computer.
    void stopFromPhone(VLMirrorStopped::Reason reason);
    /// Changes the running stream and announces the new configuration.
    void changeStream(CodecKind codec, int width, int height, std::uint16_t epoch);
    /// Called at each MirrorStart the phone accepts, before its stream starts (a phone's input service
    /// starts over with each run, SimulatedPhoneControl::reset).
    void onStart(std::function<void()> hook);

    std::size_t startsReceived() const { return starts_.load(); }

private:
    SimulatedPhoneServer& server_;
    SimulatedPhoneVideo& video_;
    std::atomic<std::size_t> starts_{0};
    std::mutex mutex_;
    std::optional<VLErrorCode> refusal_;
    std::string holder_;
    std::function<void()> onStart_;
};

} // namespace velmora::test
