#include "FeatureFiles/ChunkedReader.h"

#include "VelmoraProtocol/FilesError.h"

#include "FeatureFiles/NFSFileSource.h"
#include "VelmoraCore/Promise.h"

#include <algorithm>

namespace velmora {

/// The outcome of one fetch, awaited by every read that needs its chunk. A read whose task is
/// cancelled stops waiting with operation_aborted; the fetch and the other readers go on.
struct ChunkedReader::Outcome {
    Promise<Chunk> chunk;

    void settle(Chunk data, std::exception_ptr failure) {
        if (failure) {
            chunk.fail(std::move(failure));
        } else {
            chunk.resolve(std::move(data));
        }
    }

    Awaitable<Chunk> wait() { co_return co_await chunk.value(); }
};

std::size_t ChunkedReader::KeyHash::operator()(const Key& key) const {
    std::size_t h = std::hash<std::string>{}(key.node);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::uint64_t>{}(key.index));
    mix(std::hash<std::uint64_t>{}(key.size));
    mix(std::hash<std::string>{}(key.version));
    return h;
}

ChunkedReader::ChunkedReader(const Executor& executor, std::uint64_t chunkSize, int capacity, int maxAhead,
                             Fetch fetch)
    : Actor(executor), executor_(executor), chunkSize_(chunkSize == 0 ? 1 : chunkSize),
      capacity_(capacity < 1 ? 1 : capacity), maxAhead_(maxAhead < 0 ? 0 : maxAhead),
      fetch_(std::move(fetch)) {}

Awaitable<Bytes> ChunkedReader::read(std::string node, std::uint64_t size, std::uint64_t offset,
                                     std::uint32_t count, std::string version) {
    return onActor([this, self = shared_from_this(), node = std::move(node), size, offset, count,
                    version = std::move(version)]() -> Awaitable<Bytes> {
        Bytes result;
        if (offset >= size || count == 0) co_return result;
        // Computed from what is left of the file, so an offset near 2^64 cannot wrap the end around.
        const auto end = offset + std::min<std::uint64_t>(count, size - offset);
        const auto cs = chunkSize_;
        const auto first = offset / cs;
        const auto last = (end - 1) / cs;
        const auto ahead = readAhead(node, first, last);
        dropReadAhead(node, first, last + static_cast<std::uint64_t>(ahead));
        result.reserve(static_cast<std::size_t>(end - offset));
        for (auto i = first; i <= last; ++i) {
            // Named first: GCC 12 mishandles braced temporaries inside a co_await expression.
            Key key{node, i, size, version};
            const auto data = co_await chunk(std::move(key));
            const auto start = i * cs;
            const auto lo = std::max(offset, start) - start;
            const auto hi = std::min(start + data->size(), end);
            if (hi <= start || lo >= hi - start) break; // a short chunk: nothing more of this range
            result.insert(result.end(), data->begin() + static_cast<std::ptrdiff_t>(lo),
                          data->begin() + static_cast<std::ptrdiff_t>(hi - start));
            // A chunk that came back short ends the read where it ends: bytes of a later chunk after
            // the gap would be handed out as if they followed on.
            if (data->size() < std::min(cs, size - start)) break;
        }
        for (int k = 0; k < ahead; ++k) {
            const auto j = last + 1 + static_cast<std::uint64_t>(k);
            if (j > (size - 1) / cs) break; // a chunk at or past the end of the file
            const Key key{node, j, size, version};
            if (cached_.contains(key)) continue;
            if (const auto it = pending_.find(key); it != pending_.end() && !it->second.cancelled) continue;
            start(key, 0);
        }
        co_return result;
    });
}

int ChunkedReader::readAhead(const std::string& node, std::uint64_t first, std::uint64_t last) {
    const auto previousStreak = streak_.contains(node) ? streak_[node] : 0;
    std::uint64_t s = 0;
    if (const auto it = lastChunk_.find(node); it != lastChunk_.end()) {
        const auto previous = it->second;
        if (previous == first || previous + 1 == first)
            s = last > previous ? previousStreak + (last - previous) : previousStreak;
    }
    if (lastChunk_.size() > 4 * static_cast<std::size_t>(capacity_)) {
        lastChunk_.clear();
        streak_.clear();
    }
    lastChunk_[node] = last;
    streak_[node] = s;
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(maxAhead_), s));
}

void ChunkedReader::dropReadAhead(const std::string& node, std::uint64_t low, std::uint64_t high) {
    for (auto& [key, pending] : pending_) {
        if (pending.waiters != 0 || pending.cancelled) continue;
        if (key.node == node && key.index >= low && key.index <= high) continue;
        pending.task->cancel();
        pending.cancelled = true;
    }
}

Awaitable<ChunkedReader::Chunk> ChunkedReader::chunk(Key key) {
    if (const auto it = cached_.find(key); it != cached_.end()) {
        auto data = it->second;
        touch(key);
        co_return data;
    }
    if (const auto it = pending_.find(key); it == pending_.end() || it->second.cancelled) start(key, 0);
    const auto it = pending_.find(key);
    if (it == pending_.end()) throwSourceError(NFSSourceError::io);
    ++it->second.waiters;
    const auto id = it->second.id;
    auto outcome = it->second.outcome;
    std::exception_ptr failure;
    Chunk data;
    try {
        data = co_await outcome->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    if (const auto now = pending_.find(key); now != pending_.end() && now->second.id == id)
        --now->second.waiters;
    if (failure) std::rethrow_exception(failure);
    co_return data;
}

void ChunkedReader::start(const Key& key, int waiters) {
    if (cached_.contains(key)) return;
    auto existing = pending_.find(key);
    if (existing != pending_.end() && !existing->second.cancelled) return;
    const auto offset = key.index * chunkSize_;
    const auto length = std::min(key.size - offset, chunkSize_);
    const auto id = ++nextID_;
    auto outcome = std::make_shared<Outcome>();
    auto body = [self = shared_from_this(), key, id, offset, length, outcome]() -> Awaitable<void> {
        Chunk data;
        std::exception_ptr failure;
        try {
            data = std::make_shared<const Bytes>(co_await self->fetch_(key.node, offset, length));
        } catch (...) {
            failure = std::current_exception();
        }
        // The bookkeeping first, then the waiters: both are queued on the reader's strand in this
        // order (never run inline: the fetch may complete before `start` has returned).
        asio::post(self->strand(), [self, key, id, data] { self->finished(key, id, data); });
        outcome->settle(std::move(data), std::move(failure));
    };
    if (existing != pending_.end()) retire(existing->second);
    auto& entry = pending_[key];
    entry = Pending{id, nullptr, outcome, waiters, false};
    entry.task = std::make_shared<Task>(Task::spawn(executor_, std::move(body)));
}

void ChunkedReader::retire(Pending& pending) {
    // A replaced fetch may still have readers waiting for it: it runs on, owned here until it ends.
    std::erase_if(retired_, [](const std::shared_ptr<Task>& task) { return task->done(); });
    retired_.push_back(std::move(pending.task));
}

void ChunkedReader::finished(const Key& key, std::uint64_t id, Chunk data) {
    const auto it = pending_.find(key);
    if (it == pending_.end() || it->second.id != id) return; // replaced meanwhile
    const bool cancelled = it->second.cancelled;
    pending_.erase(it);
    if (data && !cancelled) store(key, std::move(data));
}

void ChunkedReader::store(const Key& key, Chunk data) {
    cached_[key] = std::move(data);
    touch(key);
    while (recency_.size() > static_cast<std::size_t>(capacity_)) {
        cached_.erase(recency_.front());
        recency_.erase(recency_.begin());
    }
}

void ChunkedReader::touch(const Key& key) {
    std::erase(recency_, key);
    recency_.push_back(key);
}

Awaitable<void> ChunkedReader::invalidate(std::string node) {
    return onActor([this, self = shared_from_this(), node = std::move(node)]() -> Awaitable<void> {
        std::erase_if(recency_, [&](const Key& key) { return key.node == node; });
        std::erase_if(cached_, [&](const auto& entry) { return entry.first.node == node; });
        for (auto& [key, pending] : pending_) {
            if (key.node != node || pending.cancelled) continue;
            pending.cancelled = true; // readers already waiting get it, nobody later
            if (pending.waiters == 0) pending.task->cancel();
        }
        co_return;
    });
}

Awaitable<void> ChunkedReader::close() {
    // Named before the co_await: see "Coroutine pitfalls" in docs/ARCHITECTURE.md.
    auto collect = [this, self = shared_from_this()]() -> Awaitable<std::vector<std::shared_ptr<Task>>> {
        std::vector<std::shared_ptr<Task>> all = std::move(retired_);
        retired_.clear();
        for (auto& [key, pending] : pending_) {
            pending.cancelled = true;
            all.push_back(pending.task);
        }
        co_return all;
    };
    auto tasks = co_await onActor(std::move(collect));
    for (auto& task : tasks)
        task->cancel();
    for (auto& task : tasks)
        co_await task->join();
}

} // namespace velmora
