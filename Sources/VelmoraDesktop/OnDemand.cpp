#include "VelmoraDesktop/OnDemand.h"

#include "VelmoraCore/Failure.h"

namespace velmora {

std::shared_ptr<OnDemand> OnDemand::create(const Executor& executor, Dependencies dependencies) {
    return std::make_shared<OnDemand>(executor, std::move(dependencies));
}

OnDemand::OnDemand(const Executor& executor, Dependencies dependencies)
    : Actor(executor), sleeper_(std::move(dependencies.sleeper)), stopAfter_(dependencies.stopAfter),
      start_(std::move(dependencies.start)), stop_(std::move(dependencies.stop)),
      log_(std::move(dependencies.log)) {}

OnDemand::~OnDemand() = default;

Awaitable<void> OnDemand::readers(int count) {
    auto self = shared_from_this();
    return onActor([self, count]() -> Awaitable<void> {
        self->readerCount_ = count;
        co_await self->update();
    });
}

Awaitable<void> OnDemand::connected(bool up) {
    auto self = shared_from_this();
    return onActor([self, up]() -> Awaitable<void> {
        self->isConnected_ = up;
        if (!up) {
            self->running_ = false;
            self->cancelPendingStop();
        }
        co_await self->update();
    });
}

Awaitable<void> OnDemand::streamEnded() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        self->running_ = false;
        self->cancelPendingStop();
        co_return;
    });
}

Awaitable<void> OnDemand::close() {
    auto self = shared_from_this();
    // The tasks are touched only on the strand; they are taken there and awaited here.
    auto take = [self]() -> Awaitable<std::vector<Task>> {
        self->closed_ = true;
        self->cancelPendingStop();
        co_return std::exchange(self->retired_, {});
    };
    auto tasks = co_await onActor(std::move(take));
    for (auto& task : tasks)
        co_await task.cancelAndJoin();
}

Awaitable<OnDemand::Snapshot> OnDemand::snapshot() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<Snapshot> {
        co_return Snapshot{self->readerCount_, self->isConnected_, self->running_,
                           self->pendingStop_.has_value()};
    });
}

Awaitable<void> OnDemand::update() {
    if (closed_) co_return;
    if (readerCount_ > 0) {
        cancelPendingStop();
        // While a stop is under way the stream still counts as active, and a start now would be
        // taken for one of a running stream and change nothing: the stop starts it once through.
        if (isConnected_ && !running_ && !stopping_) {
            running_ = true;
            log_.debug("ondemand.start", LogField::count("readers", readerCount_));
            const auto mine = ++startGeneration_;
            bool started = false;
            try {
                started = co_await start_();
            } catch (...) {
                // The action's own failure: the stream did not start, the controller goes on.
                absorbFailure(log_, "ondemand.start_error");
            }
            // Only this start's own failure clears the mark: a session loss or a newer start since
            // has decided already.
            if (!started && running_ && startGeneration_ == mine) {
                running_ = false;
                log_.warn("ondemand.start_failed");
            }
        }
    } else if (running_ && !pendingStop_) {
        log_.debug("ondemand.stop_armed");
        armStop();
    }
}

void OnDemand::cancelPendingStop() {
    pendingStop_.reset();
    if (pendingTask_) {
        pendingTask_->cancel();
        std::erase_if(retired_, [](const Task& task) { return task.done(); });
        retired_.push_back(std::move(*pendingTask_));
        pendingTask_.reset();
    }
}

void OnDemand::armStop() {
    const auto generation = ++stopGeneration_;
    pendingStop_ = generation;
    std::erase_if(retired_, [](const Task& task) { return task.done(); });
    pendingTask_ = Task::spawnOn(strand(), delayedStop(weak_from_this(), sleeper_, stopAfter_, generation));
}

Awaitable<void> OnDemand::delayedStop(std::weak_ptr<OnDemand> controller, std::shared_ptr<Sleeper> sleeper,
                                      Nanoseconds delay, std::uint64_t generation) {
    co_await sleeper->sleep(delay); // a cancelled sleep ends the task here
    auto self = controller.lock();
    if (!self) co_return;
    co_await self->stopNow(generation);
}

Awaitable<void> OnDemand::stopNow(std::uint64_t generation) {
    auto self = shared_from_this();
    return onActor([self, generation]() -> Awaitable<void> {
        // Only the armed stop acts: one cancelled or replaced meanwhile leaves everything as it is.
        if (self->pendingStop_ != generation) co_return;
        self->pendingStop_.reset();
        if (self->pendingTask_) {
            // The running task is this stop itself: kept, not cancelled, so its action runs to the end.
            self->retired_.push_back(std::move(*self->pendingTask_));
            self->pendingTask_.reset();
        }
        if (self->readerCount_ == 0 && self->running_) {
            self->log_.debug("ondemand.stop");
            self->running_ = false;
            // Left set only when the stop is cancelled, which only closing the controller does.
            self->stopping_ = true;
            try {
                co_await self->stop_();
            } catch (...) {
                absorbFailure(self->log_, "ondemand.stop_error");
            }
            self->stopping_ = false;
            // Readers who came while it stopped have waited for it: the stream starts now.
            co_await self->update();
        }
    });
}

} // namespace velmora
