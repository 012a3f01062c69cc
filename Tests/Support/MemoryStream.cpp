/*
 * Joins two in-memory stream ends through one shared state, where what one end writes lands in the
 * other end's inbox or goes straight to its waiting reader. Both write calls go through
 * writeParts, which delivers at once when nothing holds the write back and otherwise queues it for
 * pump to admit later. Reading makes room and pumps the other end's queue. Changes are made under
 * the shared mutex, while promises are completed after it is released, so code they resume can
 * call the stream again without meeting the held lock.
 */
#include "Support/MemoryStream.h"

#include "VelmoraCore/Promise.h"
#include "VelmoraTransport/TransportError.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace velmora::test {

namespace {

std::exception_ptr closedError() {
    return std::make_exception_ptr(TransportError::closed());
}

// One write: its runs are delivered in order, each as a run of its own.
struct PendingWrite {
    // Finds the write again when its caller is cancelled, since its place in the queue shifts as
    // earlier writes leave.
    std::uint64_t id;
    MemoryStream::Parts parts;
    Promise<void> done;

    std::size_t size() const {
        std::size_t total = 0;
        for (const auto& part : parts)
            total += part.size();
        return total;
    }
};

// What one end owns: its inbox (bytes the other end wrote to it), its waiting reader and writes,
// and its faults.
struct EndState {
    std::deque<Bytes> inbox;
    // Kept equal to the total size of the chunks in the inbox. The other end's writes are held
    // back by this count, so every push and pop has to adjust it.
    std::size_t inboxBytes = 0;
    bool closed = false;
    std::size_t closeCount = 0;
    std::exception_ptr readError;
    // Set only while the inbox is empty, so bytes handed directly to a waiting reader cannot
    // overtake older ones.
    std::optional<Promise<std::optional<Bytes>>> reader;
    std::deque<PendingWrite> writes;
    bool stalled = false;
    // Limits what this end may have lying unread in the other end's inbox, not the size of its own
    // inbox.
    std::size_t capacity = std::numeric_limits<std::size_t>::max();
    // The bytes that may still go through before budgetError takes effect; unset means no limit.
    std::optional<std::size_t> writeBudget;
    std::exception_ptr budgetError;
    std::exception_ptr writeError;
    std::size_t chunkLimit = std::numeric_limits<std::size_t>::max();
    std::size_t bytesWritten = 0;
    std::optional<Fingerprint> fingerprint;
    std::optional<std::string> host;
};

// One thing to do once the lock is released: a read to complete with a chunk, or another step. Both
// kinds stay in place (a step small enough for the function's own room), so that a write and the
// read it completes allocate nothing of their own.
class Action {
public:
    template <class Step>
    requires std::invocable<Step&> Action(Step step) : step_(std::move(step)) {}
    Action(Promise<std::optional<Bytes>> reader, Bytes chunk)
        : reader_(std::move(reader)), chunk_(std::move(chunk)) {}

    void operator()() {
        // The constructor used decides the kind: only a read completion has a reader, and only the
        // other kind has a step to call. The chunk is moved out, so an action is meant to run
        // once.
        if (reader_) {
            reader_->resolve(std::optional<Bytes>(std::move(chunk_)));
        } else {
            step_();
        }
    }

private:
    std::move_only_function<void()> step_;
    std::optional<Promise<std::optional<Bytes>>> reader_;
    Bytes chunk_;
};

// A write or a read rarely makes more than a few, so they are kept in place rather than in an
// allocated list.
using Actions = boost::container::small_vector<Action, 4>;

} // namespace

// cut, deliver and pump expect the mutex to be held and only collect actions, which the caller
// runs after unlocking. The ends are numbered 0 and 1, so the peer of an end is 1 minus its
// number.
struct MemoryStream::Shared {
    std::mutex mutex;
    std::array<EndState, 2> ends;
    std::uint64_t nextWriteId = 1;

    // Takes at most the chunk limit of `reader` from the front of `chunk`; the rest stays in front of
    // the inbox.
    Bytes cut(EndState& reader, Bytes chunk) {
        if (chunk.size() <= reader.chunkLimit) return chunk;
        // With a limit of 4, a chunk of 10 returns 4 bytes and puts 6 back. Only those 6 are added
        // to the count, because the whole chunk was either taken off it before or never counted.
        Bytes rest(chunk.begin() + static_cast<std::ptrdiff_t>(reader.chunkLimit), chunk.end());
        chunk.resize(reader.chunkLimit);
        reader.inbox.push_front(std::move(rest));
        reader.inboxBytes += reader.inbox.front().size();
        return chunk;
    }

    void deliver(int to, Bytes bytes, Actions& actions) {
        // An empty run would complete a waiting read with no bytes, so it is dropped.
        if (bytes.empty()) return;
        auto& end = ends[to];
        if (end.reader && !end.readError) {
            // The reader is cleared with its first run, so further runs of the same write go to
            // the inbox, behind whatever cut has put back there.
            auto reader = *std::exchange(end.reader, std::nullopt);
            actions.emplace_back(std::move(reader), cut(end, std::move(bytes)));
            return;
        }
        end.inboxBytes += bytes.size();
        end.inbox.push_back(std::move(bytes));
    }

    // Admits the waiting writes of `from` as far as the stall and the capacity allow.
    void pump(int from, Actions& actions) {
        auto& writer = ends[from];
        auto& other = ends[1 - from];
        // The room is checked before each write, not against its size. With a capacity of 10 and 9
        // bytes unread, a write of 100 is admitted whole, and the next one waits until fewer than
        // 10 are left.
        while (!writer.writes.empty() && !writer.stalled && other.inboxBytes < writer.capacity) {
            auto write = std::move(writer.writes.front());
            writer.writes.pop_front();
            if (writer.closed || other.closed) {
                actions.push_back([r = write.done] { r.fail(closedError()); });
                continue;
            }
            if (writer.writeError) {
                actions.push_back([r = write.done, e = writer.writeError] { r.fail(e); });
                continue;
            }
            const auto size = write.size();
            // With a budget of 10, a first write of 6 leaves 4, and a second write of 6 delivers 4
            // bytes and fails. A write that uses up the budget exactly still succeeds.
            if (writer.writeBudget && size > *writer.writeBudget) {
                // The part that fits goes through, then the write fails.
                auto budget = *writer.writeBudget;
                for (auto& part : write.parts) {
                    // A budget of 4 over parts of 3 and 5 takes 3 and then 1. Parts after that
                    // shrink to nothing, and deliver skips them.
                    const auto take = std::min(budget, part.size());
                    part.resize(take);
                    budget -= take;
                    writer.bytesWritten += take;
                    deliver(1 - from, std::move(part), actions);
                }
                writer.writeBudget = 0;
                // From here on the error is permanent for this end: pump fails the writes still
                // queued, and writeParts refuses new ones before they are queued.
                writer.writeError = writer.budgetError;
                actions.push_back([r = write.done, e = writer.writeError] { r.fail(e); });
                continue;
            }
            if (writer.writeBudget) *writer.writeBudget -= size;
            writer.bytesWritten += size;
            for (auto& part : write.parts)
                deliver(1 - from, std::move(part), actions);
            // Added after the deliveries, so a read completed by this write is resolved before the
            // write itself.
            actions.push_back([r = write.done] { r.resolve(); });
        }
    }
};

namespace {
void run(Actions& actions) {
    for (auto& action : actions)
        action();
}
} // namespace

MemoryStreamPair MemoryStreamPair::make() {
    auto shared = std::make_shared<MemoryStream::Shared>();
    return {std::make_shared<MemoryStream>(shared, 0), std::make_shared<MemoryStream>(shared, 1)};
}

MemoryStream::MemoryStream(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

MemoryStream::~MemoryStream() {
    // Ends the peer's waiting read and fails waiting writes, so neither is left hanging when an
    // end goes away.
    close();
}

Awaitable<std::optional<Bytes>> MemoryStream::read() {
    // A reader cancelled already takes nothing out of the pipe.
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
    // The coroutine keeps the state alive itself and does not use the stream object after it
    // suspends, so the stream may be destroyed while a read waits.
    auto shared = shared_;
    const int side = side_;
    Promise<std::optional<Bytes>> answer;
    Actions actions;
    {
        std::lock_guard lock(shared->mutex);
        auto& end = shared->ends[side];
        // The order of these cases matters. An injected error hides bytes that are still unread,
        // and the peer's close is looked at only once the inbox is empty, so what it wrote before
        // closing is still read.
        if (end.readError) {
            actions.push_back([answer, e = end.readError] { answer.fail(e); });
        } else if (end.closed) {
            actions.push_back([answer] { answer.resolve(std::nullopt); });
        } else if (!end.inbox.empty()) {
            Bytes chunk = std::move(end.inbox.front());
            end.inbox.pop_front();
            end.inboxBytes -= chunk.size();
            actions.emplace_back(answer, shared->cut(end, std::move(chunk)));
            // Pumped after cut, so that the count includes the bytes put back and new writes queue
            // behind them. With a capacity of 10 and one chunk of 12 unread, a chunk limit of 4
            // leaves 8 and admits a waiting write, while a limit of 1 leaves 11 and does not.
            shared->pump(1 - side, actions);
        } else if (shared->ends[1 - side].closed) {
            actions.push_back([answer] { answer.resolve(std::nullopt); });
        } else {
            end.reader = answer;
        }
    }
    run(actions);
    try {
        co_return co_await answer.take();
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
    }
    // Cancelled while waiting: the read is withdrawn.
    {
        std::lock_guard lock(shared->mutex);
        auto& reader = shared->ends[side].reader;
        // A delivery may already have taken this reader out and a later read may have put its own
        // in place, so only the read's own promise is removed.
        if (reader && reader->sameAs(answer)) reader.reset();
    }
    throwCancelled();
}

Awaitable<void> MemoryStream::write(Bytes bytes) {
    Parts parts;
    parts.push_back(std::move(bytes));
    co_await writeParts(std::move(parts));
}

// The head and the body stay separate runs, so the other end does not receive them joined in one
// chunk.
Awaitable<void> MemoryStream::writeGathered(Bytes head, SharedByteSlice body) {
    // The copy a socket makes: the caller's buffer is free again once the write returns.
    const auto tail = body.view();
    Parts parts;
    parts.push_back(std::move(head));
    parts.emplace_back(tail.begin(), tail.end());
    co_await writeParts(std::move(parts));
}

Awaitable<void> MemoryStream::writeParts(Parts parts) {
    if (isCancelled(co_await asio::this_coro::cancellation_state)) throwCancelled();
    auto shared = shared_;
    const int side = side_;
    // Only a write that has to wait gets something to wait on.
    std::optional<Promise<void>> done;
    std::exception_ptr failed;
    std::uint64_t id = 0;
    Actions actions;
    {
        std::lock_guard lock(shared->mutex);
        auto& end = shared->ends[side];
        auto& other = shared->ends[1 - side];
        if (end.closed || other.closed) {
            failed = closedError();
        } else if (end.writeError) {
            // The queue must be empty for the direct way, or this write would overtake older ones.
            // A budget also rules it out, because only pump splits a write at the limit.
            failed = end.writeError;
        } else if (end.writes.empty() && !end.stalled && other.inboxBytes < end.capacity &&
                   !end.writeBudget) {
            // Nothing holds it back: delivered at once.
            for (const auto& part : parts)
                end.bytesWritten += part.size();
            for (auto& part : parts)
                shared->deliver(1 - side, std::move(part), actions);
        } else {
            id = shared->nextWriteId++;
            done.emplace();
            end.writes.push_back({id, std::move(parts), *done});
            // Pumping at once lets a write that came here only because of a budget finish without
            // waiting for a read.
            shared->pump(side, actions);
        }
    }
    run(actions);
    if (failed) std::rethrow_exception(failed);
    if (!done) co_return;
    try {
        co_await done->take();
        co_return;
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
    }
    // Cancelled while waiting: a write not delivered yet is withdrawn.
    {
        std::lock_guard lock(shared->mutex);
        // If pump has already taken the write out of the queue, no id matches and nothing is
        // removed.
        std::erase_if(shared->ends[side].writes, [&](const PendingWrite& w) { return w.id == id; });
    }
    throwCancelled();
}

void MemoryStream::close() {
    Actions actions;
    {
        std::lock_guard lock(shared_->mutex);
        auto& end = shared_->ends[side_];
        auto& other = shared_->ends[1 - side_];
        // Counts every call, including repeated ones and the destructor's, although only the first
        // changes anything else.
        ++end.closeCount;
        if (end.closed) return;
        end.closed = true;
        // Only this end's unread bytes are dropped. The peer's inbox is left alone, so it can
        // still read what was delivered to it.
        end.inbox.clear();
        end.inboxBytes = 0;
        if (end.reader) {
            auto reader = *std::exchange(end.reader, std::nullopt);
            actions.push_back([reader] { reader.resolve(std::nullopt); });
        }
        if (other.reader) {
            auto reader = *std::exchange(other.reader, std::nullopt);
            actions.push_back([reader] { reader.resolve(std::nullopt); });
        }
        // Writes waiting in both directions fail instead of being flushed.
        for (auto* writer : {&end, &other}) {
            for (auto& w : writer->writes)
                actions.push_back([r = w.done] { r.fail(closedError()); });
            writer->writes.clear();
        }
    }
    run(actions);
}

std::optional<Fingerprint> MemoryStream::peerFingerprint() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ends[side_].fingerprint;
}

std::optional<std::string> MemoryStream::remoteHost() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ends[side_].host;
}

void MemoryStream::setPeerFingerprint(std::optional<Fingerprint> fingerprint) {
    std::lock_guard lock(shared_->mutex);
    shared_->ends[side_].fingerprint = std::move(fingerprint);
}

void MemoryStream::setRemoteHost(std::optional<std::string> host) {
    std::lock_guard lock(shared_->mutex);
    shared_->ends[side_].host = std::move(host);
}

void MemoryStream::failReads(std::exception_ptr error) {
    std::optional<Promise<std::optional<Bytes>>> reader;
    {
        std::lock_guard lock(shared_->mutex);
        auto& end = shared_->ends[side_];
        end.readError = error;
        // The waiting read is taken out under the lock but failed after it. Later reads meet
        // readError first.
        reader = std::exchange(end.reader, std::nullopt);
    }
    if (reader) reader->fail(error);
}

void MemoryStream::failWritesAfter(std::size_t bytes, std::exception_ptr error) {
    std::lock_guard lock(shared_->mutex);
    auto& end = shared_->ends[side_];
    // The budget counts from this call, not from what was written before, and applies to queued
    // writes too once pump reaches them.
    end.writeBudget = bytes;
    end.budgetError = std::move(error);
}

void MemoryStream::stallWrites() {
    std::lock_guard lock(shared_->mutex);
    // Holds back writes not yet admitted; bytes already delivered stay readable. releaseWrites
    // then admits the queue in order.
    shared_->ends[side_].stalled = true;
}

void MemoryStream::releaseWrites() {
    Actions actions;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->ends[side_].stalled = false;
        shared_->pump(side_, actions);
    }
    run(actions);
}

void MemoryStream::setCapacity(std::size_t bytes) {
    Actions actions;
    {
        std::lock_guard lock(shared_->mutex);
        // A larger capacity may admit waiting writes at once, hence the pump. A capacity of 0
        // holds back every write, even when a reader is waiting.
        shared_->ends[side_].capacity = bytes;
        shared_->pump(side_, actions);
    }
    run(actions);
}

void MemoryStream::setReadChunkLimit(std::size_t bytes) {
    std::lock_guard lock(shared_->mutex);
    // At least 1, because a limit of 0 would make cut return empty chunks and never use up the
    // inbox.
    shared_->ends[side_].chunkLimit = std::max<std::size_t>(bytes, 1);
}

bool MemoryStream::isClosed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ends[side_].closed;
}

std::size_t MemoryStream::closeCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ends[side_].closeCount;
}

std::size_t MemoryStream::bytesWritten() const {
    std::lock_guard lock(shared_->mutex);
    // Includes the part of a failed write that fitted in the budget, but not writes still waiting.
    return shared_->ends[side_].bytesWritten;
}

std::size_t MemoryStream::unreadBytes() const {
    std::lock_guard lock(shared_->mutex);
    // Counts what the peer wrote and this end has not read, including the rest of a chunk that was
    // cut.
    return shared_->ends[side_].inboxBytes;
}

std::size_t MemoryStream::waitingWrites() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ends[side_].writes.size();
}

bool MemoryStream::hasPendingRead() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->ends[side_].reader.has_value();
}

} // namespace velmora::test
