#pragma once

// The envelopes the notifications feature's worker has not handled yet. The router handler adds them
// without waiting; the worker takes them one at a time in arrival order.
//
// What the phone can make it hold is bounded without ever losing a removal or a snapshot:
// - a snapshot supersedes everything queued before it (it lists all that is active), so it is always
//   taken, and what it replaces is dropped;
// - a removal drops the queued posts of its key and an earlier queued removal of that key; removals
//   are never refused, but past `maxRemovals` queued the whole queue collapses into one request for
//   a fresh snapshot, which supersedes them all;
// - a post is refused when `maxQueued` posts or `maxBytes` of envelopes are queued (a post heavier than
//   `maxBytes` still gets into an empty queue).
//
// A plain object behind one mutex, any thread. Nothing here logs: `add` says what happened.

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraSession/PhoneSession.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

class NotificationInbox {
public:
    struct Limits {
        std::size_t maxQueued = 256;
        std::size_t maxBytes = 32 * 1024 * 1024;
        std::size_t maxRemovals = 4096;
    };

    struct Item {
        VLEnvelope envelope;
        std::shared_ptr<PhoneSession> session;
        /// No envelope: ask the phone for a snapshot (what too many queued removals became).
        bool resync = false;
        std::size_t bytes = 0;
    };

    enum class Added {
        queued,
        /// The post was refused: the queue is full.
        refused,
        /// The inbox is closed.
        closed,
    };
    struct Outcome {
        Added added = Added::queued;
        /// Queued envelopes this one superseded (dropped because they no longer matter).
        std::size_t superseded = 0;
        /// Too many removals: the queue became one request for a snapshot.
        bool collapsed = false;
    };

    explicit NotificationInbox(Limits limits) : limits_(limits) {}

    Outcome add(VLEnvelope envelope, std::shared_ptr<PhoneSession> session);
    std::optional<Item> take();
    /// No more envelopes are added; what is queued is dropped.
    void close();

    std::size_t size() const;

private:
    void dropWhere(auto predicate, Outcome& outcome);

    const Limits limits_;
    mutable std::mutex lock_;
    std::deque<Item> queue_;
    std::size_t posts_ = 0;
    std::size_t removals_ = 0;
    std::size_t bytes_ = 0;
    bool closed_ = false;
};

} // namespace velmora
