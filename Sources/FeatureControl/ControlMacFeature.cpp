#include "FeatureControl/ControlMacFeature.h"

#include "VelmoraProtocol/RealtimeControl.h"
#include "VelmoraTransport/RealtimeQueue.h"

#include <utility>

namespace velmora {

namespace {

std::unique_ptr<RealtimeQueue> queueUnlessGiven(const std::optional<Executor>& executor) {
    if (executor) return nullptr;
    return std::make_unique<RealtimeQueue>("velmora.input");
}

} // namespace

std::shared_ptr<ControlMacFeature> ControlMacFeature::create(std::optional<Executor> executor,
                                                             Dependencies dependencies) {
    return std::make_shared<ControlMacFeature>(std::move(executor), std::move(dependencies));
}

ControlMacFeature::ControlMacFeature(std::optional<Executor> executor, Dependencies d)
    : ownQueue_(queueUnlessGiven(executor)),
      queue_(asio::make_strand(executor ? *executor : ownQueue_->executor())), send_(std::move(d.send)),
      tickInterval_(d.tickInterval), clock_(d.clock ? d.clock : std::make_shared<SystemClock>()),
      sleeper_(d.sleeper ? d.sleeper
                         : std::shared_ptr<Sleeper>(std::shared_ptr<void>{}, &SystemSleeper::shared())),
      log_(d.log) {}

ControlMacFeature::~ControlMacFeature() {
    // A timer still running (the owner did not close) is cancelled by its handle; it holds the
    // feature only weakly.
    timer_.cancel();
}

void ControlMacFeature::registerOn(MacRouter& router) {
    router.registerHandler([weak = weak_from_this()](const VLEnvelope& envelope,
                                                     std::shared_ptr<PhoneSession>) -> Awaitable<bool> {
        auto self = weak.lock();
        if (!self || envelope.body_case() != VLEnvelope::kControlState) co_return false;
        self->availabilityOut_.publish(controlAvailability(envelope.control_state()));
        co_return true;
    });
}

void ControlMacFeature::mirrorLive() {
    std::lock_guard lock(mutex_);
    const auto epochStart = clock_->monotonicNanos();
    auto nowMs = [clock = clock_, epochStart]() {
        // Whole milliseconds since mirroring went live, wrapping at 2^32.
        return static_cast<std::uint32_t>((clock->monotonicNanos() - epochStart) / 1'000'000);
    };
    auto sendBatch = [send = send_](ByteView batch) {
        if (send) send(RtType::inputBatch, batch);
    };
    sender_.emplace(std::move(nowMs), resendAfterMs, std::move(sendBatch), log_);
    retireTimerLocked();
    auto tick = [weak = weak_from_this(), sleeper = sleeper_, every = tickInterval_]() -> Awaitable<void> {
        for (;;) {
            co_await sleeper->sleep(every);
            auto self = weak.lock();
            if (!self) co_return;
            self->tick();
        }
    };
    timer_ = Task::spawnOn(queue_, std::move(tick));
}

void ControlMacFeature::mirrorEnded() {
    std::lock_guard lock(mutex_);
    endLocked();
}

void ControlMacFeature::submit(std::vector<InputDraft> drafts) {
    if (drafts.empty()) return;
    std::lock_guard lock(mutex_);
    if (!sender_) return; // mirroring is not live
    for (const auto& draft : drafts)
        sender_->send(draft);
    sender_->flush();
}

void ControlMacFeature::onRealtime(RtType type, ByteView payload) {
    if (type != RtType::inputAck) return;
    const auto ack = InputAck::decode(payload);
    if (!ack) return;
    std::lock_guard lock(mutex_);
    if (sender_) sender_->onAck(*ack);
}

bool ControlMacFeature::isLive() const {
    std::lock_guard lock(mutex_);
    return sender_.has_value();
}

std::size_t ControlMacFeature::unacked() const {
    std::lock_guard lock(mutex_);
    return sender_ ? sender_->unacked() : 0;
}

Awaitable<void> ControlMacFeature::sessionStarted(std::shared_ptr<PhoneSession>) {
    co_return;
}

Awaitable<void> ControlMacFeature::stop() {
    co_return;
}

Awaitable<void> ControlMacFeature::close() {
    std::vector<Task> timers;
    {
        std::lock_guard lock(mutex_);
        endLocked();
        timers = std::exchange(retired_, {});
    }
    for (const auto& timer : timers)
        co_await timer.join();
}

void ControlMacFeature::tick() {
    std::lock_guard lock(mutex_);
    if (sender_) sender_->tick();
}

void ControlMacFeature::endLocked() {
    retireTimerLocked();
    sender_.reset();
}

void ControlMacFeature::retireTimerLocked() {
    if (!timer_.valid()) return;
    timer_.cancel();
    std::erase_if(retired_, [](const Task& t) { return t.done(); });
    retired_.push_back(std::move(timer_));
    timer_ = Task();
}

} // namespace velmora
