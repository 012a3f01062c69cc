/*
 * Runs one channel opening as its own task and shares the result. The outcome is stored twice: in
 * a promise that waiters await, and in fields under a mutex that can be queried without waiting.
 */
#include "FeatureFiles/BulkOpening.h"

namespace velmora {

std::shared_ptr<BulkOpening> BulkOpening::start(const Executor& executor, Open open) {
    auto opening = std::make_shared<BulkOpening>();
    // The task holds a weak reference, since a strong one would keep the object alive and its
    // destructor could not cancel the opening.
    auto body = [weak = std::weak_ptr<BulkOpening>(opening), open = std::move(open)]() -> Awaitable<void> {
        std::shared_ptr<BulkChannel> channel;
        std::exception_ptr error;
        try {
            channel = co_await open();
        } catch (...) {
            error = std::current_exception();
        }
        if (auto self = weak.lock()) self->settle(std::move(channel), std::move(error));
    };
    opening->task_ = Task::spawn(executor, std::move(body));
    return opening;
}

void BulkOpening::settle(std::shared_ptr<BulkChannel> opened, std::exception_ptr failure) {
    {
        std::lock_guard guard(mutex_);
        done_ = true;
        opened_ = opened;
        error_ = failure;
    }
    // The promise is completed after the fields are set and the lock released, so a resumed waiter
    // finds the fields settled.
    if (failure) {
        outcome_.fail(std::move(failure));
    } else {
        outcome_.resolve(std::move(opened));
    }
}

bool BulkOpening::usable() const {
    std::lock_guard guard(mutex_);
    if (!done_) return true;
    return !error_ && opened_ && opened_->isOpen();
}

bool BulkOpening::gave(const std::shared_ptr<BulkChannel>& channel) const {
    std::lock_guard guard(mutex_);
    return done_ && opened_ && opened_ == channel;
}

Awaitable<std::shared_ptr<BulkChannel>> BulkOpening::channel() {
    co_return co_await outcome_.value();
}

} // namespace velmora
