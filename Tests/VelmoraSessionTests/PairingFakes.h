#pragma once

// Fakes of the seams the pairing coordinator uses: mDNS browsing the test publishes to, a broadcast
// probe that records what it sends and replies what the test says, and a dialer whose every dial the
// test answers.

#include "VelmoraSession/BroadcastProbe.h"
#include "VelmoraSession/Dialer.h"
#include "VelmoraSession/Discovery.h"
#include "VelmoraSession/SecureStore.h"
#include "VelmoraTransport/TransportError.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace velmora::test::pairing {

/// How many of `feeds` a consumer still reads.
template <class Feed>
std::size_t countOpen(const std::vector<Feed>& feeds) {
    return static_cast<std::size_t>(
        std::count_if(feeds.begin(), feeds.end(), [](const Feed& feed) { return !feed.isTerminated(); }));
}

/// Deterministic, non-repeating random bytes (a seeded generator).
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed = 7) : engine_(seed) {}
    Bytes bytes(std::size_t count) override {
        Bytes out(count);
        for (auto& b : out)
            b = static_cast<std::uint8_t>(engine_() & 0xFF);
        return out;
    }
    double unit() override { return 0.5; }

private:
    std::mt19937_64 engine_;
};

/// Browsing whose every stream starts with the current list (when one was published) and receives
/// every later one. With `endAtOnce`, streams end at once, as a browser that has failed.
class FakeDiscovery final : public Discovery {
public:
    AsyncStream<std::vector<DiscoveredService>> browse() override {
        auto [stream, feed] = AsyncStream<std::vector<DiscoveredService>>::make();
        std::lock_guard lock(mutex_);
        ++browses_;
        // A caller that keeps browsing a failed browser without pause would never let a
        // single-threaded test go on; past this many calls streams stop ending, so that the test can
        // report it instead of hanging.
        if (endAtOnce_ && browses_ <= 1000) {
            feed.finish();
        } else {
            if (current_) feed.yield(*current_);
            feeds_.push_back(feed);
        }
        return std::move(stream);
    }

    void publish(std::vector<DiscoveredService> list) {
        std::vector<AsyncStream<std::vector<DiscoveredService>>::Continuation> feeds;
        {
            std::lock_guard lock(mutex_);
            current_ = list;
            feeds = feeds_;
        }
        for (const auto& feed : feeds)
            feed.yield(list);
    }
    void setEndAtOnce(bool end) {
        std::lock_guard lock(mutex_);
        endAtOnce_ = end;
    }
    std::size_t browses() const {
        std::lock_guard lock(mutex_);
        return browses_;
    }
    /// Streams whose consumer still reads them.
    std::size_t openStreams() const {
        std::lock_guard lock(mutex_);
        return countOpen(feeds_);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<DiscoveredService>> current_;
    std::vector<AsyncStream<std::vector<DiscoveredService>>::Continuation> feeds_;
    std::size_t browses_ = 0;
    bool endAtOnce_ = false;
};

/// A probe that records every datagram sent and delivers the replies the test makes up.
class FakeProbe final : public BroadcastProbe {
public:
    Awaitable<void> send(Bytes datagram) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(datagram));
        co_return;
    }
    AsyncStream<ProbeReply> replies() override {
        auto [stream, feed] = AsyncStream<ProbeReply>::make();
        std::lock_guard lock(mutex_);
        feeds_.push_back(feed);
        return std::move(stream);
    }

    void reply(ProbeReply reply) {
        std::vector<AsyncStream<ProbeReply>::Continuation> feeds;
        {
            std::lock_guard lock(mutex_);
            feeds = feeds_;
        }
        for (const auto& feed : feeds)
            feed.yield(reply);
    }
    std::vector<Bytes> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t openStreams() const {
        std::lock_guard lock(mutex_);
        return countOpen(feeds_);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> sent_;
    std::vector<AsyncStream<ProbeReply>::Continuation> feeds_;
};

/// A dialer whose answers the test gives: `answer` returns the stream or throws the dial's error.
/// Without an answer every dial fails with connectFailed.
class FakeDialer final : public Dialer {
public:
    using Answer = std::function<std::shared_ptr<ByteStream>(const DialTarget&)>;
    struct Call {
        DialTarget target;
        PeerTrust::Kind trust;
    };

    Awaitable<std::shared_ptr<ByteStream>> dial(DialTarget target, PeerTrust trust) override {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({target, trust.kind()});
            answer = answer_;
        }
        if (!answer) throw TransportError::connectFailed("refused");
        co_return answer(target);
    }

    void setAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<Call> calls_;
};

/// A secure store that refuses to store anything.
class RefusingSecureStore final : public SecureStore {
public:
    std::optional<Bytes> data(std::string_view) override { return std::nullopt; }
    void set(ByteView, std::string_view) override { throw std::runtime_error("the keyring refused"); }
    void remove(std::string_view) override {}
};

} // namespace velmora::test::pairing
