#pragma once

#include "VelmoraCore/Promise.h"
#include "VelmoraProtocol/Envelope.h"
#include "VelmoraTransport/CloseReason.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

/// The requests of an RPC session that wait for their reply, by request id: a plain object with one
/// mutex, so that a request registers itself from its caller's task while the session's read loop
/// matches replies on the session's strand. Each waiting request is settled exactly once: by its
/// reply, its failure, or the close.
///
/// The table is a vector kept in id order, which keeps its room: ids are handed out in increasing
/// order, so a request is added at or near the end and the oldest is answered first, and a steady
/// run of requests allocates nothing here.
class PendingReplies {
public:
    /// Registers the request `id`; refused (false) once the table is closed.
    bool add(std::uint64_t id, const Promise<VLEnvelope>& reply) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        waiting_.emplace(position(id), id, reply);
        return true;
    }

    /// Settles the request `id` with `reply`; false when nothing waits under that id.
    bool resolve(std::uint64_t id, VLEnvelope reply) {
        auto taken = take(id);
        if (!taken) return false;
        taken->resolve(std::move(reply));
        return true;
    }

    /// Settles the request `id` with `error`, if it still waits.
    void fail(std::uint64_t id, std::exception_ptr error) {
        if (auto taken = take(id)) taken->fail(std::move(error));
    }

    /// Forgets the request `id` without settling it (its caller stopped waiting).
    void withdraw(std::uint64_t id, const Promise<VLEnvelope>& reply) {
        std::lock_guard lock(mutex_);
        auto found = position(id);
        if (found != waiting_.end() && found->first == id && found->second.sameAs(reply))
            waiting_.erase(found);
    }

    /// Refuses every later request and fails every waiting one with SessionClosed(reason).
    void close(CloseReason reason) {
        Entries waiting;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waiting = std::exchange(waiting_, {});
        }
        for (auto& [id, reply] : waiting)
            reply.fail(std::make_exception_ptr(SessionClosed(reason)));
    }

private:
    using Entries = std::vector<std::pair<std::uint64_t, Promise<VLEnvelope>>>;

    // Where `id` is or would go, under the mutex.
    Entries::iterator position(std::uint64_t id) {
        return std::lower_bound(waiting_.begin(), waiting_.end(), id,
                                [](const auto& entry, std::uint64_t wanted) { return entry.first < wanted; });
    }

    std::optional<Promise<VLEnvelope>> take(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto found = position(id);
        if (found == waiting_.end() || found->first != id) return std::nullopt;
        auto reply = std::move(found->second);
        waiting_.erase(found);
        return reply;
    }

    std::mutex mutex_;
    bool closed_ = false;
    Entries waiting_;
};

} // namespace velmora
