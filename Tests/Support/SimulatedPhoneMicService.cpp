/*
 * Plays the phone's microphone over a simulated server and the realtime link of the simulated
 * video. Handlers on the server start, adjust and stop the stream, while a sender thread takes
 * each frame from the microphone when it falls due and sends it. The handlers, the test's calls
 * and the sender share one state under mutex_, and the condition variable wakes the sender for a
 * start or the end. Notices and frames are sent with the lock released.
 */
#include "Support/SimulatedPhoneMicService.h"

#include "VelmoraProtocol/SessionVocabulary.h"
#include "VelmoraTransport/RealtimeQueue.h"

#include <algorithm>
#include <chrono>

namespace velmora::test {

namespace {

std::uint64_t steadyNanos() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

} // namespace

SimulatedPhoneMicService::SimulatedPhoneMicService(SimulatedPhoneServer& server, SimulatedPhoneVideo& video,
                                                   SimulatedPhoneMicrophone::Config config)
    : server_(server), video_(video), config_(config) {
    // One phone, one clock: the one its video pongs and capture times are read from.
    config_.clockOffsetUs = video.options().clockOffsetUs;
    config_.driftPPM = video.options().driftPpm;
    video.serveOn(server);
    // Adds to the answer the server already has, so capabilities set earlier stay.
    auto ack = server.helloAck();
    ack.add_capabilities(std::string(Capabilities::mic));
    server.setHelloAck(ack);

    // A refused start is counted but leaves a running stream untouched. An accepted one replaces
    // the microphone, with its schedule beginning now, and zeroes the send figures, which
    // therefore cover the latest stream only.
    server.on(VLEnvelope::kMicStart, [this](const VLEnvelope& request) {
        std::lock_guard lock(mutex_);
        ++starts_;
        if (refusal_) return PhoneAction::replyError(*refusal_, "refused", holder_);
        microphone_ = std::make_unique<SimulatedPhoneMicrophone>(config_, steadyNanos());
        muted_ = request.mic_start().settings().muted();
        microphone_->setMuted(muted_);
        streaming_ = true;
        paused_ = false;
        framesSent_ = 0;
        framesSentLate_ = 0;
        longestSendDelay_ = 0;
        changed_.notify_all();
        VLEnvelope reply;
        *reply.mutable_mic_started() = started();
        return PhoneAction::reply(reply);
    });
    // Only the mute flag is taken from the request. Before the first accepted start it is merely
    // kept, and that start overwrites it.
    server.on(VLEnvelope::kMicControl, [this](const VLEnvelope& request) {
        std::lock_guard lock(mutex_);
        muted_ = request.mic_control().settings().muted();
        if (microphone_) microphone_->setMuted(muted_);
        VLEnvelope reply;
        *reply.mutable_mic_started() = started();
        return PhoneAction::reply(reply);
    });
    // The microphone stays, so sourceAt and captureNanos still answer for the ended stream.
    server.on(VLEnvelope::kMicStop, [this](const VLEnvelope&) {
        std::lock_guard lock(mutex_);
        ++stops_;
        streaming_ = false;
        return PhoneAction::ignore();
    });
    sender_ = std::thread([this] { sendLoop(); });
}

SimulatedPhoneMicService::~SimulatedPhoneMicService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined without the lock, which the sender needs in order to see stopping_ and leave.
    sender_.join();
}

// Takes no lock itself: the handlers call it with mutex_ held.
VLMicStarted SimulatedPhoneMicService::started() const {
    VLMicStarted started;
    started.set_codec(config_.codec == AudioFrameCodec::opus ? v1::AUDIO_CODEC_OPUS
                                                             : v1::AUDIO_CODEC_PCM_S16LE);
    started.set_sample_rate(48'000);
    started.set_channels(static_cast<std::uint32_t>(config_.channels));
    // 480 samples at 48,000 a second make a frame of 10 ms.
    started.set_frame_samples(480);
    auto* bottom = started.add_inputs();
    bottom->set_id("bottom");
    bottom->set_name("Bottom");
    auto* back = started.add_inputs();
    back->set_id("back");
    back->set_name("Back");
    started.mutable_settings()->set_muted(muted_);
    started.mutable_settings()->set_input_id("bottom");
    return started;
}

void SimulatedPhoneMicService::refuseWith(std::optional<VLErrorCode> code, std::string holder) {
    std::lock_guard lock(mutex_);
    refusal_ = code;
    holder_ = std::move(holder);
}

// Both steps happen under one lock, so the sender cannot take a frame between the change and the
// reading of the next sample. Gives 0 when no start was accepted yet.
std::uint64_t SimulatedPhoneMicService::changeEpoch(std::uint32_t firstSeq) {
    std::lock_guard lock(mutex_);
    if (!microphone_) return 0;
    microphone_->changeEpoch(firstSeq);
    return microphone_->nextFirstSample();
}

std::uint64_t SimulatedPhoneMicService::setMuted(bool muted) {
    std::lock_guard lock(mutex_);
    muted_ = muted;
    if (!microphone_) return 0;
    microphone_->setMuted(muted);
    return microphone_->nextFirstSample();
}

// The flag changes before the notice goes out, but a frame the sender had already taken may still
// follow the notice.
void SimulatedPhoneMicService::pause(VLMicPaused::Reason reason) {
    {
        std::lock_guard lock(mutex_);
        paused_ = true;
    }
    VLEnvelope notice;
    notice.mutable_mic_paused()->set_reason(reason);
    server_.send(notice);
}

// Frames that fell due during the pause were taken and discarded, so sending goes on at the
// current frame, with no backlog.
void SimulatedPhoneMicService::resume() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    VLEnvelope notice;
    notice.mutable_mic_resumed();
    server_.send(notice);
}

// Not counted in stopsReceived(), which counts the computer's requests only.
void SimulatedPhoneMicService::stopFromPhone(VLMicStopped::Reason reason, std::string takenOverBy) {
    {
        std::lock_guard lock(mutex_);
        streaming_ = false;
    }
    VLEnvelope notice;
    notice.mutable_mic_stopped()->set_reason(reason);
    notice.mutable_mic_stopped()->set_taken_over_by(std::move(takenOverBy));
    server_.send(notice);
}

// Stays true during a pause.
bool SimulatedPhoneMicService::streaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

std::size_t SimulatedPhoneMicService::startsReceived() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::size_t SimulatedPhoneMicService::stopsReceived() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

std::uint64_t SimulatedPhoneMicService::framesSentLate() const {
    std::lock_guard lock(mutex_);
    return framesSentLate_;
}

std::uint64_t SimulatedPhoneMicService::longestSendDelay() const {
    std::lock_guard lock(mutex_);
    return longestSendDelay_;
}

std::uint64_t SimulatedPhoneMicService::framesSent() const {
    std::lock_guard lock(mutex_);
    return framesSent_;
}

double SimulatedPhoneMicService::sourceAt(double nanos) const {
    std::lock_guard lock(mutex_);
    return microphone_ ? microphone_->sourceAt(nanos) : 0;
}

double SimulatedPhoneMicService::captureNanos(double n) const {
    std::lock_guard lock(mutex_);
    return microphone_ ? microphone_->captureNanos(n) : 0;
}

void SimulatedPhoneMicService::sendLoop() {
    // The phone captures on a device of its own, which this machine's load does not hold up: the
    // sender runs at a queue thread's raised priority where the process may raise it (its late sends
    // are counted either way).
    RealtimeQueue::raiseCallingThread();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!streaming_ || !microphone_) {
            changed_.wait_for(lock, std::chrono::milliseconds(10));
            continue;
        }
        const auto due = microphone_->nextSendNanos();
        const auto now = steadyNanos();
        if (now < due) {
            // The wait gives up the lock, so the stream may have stopped or the microphone been
            // replaced; the loop starts over and reads the due time afresh.
            changed_.wait_for(lock, std::chrono::nanoseconds(due - now));
            continue;
        }
        // A frame is captured when it is due; a paused phone captures and keeps it to itself. Frames
        // that fell due while this thread was held up go out at once, one after the other.
        auto frame = microphone_->next();
        const bool send = !paused_;
        if (send) {
            ++framesSent_;
            // `now` is not before `due` here, so the unsigned difference cannot wrap. A frame due
            // at 100 ms and taken at 112 ms has a delay of 12 ms and counts as late; one taken at
            // 110 ms does not.
            const auto delay = now - due;
            if (delay > 10'000'000) ++framesSentLate_;
            longestSendDelay_ = std::max(longestSendDelay_, delay);
        }
        // Released for the send, so that requests and the test's calls do not wait for it. `send`
        // was settled under the lock, as paused_ may change from here on.
        lock.unlock();
        if (send) video_.sendRealtime(RtType::audioFrame, frame.payload);
        lock.lock();
    }
}

} // namespace velmora::test
