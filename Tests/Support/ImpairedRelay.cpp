/*
 * Datagrams enter an impairment queue under one mutex, and a single worker thread sleeps until the
 * next arrival time, takes what is due and hands it to the callback.
 */
#include "Support/ImpairedRelay.h"

namespace velmora::test {

ImpairedRelay::ImpairedRelay(ImpairmentProfile profile, std::uint64_t seed, Deliver deliver)
    : deliver_(std::move(deliver)), queue_(profile, seed) {
    thread_ = std::thread([this] { run(); });
}

ImpairedRelay::~ImpairedRelay() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ImpairedRelay::send(Bytes datagram) {
    {
        std::lock_guard lock(mutex_);
        queue_.send(std::move(datagram), now());
    }
    changed_.notify_all();
}

ImpairmentStats ImpairedRelay::stats() const {
    std::lock_guard lock(mutex_);
    return queue_.stats();
}

void ImpairedRelay::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto due = queue_.due(now());
        if (!due.empty()) {
            // The callback runs unlocked, so it may itself call send or stats without deadlocking;
            // the loop then looks again, since more may have come due meanwhile.
            lock.unlock();
            for (const auto& datagram : due)
                deliver_(datagram);
            lock.lock();
            continue;
        }
        if (const auto next = queue_.nextArrival()) {
            changed_.wait_until(lock, start_ + *next);
        } else {
            changed_.wait(lock);
        }
    }
}

} // namespace velmora::test
