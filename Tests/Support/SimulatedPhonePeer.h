#pragma once

// A feature's behaviour on the simulated phone. The phone answers each body case with one script, so
// features that share a body case (feature_resync) are installed together: every envelope of a case
// any of them names is offered to each of them. Peers do their work (bulk transfers, replies) on an
// executor of their own, never inside the script.

#include "Support/SimulatedPhone.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace velmora::test {

class SimulatedPhonePeer {
public:
    virtual ~SimulatedPhonePeer() = default;
    /// The body cases this peer wants to see.
    virtual std::vector<VLEnvelope::BodyCase> bodyCases() const = 0;
    /// Called on the phone's thread for each envelope of those cases; must not block.
    virtual void handle(const VLEnvelope& envelope) = 0;
};

/// Installs `peers` on a SimulatedPhone or a SimulatedPhoneServer (anything with `on(case, script)`).
template <class Target>
void installPhonePeers(Target& target, std::vector<std::shared_ptr<SimulatedPhonePeer>> peers) {
    std::set<int> cases;
    for (const auto& peer : peers)
        for (auto bodyCase : peer->bodyCases())
            cases.insert(static_cast<int>(bodyCase));
    for (int bodyCase : cases) {
        std::vector<std::weak_ptr<SimulatedPhonePeer>> interested;
        for (const auto& peer : peers)
            for (auto c : peer->bodyCases())
                if (static_cast<int>(c) == bodyCase) interested.push_back(peer);
        target.on(static_cast<VLEnvelope::BodyCase>(bodyCase), [interested](const VLEnvelope& envelope) {
            for (const auto& weak : interested)
                if (auto peer = weak.lock()) peer->handle(envelope);
            return PhoneAction::ignore();
        });
    }
}

/// A mutex and a condition to wait on from a test thread (real-time tests) with a bound.
class PeerState {
public:
    template <class Body>
    auto locked(Body body) const {
        std::lock_guard lock(mutex_);
        return body();
    }
    template <class Body>
    void change(Body body) {
        {
            std::lock_guard lock(mutex_);
            body();
        }
        changed_.notify_all();
    }
    /// Waits until `condition` (run under the lock) holds, at most `limit`; whether it did.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, condition);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

} // namespace velmora::test
