#pragma once

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraCore/Task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {

/// Turns byte-range reads of files into reads of fixed-size chunks: each chunk is fetched once and
/// shared by every reader that needs it, kept in a small least-recently-used cache, and, while a
/// file is read front to back, fetched ahead of the reader (up to `maxAhead` chunks, growing by the
/// chunks a sequential reader advances). It knows nothing about where bytes come from: its owner
/// hands it the fetch function.
///
/// Cached contents are never served for a file that changed. A chunk belongs to the file's size and
/// to the content version the caller names at each read (the phone's content version, or whatever
/// tells one content from another), so a read of a file whose size or version changed fetches
/// afresh; `invalidate` drops a file's chunks when its owner knows it changed without either.
///
/// An actor. Fetches run outside it, on tasks it owns, concurrently for different chunks; a read
/// waits only for the chunks it needs. Read-ahead that nobody waits for is cancelled when the reader
/// seeks away or another file is read. Memory is bounded by `capacity` chunks plus those in flight.
class ChunkedReader : public Actor, public std::enable_shared_from_this<ChunkedReader> {
public:
    /// Fetches [offset, offset + length) of a node; fails with whatever the owner's source fails
    /// with. Called from the reader's own tasks, on the reader's executor (not its strand).
    using Fetch =
        std::function<Awaitable<Bytes>(std::string node, std::uint64_t offset, std::uint64_t length)>;

    /// `chunkSize` 0 becomes 1, a `capacity` below 1 becomes 1, a `maxAhead` below 0 becomes 0.
    ChunkedReader(const Executor& executor, std::uint64_t chunkSize, int capacity, int maxAhead, Fetch fetch);
    static std::shared_ptr<ChunkedReader> make(const Executor& executor, std::uint64_t chunkSize,
                                               int capacity, int maxAhead, Fetch fetch) {
        return std::make_shared<ChunkedReader>(executor, chunkSize, capacity, maxAhead, std::move(fetch));
    }

    /// Up to `count` bytes of `node` from `offset`, given the file's current `size` and content
    /// `version`. Shorter only at the end of the file or when a fetched chunk came back short. No
    /// bytes (and no fetch) when `offset` is at or past `size` or `count` is 0. A failed fetch fails
    /// every read waiting for that chunk and leaves nothing cached, so the next read tries again.
    Awaitable<Bytes> read(std::string node, std::uint64_t size, std::uint64_t offset, std::uint32_t count,
                          std::string version = {});

    /// Drops every cached chunk of `node`; fetches of it still in flight are not stored, and the
    /// ones that nobody waits for are cancelled.
    Awaitable<void> invalidate(std::string node);

    /// Cancels every fetch in flight and waits for them to end. Reads still waiting fail.
    Awaitable<void> close();

    std::uint64_t chunkSize() const { return chunkSize_; }

private:
    struct Key {
        std::string node;
        std::uint64_t index = 0;
        std::uint64_t size = 0;
        std::string version;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Outcome;
    using Chunk = std::shared_ptr<const Bytes>;
    struct Pending {
        std::uint64_t id = 0;
        std::shared_ptr<Task> task;
        std::shared_ptr<Outcome> outcome;
        int waiters = 0;
        bool cancelled = false;
    };

    int readAhead(const std::string& node, std::uint64_t first, std::uint64_t last);
    void dropReadAhead(const std::string& node, std::uint64_t low, std::uint64_t high);
    Awaitable<Chunk> chunk(Key key);
    void start(const Key& key, int waiters);
    void finished(const Key& key, std::uint64_t id, Chunk data);
    void store(const Key& key, Chunk data);
    void touch(const Key& key);
    void retire(Pending& pending);

    const Executor executor_;
    const std::uint64_t chunkSize_;
    const int capacity_;
    const int maxAhead_;
    const Fetch fetch_;
    // Touched only on the actor.
    std::unordered_map<std::string, std::uint64_t> lastChunk_;
    std::unordered_map<std::string, std::uint64_t> streak_;
    std::unordered_map<Key, Chunk, KeyHash> cached_;
    std::vector<Key> recency_; // least recently used first
    std::unordered_map<Key, Pending, KeyHash> pending_;
    std::vector<std::shared_ptr<Task>> retired_; // replaced fetches, kept until they end
    std::uint64_t nextID_ = 0;
};

} // namespace velmora
