#pragma once

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraCore/RedactingLogger.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

/// How much one stream of a fan-out holds for a consumer that has not caught up: at most
/// `maxValues` values and `maxBytes` of their weight (what `weigh` says a value costs). A full stream
/// drops its oldest values to make room, so its consumer always gets the newest; a single value
/// heavier than `maxBytes` still reaches an empty stream.
template <class T>
struct StreamBounds {
    std::size_t maxValues = ChannelLimits::unlimited;
    std::size_t maxBytes = ChannelLimits::unlimited;
    /// A value's weight; without it every value weighs one byte.
    std::function<std::size_t(const T&)> weigh;
};

namespace detail {

/// The bookkeeping both fan-outs share: open streams by id, registered and published under one
/// mutex, delivered outside it. With `keepsLatest` it also holds the last value and gives it to each
/// new stream first. Each stream holds what `StreamBounds` lets it, dropping its oldest values beyond
/// that, so a consumer that stops reading costs bounded memory and never blocks a publisher; streams
/// leave when their consumer stops reading. Drops are logged through `log`, a run of them as two
/// lines: one when a stream starts falling behind ("stream.behind") and one with the count once it
/// takes values again or ends ("stream.dropped").
template <class T, bool keepsLatest>
class FanOut {
public:
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    /// The number of open streams.
    std::size_t streamCount() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->continuations.size();
    }

protected:
    FanOut(StreamBounds<T> bounds, RedactingLogger log, std::optional<T> latest = std::nullopt)
        : shared_(std::make_shared<Shared>(std::move(latest))), bounds_(std::move(bounds)),
          log_(std::move(log)) {}

    AsyncStream<T> makeStream() {
        auto [stream, continuation] =
            AsyncStream<T>::make(Buffering::keepNewest(bounds_.maxValues, bounds_.maxBytes));
        auto target = std::make_shared<Target>(continuation);
        std::uint64_t id = 0;
        {
            std::lock_guard lock(shared_->mutex);
            id = shared_->nextId++;
            // The first element goes in while the lock is held, so a publish racing this call can
            // never overtake it.
            if constexpr (keepsLatest) continuation.yield(*shared_->latest, weight(*shared_->latest));
            shared_->continuations.emplace(id, target);
        }
        std::weak_ptr<Shared> weak = shared_;
        continuation.onTermination([weak, id, target, log = log_](StreamTermination) {
            reportDrops(*target, log, true);
            if (auto shared = weak.lock()) {
                std::lock_guard lock(shared->mutex);
                shared->continuations.erase(id);
            }
        });
        return std::move(stream);
    }

    void deliver(const T& value) {
        // Yielding resumes a waiting consumer by posting to its executor, never inline, and the
        // termination handler takes this mutex: so the yields run outside it, in a snapshot.
        std::vector<std::shared_ptr<Target>> targets;
        {
            std::lock_guard lock(shared_->mutex);
            if constexpr (keepsLatest) shared_->latest = value;
            targets.reserve(shared_->continuations.size());
            for (const auto& [id, target] : shared_->continuations)
                targets.push_back(target);
        }
        const std::size_t cost = weight(value);
        for (const auto& target : targets) {
            target->continuation.yield(value, cost);
            reportDrops(*target, log_, false);
        }
    }

    T latest() const {
        std::lock_guard lock(shared_->mutex);
        return *shared_->latest;
    }

private:
    // One stream and what its log lines have told of its drops so far.
    struct Target {
        explicit Target(typename AsyncStream<T>::Continuation feed) : continuation(std::move(feed)) {}
        typename AsyncStream<T>::Continuation continuation;
        std::mutex mutex;
        std::uint64_t reported = 0; // dropped values a "stream.dropped" line has counted
        std::uint64_t lastSeen = 0; // the drop count after the previous offer
        bool behind = false;
    };

    struct Shared {
        explicit Shared(std::optional<T> value) : latest(std::move(value)) {}
        std::mutex mutex;
        std::optional<T> latest;
        std::uint64_t nextId = 0;
        std::unordered_map<std::uint64_t, std::shared_ptr<Target>> continuations;
    };

    std::size_t weight(const T& value) const { return bounds_.weigh ? bounds_.weigh(value) : 1; }

    // A run of drops opens with one line and closes with one that counts it: at the first offer
    // after it that dropped nothing, or when the stream ends.
    static void reportDrops(Target& target, const RedactingLogger& log, bool ending) {
        const std::uint64_t dropped = target.continuation.dropped();
        std::lock_guard lock(target.mutex);
        if (!ending && dropped > target.lastSeen) {
            target.lastSeen = dropped;
            if (!std::exchange(target.behind, true)) log.warn("stream.behind");
            return;
        }
        target.behind = false;
        if (dropped > target.reported)
            log.warn("stream.dropped", LogField::count("values", dropped - target.reported));
        target.reported = target.lastSeen = dropped;
    }

    std::shared_ptr<Shared> shared_;
    const StreamBounds<T> bounds_;
    const RedactingLogger log_;
};

} // namespace detail
/// Holds the latest value of a state and hands out streams that yield it and every later value.
/// Connection and feature states all reach their watchers this way. The latest value wins: a stream
/// whose watcher falls `backlog` values behind drops its oldest ones, so a stalled watcher costs a
/// bounded number of values, never blocks a publisher, and still gets the current value when it
/// reads again. A stream unregisters itself when its consumer stops. Safe to use from any thread;
/// nothing here suspends.
template <class T>
class Broadcaster : public detail::FanOut<T, true> {
public:
    /// Values a stream holds for a watcher that has not taken them; a watcher that keeps up never
    /// comes near it, one that falls behind skips to newer states.
    static constexpr std::size_t backlog = 64;

    explicit Broadcaster(T initial, StreamBounds<T> bounds = {.maxValues = backlog})
        : detail::FanOut<T, true>(std::move(bounds), RedactingLogger::none(), std::move(initial)) {}

    /// A copy of the current value.
    T value() const { return this->latest(); }

    /// A new stream whose first element is the current value, followed by later publishes in
    /// publish order (the oldest of them dropped when its watcher falls `backlog` behind).
    AsyncStream<T> stream() { return this->makeStream(); }

    /// Makes `value` current and delivers it to every stream, even when it equals the previous one.
    void publish(T value) { this->deliver(value); }
};

/// Hands every published value to every stream made before it; a stream made later sees only what
/// is published after it (unlike `Broadcaster`, which starts each stream with the latest value). A
/// stream holds at most what its bounds allow and drops its oldest events beyond that, logging the
/// run of drops once with its count. `publish` and `stream` may be called from any thread; nothing
/// here suspends. Destroying it finishes no stream: its streams simply receive nothing more.
template <class T>
class Events : public detail::FanOut<T, false> {
public:
    /// Events a stream holds by default for a consumer that has not taken them.
    static constexpr std::size_t backlog = 1024;

    explicit Events(StreamBounds<T> bounds = {.maxValues = backlog},
                    RedactingLogger log = RedactingLogger::none())
        : detail::FanOut<T, false>(std::move(bounds), std::move(log)) {}

    /// A new stream of every value published from now on.
    AsyncStream<T> stream() { return this->makeStream(); }

    /// Gives `value` to every open stream, in the order of the calls from one thread.
    void publish(const T& value) { this->deliver(value); }
};

} // namespace velmora
