/*
 * Runs one request and one answer over a fresh link and turns the answer into a verdict, with a
 * timer racing the exchange. The public call forwards to openLink, which arms the timer and awaits
 * exchange; exchange writes the framed request, then readControlFrame gathers chunks until one
 * frame is whole. Surplus bytes go from there into a PrefixedStream, so the next reader of an
 * accepted link still gets them. Timer and exchange share one OnceFlag, and whichever fires it
 * first settles the outcome.
 */
#include "VelmoraTransport/LinkHandshake.h"

#include "VelmoraCore/OnceFlag.h"
#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/EnvelopeBounds.h"
#include "VelmoraTransport/TransportError.h"

#include <exception>
#include <utility>

namespace velmora {

Awaitable<std::optional<Bytes>> PrefixedStream::read() {
    std::optional<Bytes> prefix;
    {
        // The lock covers only the swap and is released before the inner read is awaited, so the
        // mutex is not held across a suspension.
        std::lock_guard guard(lock_);
        prefix = std::exchange(prefix_, std::nullopt);
    }
    if (prefix) co_return std::move(prefix);
    co_return co_await inner_->read();
}

namespace {

struct FrameAndRest {
    Bytes payload;
    Bytes rest;
};

// One control frame from the link, and whatever followed it in the last read; nothing when the link
// ended first. The buffer never holds more than one frame plus one read.
Awaitable<std::optional<FrameAndRest>> readControlFrame(ByteStream& link) {
    Bytes buffer;
    for (;;) {
        auto chunk = co_await link.read();
        if (!chunk) co_return std::nullopt;
        buffer.insert(buffer.end(), chunk->begin(), chunk->end());
        if (buffer.size() < ControlFraming::headerBytes) continue;
        const auto length = ControlFraming::readLength(ByteView(buffer).first(ControlFraming::headerBytes));
        if (!length) throw length.error();
        // Computed afresh on each pass, since a chunk may end anywhere in the frame. With a length
        // of 10 and 25 bytes after the header, the payload takes 10 and rest keeps 15; a length of
        // 0 yields an empty payload at once.
        const auto total = ControlFraming::headerBytes + static_cast<std::size_t>(*length);
        if (buffer.size() < total) continue;
        FrameAndRest frame;
        frame.payload.assign(buffer.begin() + ControlFraming::headerBytes, buffer.begin() + total);
        frame.rest.assign(buffer.begin() + total, buffer.end());
        co_return frame;
    }
}

Awaitable<LinkHandshake::Result> exchange(std::shared_ptr<ByteStream> link, Bytes streamID,
                                          std::uint64_t received, bool activate, VLLinkKind kind) {
    VLEnvelope request;
    request.set_id(0);
    request.set_reply_to(0);
    auto& open = *request.mutable_link_open();
    open.set_stream_id(std::string(streamID.begin(), streamID.end()));
    open.set_received(received);
    open.set_activate(activate);
    open.set_link(kind);
    auto framed = ControlFraming::frame(encodeEnvelope(request));
    if (!framed) throw framed.error();
    co_await link->write(std::move(*framed));

    auto answer = co_await readControlFrame(*link);
    if (!answer) throw TransportError::closed();
    // Bounded before it is decoded, as every envelope a peer sends: an answer over the caps fails as
    // one that is no envelope.
    if (!weighEnvelope(answer->payload)) throw detail::undecodable<VLEnvelope>();
    auto envelope = decodeEnvelope(answer->payload);
    if (!envelope) throw envelope.error();
    switch (envelope->body_case()) {
    case VLEnvelope::kError:
        co_return LinkHandshake::Rejected{envelope->error().code()};
    case VLEnvelope::kLinkOpenAck: {
        LinkHandshake::Accepted accepted;
        accepted.peerReceived = envelope->link_open_ack().received();
        if (answer->rest.empty()) {
            accepted.path = link;
        } else {
            accepted.path = std::make_shared<PrefixedStream>(std::move(answer->rest), link);
        }
        co_return accepted;
    }
    default:
        break;
    }
    co_return LinkHandshake::Rejected{v1::INTERNAL};
}

Awaitable<LinkHandshake::Result> openLink(std::shared_ptr<ByteStream> link, Bytes streamID,
                                          std::uint64_t received, bool activate, VLLinkKind kind,
                                          Sleeper& sleeper) {
    auto flag = std::make_shared<OnceFlag>();
    // The timer closes the link, which ends a read the exchange is waiting in.
    const auto executor = co_await asio::this_coro::executor;
    // The closure owns its references to the flag and the link, so it stays valid even if it runs
    // after this coroutine has ended.
    auto expire = [flag, link] {
        if (flag->fire()) link->close();
    };
    auto timer = sleeper.startTimer(LinkHandshake::replyTimeout, executor, std::move(expire));
    std::exception_ptr failure;
    std::optional<LinkHandshake::Result> result;
    try {
        result.emplace(co_await exchange(link, std::move(streamID), received, activate, kind));
    } catch (...) {
        // Kept rather than thrown on, so that a failed exchange also claims the flag and cancels
        // the timer before the caller hears of it.
        failure = std::current_exception();
    }
    // Losing here means the timer fired first and closed the link: a complete answer is then
    // discarded, and a read error caused by that close is reported as the time-out. Winning turns
    // a timer callback that still runs into a no-op.
    const bool won = flag->fire();
    timer->cancel();
    if (!won) throw TransportError::timedOut();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

} // namespace

Awaitable<LinkHandshake::Result> LinkHandshake::open(std::shared_ptr<ByteStream> link, Bytes streamID,
                                                     std::uint64_t received, bool activate, VLLinkKind kind,
                                                     Sleeper& sleeper) {
    return openLink(std::move(link), std::move(streamID), received, activate, kind, sleeper);
}

} // namespace velmora
