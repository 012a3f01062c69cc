#include "VelmoraTransport/BulkChannel.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/OffloadedWork.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkIntegrityError.h"
#include "VelmoraTransport/GatheringSink.h"
#include "VelmoraTransport/SharedSha256.h"
#include "VelmoraTransport/TransportError.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace velmora {

namespace {

std::exception_ptr connectionClosed() {
    return std::make_exception_ptr(BulkIntegrityError::connectionClosed());
}

// Closes the file on every way out of sendFile.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_); // a failure to close changes nothing for the upload
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void throwFileError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

VLBulkChunk chunkHeader(std::uint64_t transferID, std::uint64_t offset, std::size_t length, bool final) {
    VLBulkChunk header;
    header.set_transfer_id(transferID);
    header.set_offset(offset);
    header.set_length(static_cast<std::uint32_t>(length));
    header.set_final(final);
    return header;
}

void setDigest(VLBulkChunk& header, ByteView digest) {
    header.set_sha256(std::string(asText(digest)));
}

} // namespace

std::shared_ptr<BulkChannel> BulkChannel::make(const Executor& executor, std::shared_ptr<ByteStream> stream,
                                               std::uint64_t bufferCap, std::uint64_t earlyTotalCap,
                                               RedactingLogger log, Hashing hashing,
                                               std::shared_ptr<EarlyBudget> shared) {
    if (earlyTotalCap == 0)
        earlyTotalCap = bufferCap > std::numeric_limits<std::uint64_t>::max() / 4
                            ? std::numeric_limits<std::uint64_t>::max()
                            : bufferCap * 4;
    auto channel = std::make_shared<BulkChannel>(executor, std::move(stream), bufferCap, earlyTotalCap,
                                                 std::move(log), hashing);
    channel->budget_ = std::move(shared);
    // The reading task holds the channel until the stream ends.
    channel->reader_ = Task::spawnOn(channel->strand(), [channel]() { return readLoop(channel); });
    return channel;
}

BulkChannel::BulkChannel(const Executor& executor, std::shared_ptr<ByteStream> stream,
                         std::uint64_t bufferCap, std::uint64_t earlyTotalCap, RedactingLogger log,
                         Hashing hashing)
    : Actor(executor), stream_(std::move(stream)), writer_(SerialWriter::create(executor, stream_)),
      bufferCap_(bufferCap), earlyTotalCap_(earlyTotalCap), log_(std::move(log)), executor_(executor),
      hashing_(hashing) {}

BulkChannel::~BulkChannel() {
    if (budget_) budget_->charge(earlyCharged_, 0); // the early buffers go with the channel
    // A digest still being taken is for a send that can no longer finish: it stops within a chunk,
    // and jobs queued behind it are dropped, so the channel goes promptly and nothing of it is left
    // running.
    hashingStopped_->store(true);
    std::unique_ptr<asio::thread_pool> thread;
    {
        std::lock_guard lock(hashingMutex_);
        thread = std::move(hashingThread_);
    }
    thread.reset(); // stops the thread after its current step and joins it
}

Awaitable<void> BulkChannel::readLoop(std::shared_ptr<BulkChannel> self) {
    // The task stops only when a read ends; a close brings that about by closing the stream.
    co_await asio::this_coro::throw_if_cancelled(false);
    BulkFraming::Decoder decoder;
    bool broken = false;
    for (;;) {
        std::optional<Bytes> bytes;
        try {
            bytes = co_await self->stream_->read();
        } catch (const TransportError& error) {
            self->log_.info("bulk.read_failed", LogField::state("error", error.code()));
        } catch (const boost::system::system_error& error) {
            // A cancelled read is how a stream may end after `close`: not a failure.
            if (!isCancellation(error))
                self->log_.info("bulk.read_failed", LogField::id("code", error.code().value()));
        } catch (...) {
            absorbFailure(self->log_, "bulk.read_failed");
        }
        if (!bytes) break;
        auto frames = decoder.feed(std::move(*bytes));
        if (!frames) {
            // Which of the frame's rules the bytes broke: 0 its sizes, 1 its header's encoding.
            self->log_.info("bulk.bad_frame", LogField::id("rule", frames.error().index()));
            broken = true;
            break;
        }
        for (auto& frame : *frames)
            self->deliver(frame.header, std::move(frame.payload));
    }
    // Nothing more can be read from a stream that broke the frame format: close it rather than
    // leave the peer sending into it.
    if (broken) self->stream_->close();
    self->ended_ = true;
    self->open_.store(false);
    self->failAll(connectionClosed());
}

void BulkChannel::deliver(VLBulkChunk& header, Bytes payload) {
    const auto id = header.transfer_id();
    const auto found = sinks_.find(id);
    if (found == sinks_.end()) {
        deliverEarly(header, std::move(payload));
        return;
    }
    const auto sink = found->second;
    try {
        sink->write(header.offset(), std::move(payload));
    } catch (...) {
        sink->fail(std::current_exception());
        sinks_.erase(id);
        return;
    }
    if (header.final()) {
        try {
            sink->finish(asBytes(header.sha256()));
        } catch (...) {
            sink->fail(std::current_exception());
        }
        sinks_.erase(id);
    }
}

void BulkChannel::deliverEarly(VLBulkChunk& header, Bytes payload) {
    const auto id = header.transfer_id();
    auto* transfer = [&]() -> EarlyTransfer* {
        const auto found = early_.find(id);
        return found != early_.end() ? &found->second : beginEarly(id);
    }();
    if (!transfer) return; // refused: its chunks are dropped
    const auto& sink = transfer->sink;
    // A transfer that has ended records nothing more: not even the refusal.
    if (sink->hasOutcome()) return;
    // A chunk may need a slot of its own beside its bytes.
    const auto needed = payload.capacity() + sizeof(Bytes);
    if (!roomFor(needed) && !reclaim(needed, id)) {
        // Nobody asked for these bytes yet: they may not pile up without bound across transfers.
        sink->fail(std::make_exception_ptr(overCapError()));
        recharge(*transfer);
        return;
    }
    try {
        sink->write(header.offset(), std::move(payload));
        if (header.final()) sink->finish(asBytes(header.sha256()));
    } catch (...) {
        sink->fail(std::current_exception());
    }
    recharge(*transfer);
}

BulkChannel::EarlyTransfer* BulkChannel::beginEarly(std::uint64_t id) {
    if (const auto known = dropped_.find(id); known != dropped_.end()) {
        // A refused transfer lost its beginning: the rest of it is dropped too. The id of a transfer
        // that was reclaimed after it ended may start a new one.
        if (known->second != Dropped::reclaimed) return nullptr;
        dropped_.erase(known);
        std::erase(dropOrder_, id);
    }
    auto sink = std::make_shared<MemorySink>(bufferCap_);
    const auto cost = sink->footprint() + sizeof(EarlyTransfer) + sizeof(std::uint64_t);
    const bool crowded = early_.size() >= maxEarlyTransfers || !roomFor(cost);
    if (crowded && !reclaim(cost, id)) {
        remember(id, early_.size() >= maxEarlyTransfers ? Dropped::tooMany : Dropped::overCap);
        if (const auto n = refusals_.record())
            log_.warn("bulk.early_refused", LogField::count("transfers", early_.size()),
                      LogField::count("n", n));
        return nullptr;
    }
    auto& transfer = early_[id];
    transfer = {std::move(sink), cost, ++arrivals_};
    setCharged(earlyCharged_ + cost);
    return &transfer;
}

// Drops the oldest early transfers that have ended (other than `keep`) until `needed` more bytes and
// one more transfer fit; false when they still do not.
bool BulkChannel::reclaim(std::uint64_t needed, std::uint64_t keep) {
    const auto fits = [&] {
        const bool room = early_.size() < maxEarlyTransfers || early_.contains(keep);
        return room && roomFor(needed);
    };
    while (!fits()) {
        auto oldest = early_.end();
        for (auto it = early_.begin(); it != early_.end(); ++it) {
            if (it->first == keep || !it->second.sink->hasOutcome()) continue;
            if (oldest == early_.end() || it->second.arrival < oldest->second.arrival) oldest = it;
        }
        if (oldest == early_.end()) return false;
        const auto id = oldest->first;
        const auto freed = oldest->second.charged;
        setCharged(earlyCharged_ - freed);
        early_.erase(oldest);
        letGo(freed);
        remember(id, Dropped::reclaimed);
        if (const auto n = reclaims_.record()) log_.info("bulk.early_reclaimed", LogField::count("n", n));
    }
    return true;
}

void BulkChannel::recharge(EarlyTransfer& transfer) {
    const auto now = transfer.sink->footprint() + sizeof(EarlyTransfer) + sizeof(std::uint64_t);
    setCharged(earlyCharged_ - transfer.charged + now);
    transfer.charged = now;
}

bool BulkChannel::roomFor(std::uint64_t needed) const {
    return earlyCharged_ + needed <= earlyTotalCap_ && (!budget_ || budget_->fits(needed));
}

void BulkChannel::setCharged(std::uint64_t value) {
    if (budget_) budget_->charge(earlyCharged_, value);
    earlyCharged_ = value;
}

void BulkChannel::letGo(std::uint64_t bytes) {
    if (hashing_ != Hashing::ownThread) return; // everything such a channel does stays on its executor
    freedSinceTrim_ += bytes;
    // After a burst: once enough was let go of, or once the early buffers are empty again.
    const bool burst =
        freedSinceTrim_ >= trimAfterBytes || (early_.empty() && freedSinceTrim_ >= trimDrainedBytes);
    if (!burst) return;
    freedSinceTrim_ = 0;
    // A trim still queued runs after these bytes were freed, so it covers them.
    if (trimQueued_->exchange(true)) return;
    // Queued behind the digest steps that may still hold the first chunk of a claimed transfer, so
    // those pages are free by the time it runs.
    asio::post(hashingThread(), [queued = trimQueued_, job = OffloadedWork()] {
        job.starting();
        queued->store(false);
        (void)::malloc_trim(0); // whether anything could be given back changes nothing here
    });
}

void BulkChannel::remember(std::uint64_t id, Dropped why) {
    constexpr std::size_t rememberedDrops = 256;
    if (dropped_.insert_or_assign(id, why).second) dropOrder_.push_back(id);
    while (dropOrder_.size() > rememberedDrops) {
        dropped_.erase(dropOrder_.front());
        dropOrder_.pop_front();
    }
}

BulkIntegrityError BulkChannel::overCapError() const {
    return BulkIntegrityError::earlyOverCap(earlyTotalCap_);
}

BulkIntegrityError BulkChannel::droppedError(Dropped why) const {
    switch (why) {
    case Dropped::tooMany:
        return BulkIntegrityError::tooManyEarly();
    case Dropped::overCap:
        return overCapError();
    case Dropped::abandoned:
        return BulkIntegrityError::abandoned();
    case Dropped::reclaimed:
        break;
    }
    return BulkIntegrityError::droppedUnclaimed();
}

void BulkChannel::failAll(const std::exception_ptr& error) {
    auto sinks = std::exchange(sinks_, {});
    for (auto& [id, sink] : sinks)
        sink->fail(error);
}

Awaitable<void> BulkChannel::expect(std::uint64_t transferID, std::shared_ptr<TransferSink> sink) {
    return onActor(
        [this, self = shared_from_this(), transferID, sink = std::move(sink)]() -> Awaitable<void> {
            // A sink whose place another takes hears nothing more of its transfer: it fails now, or
            // whoever waits on it (a receive of a transfer id the phone gave twice) would wait for ever.
            auto& registered = sinks_[transferID];
            auto replaced = std::exchange(registered, sink);
            if (replaced && replaced != sink)
                replaced->fail(std::make_exception_ptr(BulkIntegrityError::claimedAgain()));
            if (auto node = early_.extract(transferID)) {
                auto transfer = std::move(node.mapped());
                setCharged(earlyCharged_ - transfer.charged);
                transfer.sink->handOver(*sink);
                // The early chunks are freed now, or copied and freed by the new sink.
                letGo(transfer.charged);
                if (transfer.sink->hasOutcome()) {
                    sinks_.erase(transferID); // the transfer is over for the channel
                    co_return;
                }
            } else if (const auto known = dropped_.find(transferID); known != dropped_.end()) {
                // Let go of before anyone asked for it: nothing more of it will arrive.
                const auto why = known->second;
                dropped_.erase(known);
                std::erase(dropOrder_, transferID);
                sinks_.erase(transferID);
                sink->fail(std::make_exception_ptr(droppedError(why)));
                co_return;
            }
            if (ended_) {
                // No reading task is left to complete it.
                sinks_.erase(transferID);
                sink->fail(connectionClosed());
            }
            co_return;
        });
}

Awaitable<Bytes> BulkChannel::receive(std::uint64_t transferID, std::uint64_t maxBytes,
                                      std::uint64_t announcedBytes) {
    // The bytes are gathered into one buffer as they arrive, room set aside once the transfer has a
    // second chunk (address space only until the bytes arrive): they are handed out without joining
    // them at the end. The room is the announced size, so a transfer that keeps its word is never
    // moved; without one, up to 64 MiB. Neither goes beyond `maxBytes`. The digest is taken on the
    // channel's hashing thread, so neither this transfer's copy nor the other transfers of the channel
    // wait for it.
    constexpr std::uint64_t reserveLimit = 64 * BulkFraming::chunkBytes;
    const auto room = announcedBytes > 0 ? announcedBytes : reserveLimit;
    auto sink = std::make_shared<GatheringSink>(maxBytes, std::min(maxBytes, room), hashingExecutor());
    // Held weakly while the bytes are awaited: the channel may go meanwhile (its reader ended and
    // nobody else held it), and the transfer then ends with it.
    const std::weak_ptr<BulkChannel> channel = weak_from_this();
    co_await expect(transferID, sink);
    try {
        co_return co_await sink->take();
    } catch (const boost::system::system_error& error) {
        if (!isCancellation(error)) throw;
    }
    // Nobody will take these bytes: the rest of the transfer must not pile up in a sink that nobody
    // reads (the peer could go on sending into it for as long as the channel lives). A channel that
    // has gone holds nothing more of it.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (const auto self = channel.lock()) co_await shielded(self->abandon(transferID, sink));
    throwCancelled();
}

Awaitable<void> BulkChannel::abandon(std::uint64_t transferID, std::shared_ptr<TransferSink> sink) {
    return onActor(
        [this, self = shared_from_this(), transferID, sink = std::move(sink)]() -> Awaitable<void> {
            const auto found = sinks_.find(transferID);
            if (found == sinks_.end() || found->second != sink) co_return; // it ended already
            sinks_.erase(found);
            sink->fail(std::make_exception_ptr(BulkIntegrityError::abandoned()));
            remember(transferID, Dropped::abandoned);
            co_return;
        });
}

Awaitable<void> BulkChannel::writeFrame(const VLBulkChunk& header, SharedByteSlice payload) {
    std::exception_ptr failure;
    try {
        // The header and the payload go out in one gather write: the payload is not copied into a
        // frame.
        co_await writer_->write(BulkFraming::frameHead(header), std::move(payload));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A write that failed may have left part of a frame on the stream, and the connection is broken
    // in any case: the channel has ended now, not only once its reader notices, so that a transfer
    // retried at once asks for a new channel instead of getting this one again. (A cancelled write
    // was withdrawn whole and leaves the channel as it was.)
    if (!isCancellation(failure)) close();
    std::rethrow_exception(failure);
}

Awaitable<void> BulkChannel::send(std::uint64_t transferID, Bytes data, std::int64_t startOffset) {
    return send(transferID, std::make_shared<const Bytes>(std::move(data)), startOffset);
}

Awaitable<void> BulkChannel::send(std::uint64_t transferID, std::shared_ptr<const Bytes> data,
                                  std::int64_t startOffset) {
    // The frames are slices of the caller's buffer, which the writes share.
    auto buffer = data ? std::move(data) : std::make_shared<const Bytes>();
    const auto size = buffer->size();
    if (startOffset < 0 || static_cast<std::uint64_t>(startOffset) > size)
        throw BulkIntegrityError::startOutsideData();
    auto position = static_cast<std::size_t>(startOffset);
    // The digest covers all of the data, also the part before the start offset; only the final frame
    // carries it. For a large transfer it is taken on the channel's hashing thread while the frames
    // go out, and the final frame is kept short: the receiver's check of the bytes that follow the
    // sender's digest is then all that runs after both sides hashed the rest in parallel.
    const bool ahead = hashing_ == Hashing::ownThread && size - position > digestAheadBytes;
    std::optional<Promise<Bytes>> digest;
    std::shared_ptr<SharedSha256> shared;
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    // However the send ends, a digest still being taken for it is given up.
    struct StopDigest {
        std::shared_ptr<std::atomic<bool>> flag;
        ~StopDigest() { flag->store(true); }
    } stopDigest{stop};
    if (ahead) {
        digest.emplace();
        shared = std::make_shared<SharedSha256>();
        shared->append(ByteView(*buffer), buffer);
        // A job the thread drops unrun (the channel going away) fails the send instead of leaving it
        // waiting; after the digest the cancel changes nothing.
        struct Answer {
            Promise<Bytes> promise;
            ~Answer() { promise.cancel(); }
        };
        asio::post(hashingThread(), [shared, answer = std::make_shared<Answer>(*digest), stop,
                                     channelGone = hashingStopped_, job = OffloadedWork()] {
            job.starting();
            while (!stop->load() && !channelGone->load())
                if (shared->hashPiece(true) != SharedSha256::Step::hashed) break;
            // The sender may have taken the digest itself: it then waits for nothing.
            if (auto sha256 = shared->digest(true)) answer->promise.resolve(std::move(*sha256));
        });
    }
    StreamingSha256 hasher;
    if (!ahead) hasher.update(ByteView(*buffer).first(position));
    for (;;) {
        const auto remaining = size - position;
        auto length = std::min(remaining, BulkFraming::chunkBytes);
        if (ahead && remaining > finalFrameBytes && remaining <= BulkFraming::chunkBytes + finalFrameBytes)
            length = remaining - finalFrameBytes;
        const auto end = position + length;
        const bool final = end >= size;
        const auto bytes = ByteView(*buffer).subspan(position, length);
        auto header = chunkHeader(transferID, position, length, final);
        // A piece that is not the last goes out before it is hashed, so the receiver works on it
        // while this side hashes it.
        if (final) {
            if (digest) {
                // What the hashing thread has not reached yet is hashed here while that thread is not
                // at work, rather than waiting for it to be given a core.
                auto step = shared->hashPiece(false);
                while (step == SharedSha256::Step::hashed)
                    step = shared->hashPiece(false);
                auto sha256 =
                    step == SharedSha256::Step::nothingQueued ? shared->digest(false) : std::nullopt;
                if (!sha256) sha256 = co_await digest->take();
                setDigest(header, *sha256);
            } else {
                hasher.update(bytes);
                setDigest(header, hasher.finish());
            }
        }
        // Built outside the co_await: GCC 12 would hand the coroutine a bitwise copy of a braced
        // temporary.
        SharedByteSlice piece{buffer, position, length};
        co_await writeFrame(header, std::move(piece));
        if (final) {
            // Unmapping hundreds of MiB takes tens of milliseconds: a buffer that this send may hold
            // last is let go of on the hashing thread, so the send's caller does not wait for that.
            if (ahead) {
                shared.reset();
                asio::post(hashingThread(), [buffer = std::move(buffer), job = OffloadedWork()] {});
            }
            co_return;
        }
        if (!ahead) {
            hasher.update(bytes);
        } else if (shared->queued() > size - end + hashingBehindBytes) {
            // The hashing thread lags the frames sent by more than that: while it is not at work, one
            // piece is hashed here between frames.
            shared->hashPiece(false);
        }
        position = end;
    }
}

asio::thread_pool& BulkChannel::hashingThread() {
    std::lock_guard lock(hashingMutex_);
    if (!hashingThread_) hashingThread_ = std::make_unique<asio::thread_pool>(1);
    return *hashingThread_;
}

Executor BulkChannel::hashingExecutor() {
    // Serial either way, as a GatheringSink needs: a strand, or the one thread. Neither is a strand of
    // the hashing thread: a sink may outlive the channel, and a strand destroyed after its context
    // would touch freed memory.
    if (hashing_ == Hashing::inExecutor) return asio::make_strand(executor_);
    return hashingThread().get_executor();
}

Awaitable<void> BulkChannel::sendChunk(std::uint64_t transferID, std::uint64_t offset, Bytes data, bool final,
                                       Bytes sha256) {
    // The peer would end the whole channel over a frame this large.
    if (data.size() > BulkFraming::chunkBytes) throw BulkIntegrityError::chunkTooLarge();
    auto header = chunkHeader(transferID, offset, data.size(), final);
    if (final) setDigest(header, sha256);
    co_await writeFrame(header, SharedByteSlice::of(std::move(data)));
}

Awaitable<void> BulkChannel::sendFile(std::uint64_t transferID, std::filesystem::path file,
                                      std::uint64_t from, std::function<void(std::uint64_t)> progress) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwFileError("open");
    const auto end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) throwFileError("seek");
    const auto size = static_cast<std::uint64_t>(end);
    if (from > size) throw BulkIntegrityError::startOutsideFile();

    // The digest covers the bytes this call sends, from `from` to the end.
    StreamingSha256 hasher;
    // The one piece of the file held at a time; a write is done with it when it returns.
    const auto piece = std::make_shared<Bytes>();
    std::uint64_t position = from;
    for (;;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - position, BulkFraming::chunkBytes));
        piece->resize(want);
        std::size_t got = 0;
        while (got < want) {
            const auto n =
                ::pread(fd.get(), piece->data() + got, want - got, static_cast<off_t>(position + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                throwFileError("read");
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file that ends before the size it had at the start was cut while being sent: a final
        // frame now would present the shorter content as the whole file.
        if (got < want) throw BulkIntegrityError::fileShrank();
        hasher.update(*piece);
        const auto next = position + got;
        const bool final = next >= size;
        auto header = chunkHeader(transferID, position, got, final);
        if (final) setDigest(header, hasher.finish());
        SharedByteSlice slice{piece, 0, got}; // outside the co_await, as in `send`
        co_await writeFrame(header, std::move(slice));
        if (progress) progress(next);
        if (final) co_return;
        position = next;
    }
}

void BulkChannel::close() {
    open_.store(false);
    reader_.cancel();
    stream_->close();
}

Awaitable<std::uint64_t> BulkChannel::earlyBytes() {
    return onActor([this, self = shared_from_this()]() -> Awaitable<std::uint64_t> {
        std::uint64_t total = 0;
        for (const auto& [id, transfer] : early_)
            total += transfer.sink->size();
        co_return total;
    });
}

Awaitable<std::uint64_t> BulkChannel::earlyFootprint() {
    return onActor(
        [this, self = shared_from_this()]() -> Awaitable<std::uint64_t> { co_return earlyCharged_; });
}

} // namespace velmora
