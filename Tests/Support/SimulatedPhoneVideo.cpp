/*
 * Plays the phone's end of a realtime UDP path: encoded test frames go out, and whatever the
 * computer sends back is opened, counted and answered. One thread receives, adopting session keys
 * from a source when a datagram opens with them, while another encodes and sends each running
 * stream at the frame rate. Both seal through one function, which uses the shared sealer and
 * counter and hands the result to a relay that does the actual socket writes. Stream state, keys
 * and the computer's address are shared under one non-recursive mutex, so it is released before
 * encoding, answering or relaying. Nothing leaves until a first datagram has opened, since that is
 * what supplies the sealing keys and the destination. A small service on top maps the mirroring
 * envelopes of a phone server onto these stream controls.
 */
#include "Support/SimulatedPhoneVideo.h"

#include "FeatureMirroring/AnnexB.h"
#include "FeatureMirroring/FramePacketizer.h"
#include "VelmoraProtocol/RealtimeControl.h"
#include "VelmoraProtocol/VideoHeader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace velmora::test {

namespace {

// Frames kept per stream for retransmission: at 30 fps, 64 frames are about 2.1 seconds. A NACK
// for an older frame is counted but resends nothing.
constexpr std::size_t historyFrames = 64;

} // namespace

// The order matters: the socket and port, then the streams, then the relay, and the threads last,
// because both threads use everything set up before them.
SimulatedPhoneVideo::SimulatedPhoneVideo(Options options) : options_(options) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("simulated phone video: socket");
    // The zeroed port asks the system for an ephemeral one; the getsockname call below reads back
    // which one it chose.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("simulated phone video: bind");
    }
    // Room for a key frame's burst of datagrams.
    const int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    // Each stream owns its encoder, so frames of one do not disturb the other's prediction. Their
    // forceKey starts true, which makes the first frame of each a key frame.
    for (auto& stream : streams_) {
        stream.codec = options_.codec;
        stream.width = options_.width;
        stream.height = options_.height;
        stream.epoch = options_.epoch;
        stream.encoder = std::make_unique<TestVideoEncoder>(TestVideoEncoder::Options{
            .codec = stream.codec, .width = stream.width, .height = stream.height, .fps = options_.fps});
    }
    // The destination is looked up at delivery, not at sealing, so a datagram held back by the
    // relay goes to the computer's latest address. The address is copied under the lock and the
    // system call is made outside it.
    relay_ =
        std::make_unique<ImpairedRelay>(options_.impairment, options_.seed, [this](const Bytes& datagram) {
            sockaddr_storage to{};
            socklen_t toLength = 0;
            {
                std::lock_guard lock(mutex_);
                to = computer_;
                toLength = computerLength_;
            }
            // A zero length means no datagram has opened yet, so there is nowhere to send.
            if (toLength != 0)
                ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         toLength);
        });
    receiver_ = std::thread([this] { receiveLoop(); });
    sender_ = std::thread([this] { sendLoop(); });
}

// Teardown runs against the direction of the data. The threads are joined first because they hand
// datagrams to the relay; the relay goes next because its callback writes to the descriptor, which
// is closed last. The receiver does not wait on the condition variable and notices the flag at its
// next poll timeout.
SimulatedPhoneVideo::~SimulatedPhoneVideo() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    sender_.join();
    receiver_.join();
    relay_.reset();
    ::close(fd_);
}

// The source is called with mutex_ held, so it must not call methods of this object that lock it.
// A new source changes nothing for the current session until a datagram fails to open.
void SimulatedPhoneVideo::setSessionSource(SessionSource source) {
    std::lock_guard lock(mutex_);
    sessionSource_ = std::move(source);
}

// The session source keeps a reference to the server, so the server must remain alive while this
// object can still receive. Only the port is changed in the acknowledgement; its other fields go
// back as they were read.
void SimulatedPhoneVideo::serveOn(SimulatedPhoneServer& server) {
    auto ack = server.helloAck();
    ack.set_rt_port(port());
    server.setHelloAck(ack);
    // The keys follow from the acknowledgement's secret and both nonces, known once the computer said
    // Hello (read on the receiving thread, never on the server's).
    setSessionSource([&server]() -> std::optional<Session> {
        // Read afresh at each call: a later Hello brings another nonce and therefore other keys,
        // even though the server's secret stays the same. Before the first Hello there is no
        // session to give.
        const auto hello = server.lastHello();
        if (!hello) return std::nullopt;
        const auto sent = server.helloAck();
        return Session{RealtimeKeys::derive(asBytes(sent.rt_secret()), asBytes(hello->session_nonce()),
                                            asBytes(sent.session_nonce())),
                       Bytes(sent.session_token().begin(), sent.session_token().end())};
    });
}

void SimulatedPhoneVideo::setInputHandler(InputHandler handler) {
    std::lock_guard lock(mutex_);
    inputHandler_ = std::move(handler);
}

// Goes out with the mirror stream's marking, the default of sendSealed.
void SimulatedPhoneVideo::sendRealtime(RtType type, ByteView payload) {
    sendSealed(type, payload);
}

// Also ends a pause. Frame numbers continue from the previous run, so identifiers in the history
// are not reused by a restart. The notification spares the idle sender the rest of its wait.
void SimulatedPhoneVideo::startStreaming(RtStream stream) {
    {
        std::lock_guard lock(mutex_);
        auto& s = at(stream);
        s.streaming = true;
        s.paused = false;
        s.forceKey = true;
    }
    changed_.notify_all();
}

// The sender reads this flag once per round, so a frame it has already begun may still leave after
// this returns.
void SimulatedPhoneVideo::stopStreaming(RtStream stream) {
    std::lock_guard lock(mutex_);
    at(stream).streaming = false;
}

void SimulatedPhoneVideo::pauseStreaming(RtStream stream) {
    std::lock_guard lock(mutex_);
    at(stream).paused = true;
}

// Clears only the pause: a stream that was stopped stays stopped. The forced key frame lets the
// computer decode again without the frames before the gap.
void SimulatedPhoneVideo::resumeStreaming(RtStream stream) {
    {
        std::lock_guard lock(mutex_);
        auto& s = at(stream);
        s.paused = false;
        s.forceKey = true;
    }
    changed_.notify_all();
}

void SimulatedPhoneVideo::changeStream(CodecKind codec, int width, int height, std::uint16_t epoch,
                                       RtStream stream) {
    // Built before the lock is taken, so creating an encoder does not hold up the other threads.
    auto encoder = std::make_unique<TestVideoEncoder>(
        TestVideoEncoder::Options{.codec = codec, .width = width, .height = height, .fps = options_.fps});
    std::lock_guard lock(mutex_);
    auto& s = at(stream);
    s.codec = codec;
    s.width = width;
    s.height = height;
    s.epoch = epoch;
    // If the sender has borrowed the old encoder, this slot is empty now; filling it makes
    // sendFrame discard the old one when it comes back. That frame still goes out with the old
    // epoch.
    s.encoder = std::move(encoder);
    s.forceKey = true;
}

// Changes what config() reports; the encoder and its pictures are untouched.
void SimulatedPhoneVideo::setRotation(std::uint32_t degrees, RtStream stream) {
    std::lock_guard lock(mutex_);
    at(stream).rotation = degrees;
}

VLStreamConfig SimulatedPhoneVideo::config(RtStream stream) const {
    std::lock_guard lock(mutex_);
    const auto& s = at(stream);
    VLStreamConfig config;
    config.set_codec(s.codec == CodecKind::hevc ? v1::VIDEO_CODEC_HEVC : v1::VIDEO_CODEC_H264);
    config.set_width(static_cast<std::uint32_t>(s.width));
    config.set_height(static_cast<std::uint32_t>(s.height));
    config.set_fps(static_cast<std::uint32_t>(options_.fps));
    config.set_rotation_degrees(s.rotation);
    config.set_stream_epoch(s.epoch);
    return config;
}

bool SimulatedPhoneVideo::streaming(RtStream stream) const {
    std::lock_guard lock(mutex_);
    return at(stream).streaming && !at(stream).paused;
}

// Takes no lock itself because sendLoop calls it while holding mutex_, and locking twice would
// deadlock.
bool SimulatedPhoneVideo::anyStreaming() const {
    for (const auto& s : streams_)
        if (s.streaming && !s.paused) return true;
    return false;
}

std::size_t SimulatedPhoneVideo::sessionsServed() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

SimulatedPhoneVideo::Counts SimulatedPhoneVideo::counts(RtStream stream) const {
    std::lock_guard lock(mutex_);
    return at(stream).counts;
}

std::uint64_t SimulatedPhoneVideo::phoneNowUs() const {
    const auto local = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // Drift scales the whole steady-clock reading. At 40 ppm, a reading of 1,000,000,000 us
    // becomes about 1,000,040,000, and an offset of 3,000,000 then gives about 1,003,040,000.
    const double drifted = static_cast<double>(local) * (1.0 + options_.driftPpm / 1e6);
    // A negative offset works too: its unsigned conversion wraps, and the addition modulo 2^64
    // comes out as a subtraction.
    return static_cast<std::uint64_t>(drifted) + static_cast<std::uint64_t>(options_.clockOffsetUs);
}

// --- Receiving -------------------------------------------------------------------------------------

void SimulatedPhoneVideo::receiveLoop() {
    // Large enough for the biggest UDP datagram, so nothing is cut off before opening.
    std::array<std::uint8_t, 65'536> buffer{};
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        // The 20 ms limit brings the loop back to stopping_; a receive that blocked without limit
        // would leave the destructor stuck in join.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const auto n =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) continue;
        const ByteView datagram(buffer.data(), static_cast<std::size_t>(n));
        std::optional<OpenResult> opened;
        {
            std::lock_guard lock(mutex_);
            if (opener_) opened = opener_->open(datagram);
            if (!opened || opened->status != OpenStatus::ok) {
                // Every session of the computer's has keys of its own: a datagram the current keys
                // cannot open may be the first of a new session (a reconnection), whose keys the
                // source knows by now. They are taken once a datagram opens with them.
                auto fresh = sessionSource_ ? sessionSource_() : std::nullopt;
                // Keys equal to the current ones are not tried again, as a success would count the
                // same session twice.
                if (fresh && (!session_ || fresh->keys != session_->keys)) {
                    auto opener = std::make_unique<RealtimeOpener>(fresh->keys.macToPhone);
                    auto retried = opener->open(datagram);
                    if (retried.status == OpenStatus::ok) {
                        opener_ = std::move(opener);
                        sealer_ = std::make_unique<RealtimeSealer>(fresh->keys.phoneToMac);
                        // Opener, sealer and session change under one lock, so no packet is sealed
                        // with one session's keys while another's token is in force. The session
                        // is moved last because the sealer above still reads its keys. The counter
                        // runs on across sessions.
                        session_ = std::move(fresh);
                        ++sessions_;
                        opened = std::move(retried);
                    }
                }
            }
            if (!opened || opened->status != OpenStatus::ok) {
                ++at(RtStream::mirror).counts.unopened;
                continue;
            }
            // Taken only from datagrams that opened, so a stray one cannot redirect the stream,
            // while a reconnection from a new port moves it at once.
            computer_ = from;
            computerLength_ = fromLength;
        }
        // Called without the lock, which handle and sendSealed take themselves.
        handle(*opened);
    }
}

void SimulatedPhoneVideo::handle(const OpenResult& opened) {
    switch (opened.type) {
    case RtType::rtHello: {
        Bytes token;
        {
            std::lock_guard lock(mutex_);
            // The session is set whenever a datagram has opened, because it is installed together
            // with the opener.
            token = session_->token;
            // The hello must carry exactly the session token; any other is dropped without an
            // answer or a count.
            if (opened.plaintext != token) return;
            ++at(RtStream::mirror).counts.hellosAcked;
        }
        sendSealed(RtType::rtHelloAck, token);
        return;
    }
    case RtType::nack: {
        const auto nack = Nack::decode(opened.plaintext);
        if (!nack) return;
        std::vector<Bytes> resend;
        {
            std::lock_guard lock(mutex_);
            auto& stream = at(opened.stream);
            ++stream.counts.nacks;
            const auto frame = stream.history.find(nack->frameID);
            if (frame == stream.history.end()) return;
            // Copies follow the order of the NACK: indices 2 and 5 give two packets, and an index
            // no fragment has gives none. Parity packets are in the history too but are skipped,
            // since the indices name video fragments.
            for (const auto index : nack->fragmentIndices)
                for (const auto& [type, packet] : frame->second) {
                    if (type != RtType::videoFragment) continue;
                    if (VideoHeader::decode(packet)->fragmentIndex != index) continue;
                    auto copy = packet;
                    // Byte 8 holds the header's flags. Only the copy is marked, so the stored
                    // packet stays as first sent.
                    copy[8] |= VideoFlags::retransmission;
                    resend.push_back(std::move(copy));
                }
            stream.counts.retransmissions += resend.size();
        }
        // The history holds unsealed packets, so each resend is sealed anew with a counter value
        // of its own.
        for (const auto& packet : resend)
            sendSealed(RtType::videoFragment, packet, opened.stream);
        return;
    }
    case RtType::refreshRequest: {
        std::lock_guard lock(mutex_);
        ++at(opened.stream).counts.refreshRequests;
        // A flag rather than a queue: several requests before the next frame yield one key frame.
        at(opened.stream).forceKey = true;
        return;
    }
    case RtType::clockSyncPing: {
        const auto ping = ClockSyncPing::decode(opened.plaintext);
        if (!ping) return;
        // Receipt time, taken before any other work; the transmit time is read while the pong is
        // built. Delay added by the relay comes after both and so looks like network delay.
        const auto t1 = phoneNowUs();
        const auto pong = ClockSyncPong{ping->t0, t1, phoneNowUs()}.encode();
        {
            std::lock_guard lock(mutex_);
            ++at(RtStream::mirror).counts.pongs;
        }
        sendSealed(RtType::clockSyncPong, pong);
        return;
    }
    case RtType::rtFeedback: {
        std::lock_guard lock(mutex_);
        ++at(opened.stream).counts.feedback;
        return;
    }
    case RtType::inputBatch: {
        InputHandler handler;
        {
            std::lock_guard lock(mutex_);
            // Copied so that it runs outside the lock and may itself call this object, for example
            // sendRealtime.
            handler = inputHandler_;
        }
        if (!handler) return;
        for (const auto& ack : handler(opened.plaintext))
            sendSealed(RtType::inputAck, ack);
        return;
    }
    default:
        return;
    }
}

// Called from several threads, so the counter is drawn and used under one lock and no value serves
// twice, whatever the type or stream. Before the first session the payload is dropped.
void SimulatedPhoneVideo::sendSealed(RtType type, ByteView payload, RtStream stream) {
    Bytes datagram;
    {
        std::lock_guard lock(mutex_);
        if (!sealer_) return;
        datagram = sealer_->seal(type, counter_.next(), payload, stream);
    }
    // Outside the lock, because the relay's delivery callback takes mutex_ as well. Two threads
    // may therefore reach the relay in another order than their counters.
    relay_->send(std::move(datagram));
}

// --- Sending ---------------------------------------------------------------------------------------

void SimulatedPhoneVideo::sendLoop() {
    // Whole microseconds: 30 fps gives 33,333. The frame rate must be positive.
    const auto interval = std::chrono::microseconds(1'000'000 / options_.fps);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!anyStreaming() || !sealer_) {
            // The wait is bounded because the receiver installs a sealer without notifying.
            // Resetting the deadline afterwards keeps an idle second at 30 fps from being made up
            // as a burst of 30 frames.
            changed_.wait_for(lock, std::chrono::milliseconds(10));
            next = std::chrono::steady_clock::now();
            continue;
        }
        const bool mirror = at(RtStream::mirror).streaming && !at(RtStream::mirror).paused;
        const bool camera = at(RtStream::camera).streaming && !at(RtStream::camera).paused;
        lock.unlock();
        if (mirror) sendFrame(RtStream::mirror);
        if (camera) sendFrame(RtStream::camera);
        // The deadline advances by a fixed step, so encoding time does not lower the rate; after a
        // slow round the sleep returns at once until the loop has caught up.
        next += interval;
        std::this_thread::sleep_until(next);
        lock.lock();
    }
}

void SimulatedPhoneVideo::sendFrame(RtStream which) {
    // The encoder is used only here, on the sending thread, but may be replaced by changeStream:
    // it is taken under the lock and encoding happens outside it.
    std::unique_ptr<TestVideoEncoder> encoder;
    bool key = false;
    std::uint32_t number = 0;
    CodecKind codec{};
    std::uint16_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        auto& s = at(which);
        encoder = std::move(s.encoder);
        // Reading and clearing in one step under the lock means a refresh request that arrives
        // during encoding sets the flag again and applies to the next frame.
        key = std::exchange(s.forceKey, false);
        number = s.nextNumber++;
        codec = s.codec;
        epoch = s.epoch;
    }
    // The picture is captured before it is encoded: its capture time is taken first.
    const std::uint64_t captureUs = phoneNowUs();
    const auto unit = encoder->encode(number, key);
    {
        std::lock_guard lock(mutex_);
        auto& s = at(which);
        if (!s.encoder) s.encoder = std::move(encoder); // unless changeStream replaced it meanwhile
    }
    std::uint8_t flags = 0;
    // Follows what the encoder produced, not what was asked of it.
    if (unit.key) flags |= VideoFlags::sync;
    const auto units = AnnexB::nalUnits(unit.data);
    if (std::any_of(units.begin(), units.end(),
                    [&](const Bytes& u) { return AnnexB::isParameterSet(u, codec); }))
        flags |= VideoFlags::parameterSets;
    // Wraps as unsigned: a first identifier of 4,294,967,295 gives frame 1 the identifier 0, and
    // numberOf turns that back into 1.
    const std::uint32_t frameID = options_.firstFrameID + number;
    std::vector<std::pair<RtType, Bytes>> packets;
    FramePacketizer{}.packetize(unit.data, frameID, flags, epoch, captureUs, options_.fecK,
                                [&](RtType type, ByteView packet) {
                                    packets.emplace_back(type, Bytes(packet.begin(), packet.end()));
                                });
    {
        std::lock_guard lock(mutex_);
        auto& s = at(which);
        ++s.counts.framesSent;
        if (unit.key) ++s.counts.keyFrames;
        s.counts.packetsSent += packets.size();
        // Stored before the first packet is sent, so a NACK provoked by the earliest fragments
        // already finds the frame.
        s.history[frameID] = packets;
        s.historyOrder.push_back(frameID);
        // Evicts by sending order, not by map order: after a wrap the newest identifiers are the
        // smallest keys and would be dropped first.
        while (s.historyOrder.size() > historyFrames) {
            s.history.erase(s.historyOrder.front());
            s.historyOrder.pop_front();
        }
    }
    for (const auto& [type, packet] : packets)
        sendSealed(type, packet, which);
}

// --- The mirroring service ---------------------------------------------------------------------------

SimulatedPhoneMirroring::SimulatedPhoneMirroring(SimulatedPhoneServer& server, SimulatedPhoneVideo& video)
    : server_(server), video_(video) {
    // The scripts below capture this object, so it must outlive the server's use of them.
    video.serveOn(server);
    server.on(VLEnvelope::kMirrorStart, [this](const VLEnvelope&) {
        // Counts refused starts as well, since the refusal is checked afterwards.
        ++starts_;
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (refusal_) return PhoneAction::replyError(*refusal_, "refused", holder_);
            hook = onStart_;
        }
        // Run without the lock, so the hook may call refuseWith or onStart.
        if (hook) hook();
        // Streaming begins before the reply is sent, so the first frames can reach the computer
        // ahead of MirrorStarted. A start while already running just forces another key frame.
        video_.startStreaming();
        VLEnvelope reply;
        *reply.mutable_mirror_started()->mutable_config() = video_.config();
        return PhoneAction::reply(reply);
    });
    server.on(VLEnvelope::kMirrorStop, [this](const VLEnvelope&) {
        video_.stopStreaming();
        return PhoneAction::ignore();
    });
    server.on(VLEnvelope::kMirrorPause, [this](const VLEnvelope&) {
        video_.pauseStreaming();
        return PhoneAction::ignore();
    });
    server.on(VLEnvelope::kMirrorResume, [this](const VLEnvelope&) {
        video_.resumeStreaming();
        return PhoneAction::ignore();
    });
}

// No code lifts the refusal, and the holder is replaced at each call.
void SimulatedPhoneMirroring::refuseWith(std::optional<VLErrorCode> code, std::string holder) {
    std::lock_guard lock(mutex_);
    refusal_ = code;
    holder_ = std::move(holder);
}

void SimulatedPhoneMirroring::onStart(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onStart_ = std::move(hook);
}

// Blocks until the notice is written or the wait runs out, so it must not be called from the
// onStart hook, which runs inside a server script.
void SimulatedPhoneMirroring::stopFromPhone(VLMirrorStopped::Reason reason) {
    video_.stopStreaming();
    VLEnvelope notice;
    notice.mutable_mirror_stopped()->set_reason(reason);
    server_.send(notice);
}

// The video changes first so that config() already describes the new stream. Frames of the new
// epoch may therefore arrive before the notice does.
void SimulatedPhoneMirroring::changeStream(CodecKind codec, int width, int height, std::uint16_t epoch) {
    video_.changeStream(codec, width, height, epoch);
    VLEnvelope notice;
    *notice.mutable_mirror_config_changed()->mutable_config() = video_.config();
    server_.send(notice);
}

} // namespace velmora::test
