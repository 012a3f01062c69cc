#pragma once

// A message held in a shared, reference-counted body: copies share the body until one of them is
// changed, which first gives that copy a body of its own. Used for messages that are large or copied
// often (a notification payload with its picture is passed from the feature to the history, the
// desktop notification and the observers). Behaves like the message value itself: copies may be read
// and changed on different threads, as long as each copy is used by one thread at a time.

#include "VelmoraProtocol/WireMessage.h"

#include <atomic>
#include <cstddef>
#include <utility>

namespace velmora {

template <WireMessage M>
class SharedMessage {
public:
    /// A default message.
    SharedMessage() : body_(new Body(M{})) {}
    /// Takes over `message` (a move of a generated message takes its contents without copying them).
    SharedMessage(M message) : body_(new Body(std::move(message))) {}

    SharedMessage(const SharedMessage& other) noexcept : body_(other.body_) {
        body_->owners.fetch_add(1, std::memory_order_relaxed);
    }
    SharedMessage& operator=(const SharedMessage& other) noexcept {
        if (body_ != other.body_) {
            other.body_->owners.fetch_add(1, std::memory_order_relaxed);
            release();
            body_ = other.body_;
        }
        return *this;
    }
    ~SharedMessage() { release(); }

    const M& operator*() const { return body_->message; }
    const M* operator->() const { return &body_->message; }
    const M& get() const { return body_->message; }

    /// The message for changing; a body shared with other copies is copied first.
    M& mutate() {
        // Acquire pairs with the release of the last other owner, so its reads of the body are over
        // before this copy writes to it in place.
        if (body_->owners.load(std::memory_order_acquire) != 1) {
            auto* own = new Body(body_->message);
            release();
            body_ = own;
        }
        return body_->message;
    }

    /// Whether this copy and `other` share one body (and are therefore equal).
    bool sharesBodyWith(const SharedMessage& other) const { return body_ == other.body_; }

    friend bool operator==(const SharedMessage& a, const SharedMessage& b) {
        return a.body_ == b.body_ || wireEqual(a.body_->message, b.body_->message);
    }

private:
    struct Body {
        explicit Body(M m) : message(std::move(m)) {}
        std::atomic<std::size_t> owners{1};
        M message;
    };

    void release() noexcept {
        if (body_->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete body_;
    }

    // Never null: moving a SharedMessage copies it (one more owner), so no empty state exists.
    Body* body_;
};

template <WireMessage M>
std::size_t wireHash(const SharedMessage<M>& message) {
    return wireHash(*message);
}

} // namespace velmora
