#include "FeatureFiles/BulkOpening.h"

namespace velmora {

std::shared_ptr<BulkOpening> BulkOpening::start(const Executor& executor, Open open) {
    auto opening = std::make_shared<BulkOpening>();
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
    std::vector<Resumer<std::shared_ptr<BulkChannel>>> resumed;
    {
        std::lock_guard guard(mutex_);
        done_ = true;
        opened_ = std::move(opened);
        error_ = std::move(failure);
        resumed.swap(waiters_);
    }
    for (auto& waiter : resumed) {
        if (error_) {
            waiter.fail(error_);
        } else {
            waiter.resume(opened_);
        }
    }
}

bool BulkOpening::usable() const {
    std::lock_guard guard(mutex_);
    if (!done_) return true;
    return !error_ && opened_ && opened_->isOpen();
}

Awaitable<std::shared_ptr<BulkChannel>> BulkOpening::channel() {
    auto setup = [this](const Resumer<std::shared_ptr<BulkChannel>>& resumer) {
        std::shared_ptr<BulkChannel> channel;
        std::exception_ptr error;
        {
            std::lock_guard guard(mutex_);
            if (!done_) {
                waiters_.push_back(resumer);
                return;
            }
            channel = opened_;
            error = error_;
        }
        if (error) {
            resumer.fail(error);
        } else {
            resumer.resume(channel);
        }
    };
    auto onCancel = [this](const Resumer<std::shared_ptr<BulkChannel>>& resumer) {
        {
            std::lock_guard guard(mutex_);
            std::erase_if(waiters_, [&](const auto& waiter) { return waiter.sameAs(resumer); });
        }
        resumer.cancel();
    };
    co_return co_await suspend<std::shared_ptr<BulkChannel>>(std::move(setup), std::move(onCancel));
}

} // namespace velmora
