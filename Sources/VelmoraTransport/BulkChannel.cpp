#include "VelmoraTransport/BulkChannel.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkIntegrityError.h"
#include "VelmoraTransport/TransportError.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include <fcntl.h>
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
                                               RedactingLogger log) {
    if (earlyTotalCap == 0)
        earlyTotalCap = bufferCap > std::numeric_limits<std::uint64_t>::max() / 4
                            ? std::numeric_limits<std::uint64_t>::max()
                            : bufferCap * 4;
    auto channel =
        std::make_shared<BulkChannel>(executor, std::move(stream), bufferCap, earlyTotalCap, std::move(log));
    // The reading task holds the channel until the stream ends.
    channel->reader_ = Task::spawnOn(channel->strand(), [channel]() { return readLoop(channel); });
    return channel;
}

BulkChannel::BulkChannel(const Executor& executor, std::shared_ptr<ByteStream> stream,
                         std::uint64_t bufferCap, std::uint64_t earlyTotalCap, RedactingLogger log)
    : Actor(executor), stream_(std::move(stream)), writer_(SerialWriter::create(executor, stream_)),
      bufferCap_(bufferCap), earlyTotalCap_(earlyTotalCap), log_(std::move(log)) {}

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
        auto frames = decoder.feed(*bytes);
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
    std::shared_ptr<TransferSink> sink;
    std::shared_ptr<MemorySink> earlySink;
    if (const auto it = sinks_.find(id); it != sinks_.end()) {
        sink = it->second;
    } else {
        auto& slot = early_[id];
        if (!slot) slot = std::make_shared<MemorySink>(bufferCap_);
        earlySink = slot;
        sink = slot;
    }
    const auto length = payload.size();
    if (earlySink && earlyBytes_ + length > earlyTotalCap_) {
        // Nobody asked for these bytes yet: they may not pile up without bound across transfers.
        earlySink->fail(std::make_exception_ptr(
            BulkIntegrityError("early transfers exceed " + std::to_string(earlyTotalCap_) + " bytes")));
        return;
    }
    try {
        sink->write(header.offset(), std::move(payload));
    } catch (...) {
        sink->fail(std::current_exception());
        if (!earlySink) sinks_.erase(id);
        return;
    }
    if (earlySink) earlyBytes_ += length;
    if (header.final()) {
        try {
            sink->finish(asBytes(header.sha256()));
        } catch (...) {
            sink->fail(std::current_exception());
        }
        if (!earlySink) sinks_.erase(id);
    }
}

void BulkChannel::failAll(const std::exception_ptr& error) {
    auto sinks = std::exchange(sinks_, {});
    for (auto& [id, sink] : sinks)
        sink->fail(error);
}

Awaitable<void> BulkChannel::expect(std::uint64_t transferID, std::shared_ptr<TransferSink> sink) {
    return onActor(
        [this, self = shared_from_this(), transferID, sink = std::move(sink)]() -> Awaitable<void> {
            sinks_[transferID] = sink;
            if (auto node = early_.extract(transferID)) {
                const auto earlySink = std::move(node.mapped());
                earlyBytes_ -= earlySink->size();
                earlySink->replay(*sink);
                if (earlySink->hasOutcome()) {
                    sinks_.erase(transferID); // the transfer is over for the channel
                    co_return;
                }
            }
            if (ended_) {
                // No reading task is left to complete it.
                sinks_.erase(transferID);
                sink->fail(connectionClosed());
            }
            co_return;
        });
}

Awaitable<Bytes> BulkChannel::receive(std::uint64_t transferID, std::uint64_t maxBytes) {
    // Room for the whole transfer is set aside once it has a second chunk (address space only until
    // the bytes arrive), so the bytes are copied into their final place once and handed out as they
    // are.
    constexpr std::uint64_t reserveLimit = 64 * BulkFraming::chunkBytes;
    auto sink = std::make_shared<MemorySink>(maxBytes, std::min(maxBytes, reserveLimit));
    co_await expect(transferID, sink);
    co_return co_await sink->take();
}

Awaitable<void> BulkChannel::writeFrame(const VLBulkChunk& header, ByteView payload) {
    co_await writer_->write(BulkFraming::frame(header, payload));
}

Awaitable<void> BulkChannel::send(std::uint64_t transferID, Bytes data, std::int64_t startOffset) {
    if (startOffset < 0 || static_cast<std::uint64_t>(startOffset) > data.size())
        throw BulkIntegrityError("start offset outside the data");
    // The digest covers all of the data, also the part before the start offset. It is taken as the
    // frames go out; only the final frame carries it.
    StreamingSha256 hasher;
    auto position = static_cast<std::size_t>(startOffset);
    hasher.update(ByteView(data).first(position));
    for (;;) {
        const auto length = std::min(data.size() - position, BulkFraming::chunkBytes);
        const auto end = position + length;
        const bool final = end >= data.size();
        const ByteView piece = ByteView(data).subspan(position, length);
        hasher.update(piece);
        auto header = chunkHeader(transferID, position, length, final);
        if (final) setDigest(header, hasher.finish());
        co_await writeFrame(header, piece);
        if (final) co_return;
        position = end;
    }
}

Awaitable<void> BulkChannel::sendChunk(std::uint64_t transferID, std::uint64_t offset, Bytes data, bool final,
                                       Bytes sha256) {
    // The peer would end the whole channel over a frame this large.
    if (data.size() > BulkFraming::chunkBytes) throw BulkIntegrityError("chunk too large");
    auto header = chunkHeader(transferID, offset, data.size(), final);
    if (final) setDigest(header, sha256);
    co_await writeFrame(header, data);
}

Awaitable<void> BulkChannel::sendFile(std::uint64_t transferID, std::filesystem::path file,
                                      std::uint64_t from, std::function<void(std::uint64_t)> progress) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwFileError("open");
    const auto end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) throwFileError("seek");
    const auto size = static_cast<std::uint64_t>(end);
    if (from > size) throw BulkIntegrityError("start offset outside the file");

    // The digest covers the bytes this call sends, from `from` to the end.
    StreamingSha256 hasher;
    Bytes piece; // the one piece of the file held at a time
    std::uint64_t position = from;
    for (;;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - position, BulkFraming::chunkBytes));
        piece.resize(want);
        std::size_t got = 0;
        while (got < want) {
            const auto n =
                ::pread(fd.get(), piece.data() + got, want - got, static_cast<off_t>(position + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                throwFileError("read");
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file that ends before the size it had at the start was cut while being sent: a final
        // frame now would present the shorter content as the whole file.
        if (got < want) throw BulkIntegrityError("file shrank during upload");
        hasher.update(piece);
        const auto next = position + got;
        const bool final = next >= size;
        auto header = chunkHeader(transferID, position, got, final);
        if (final) setDigest(header, hasher.finish());
        co_await writeFrame(header, piece);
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
    return onActor(
        [this, self = shared_from_this()]() -> Awaitable<std::uint64_t> { co_return earlyBytes_; });
}

} // namespace velmora
