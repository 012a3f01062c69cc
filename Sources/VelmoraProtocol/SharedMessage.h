#pragma once

// A message held in a shared, reference-counted body: copies share the body until one of them is
// changed, which first gives that copy a body of its own. Used for messages that are large or copied
// often (a notification payload with its picture is passed from the feature to the history, the
// desktop notification and the observers). Behaves like the message value itself.

#include "VelmoraProtocol/WireMessage.h"

#include <memory>
#include <utility>

namespace velmora {

template <WireMessage M>
class SharedMessage {
public:
    /// A default message.
    SharedMessage() : body_(std::make_shared<M>()) {}
    /// Takes over `message` (a move of a generated message takes its contents without copying them).
    SharedMessage(M message) : body_(std::make_shared<M>(std::move(message))) {}

    const M& operator*() const { return *body_; }
    const M* operator->() const { return body_.get(); }
    const M& get() const { return *body_; }

    /// The message for changing; a body shared with other copies is copied first.
    M& mutate() {
        if (body_.use_count() != 1) body_ = std::make_shared<M>(*body_);
        return *body_;
    }

    /// Whether this copy and `other` share one body (and are therefore equal).
    bool sharesBodyWith(const SharedMessage& other) const { return body_ == other.body_; }

    friend bool operator==(const SharedMessage& a, const SharedMessage& b) {
        return a.body_ == b.body_ || wireEqual(*a.body_, *b.body_);
    }

private:
    std::shared_ptr<M> body_;
};

template <WireMessage M>
std::size_t wireHash(const SharedMessage<M>& message) {
    return wireHash(*message);
}

} // namespace velmora
