#pragma once

// The phone's screen as the computer receives it: real H.264 or HEVC (TestVideoEncoder) cut by the
// mirroring module's packetizer with parity, sealed as the phone seals and sent over UDP on
// 127.0.0.1 through a seeded impairment model on the real clock. The phone's end of the realtime
// path also answers what the computer sends: hellos with acknowledgements, NACKs with
// retransmissions, refresh requests with a key frame, clock-sync pings with pongs from a phone clock
// with its own offset and drift; it counts the receiver feedback.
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
    /// Where the keys come from: asked whenever a datagram arrives and none are known yet.
    void setSessionSource(SessionSource source);
    /// Makes this the realtime endpoint of `server`'s sessions: its hello acknowledgement offers this
    /// port, and the keys follow from each session's hello. Call before the computer connects.
    void serveRealtimeOf(SimulatedPhoneServer& server);

    /// Seals a datagram of the phone's and sends it through the impairment model to the computer;
    /// nothing until the computer's first datagram (its hello) has shown where it is.
    void sendRealtime(RtType type, ByteView payload);

    void startStreaming();
    void stopStreaming();
    void pauseStreaming();
    void resumeStreaming();
    /// A new encoder for this codec and size, a new epoch, and a key frame next.
    void changeStream(CodecKind codec, int width, int height, std::uint16_t epoch);

    /// The stream as a StreamConfig (codec, size, fps, epoch).
    VLStreamConfig config() const;
    bool streaming() const;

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
    Counts counts() const;
    ImpairmentStats impairment() const { return relay_->stats(); }

    /// The frame number drawn into a frame, from its identifier.
    std::uint32_t numberOf(std::uint32_t frameID) const { return frameID - options_.firstFrameID; }

private:
    void receiveLoop();
    void sendLoop();
    void handle(const OpenResult& opened);
    void sendFrame();
    void sendSealed(RtType type, ByteView payload);
    std::uint64_t phoneNowUs() const;

    const Options options_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<ImpairedRelay> relay_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    SessionSource sessionSource_;
    std::optional<Session> session_;
    std::unique_ptr<RealtimeOpener> opener_;
    std::unique_ptr<RealtimeSealer> sealer_;
    RealtimeCounter counter_;
    sockaddr_storage computer_{};
    socklen_t computerLength_ = 0;
    bool streaming_ = false;
    bool paused_ = false;
    bool stopping_ = false;
    bool forceKey_ = true;
    CodecKind codec_;
    int width_;
    int height_;
    std::uint16_t epoch_;
    std::unique_ptr<TestVideoEncoder> encoder_;
    std::uint32_t nextNumber_ = 0;
    // Recent frames' packets, for retransmissions.
    std::map<std::uint32_t, std::vector<std::pair<RtType, Bytes>>> history_;
    std::deque<std::uint32_t> historyOrder_;
    Counts counts_;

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

    std::size_t startsReceived() const { return starts_.load(); }

private:
    SimulatedPhoneServer& server_;
    SimulatedPhoneVideo& video_;
    std::atomic<std::size_t> starts_{0};
    std::mutex mutex_;
    std::optional<VLErrorCode> refusal_;
    std::string holder_;
};

} // namespace velmora::test
