/*
 * Answers link opens as the phone does: serve reads one frame from a fresh link, decides whether
 * to refuse it, resume a known stream or create one, then replies and attaches the link. The
 * tables of streams, links, counts and refusals share one mutex, which is released before every
 * co_await. A stream created here also reaches nextStream, once its first link is attached.
 */
#include "Support/LinkPhone.h"

#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraTransport/LinkHandshake.h"

namespace velmora::test {

namespace {

Awaitable<void> writeEnvelope(ByteStream& link, const VLEnvelope& envelope) {
    auto framed = ControlFraming::frame(encodeEnvelope(envelope));
    co_await link.write(std::move(*framed));
}

} // namespace

LinkPhone::LinkPhone(Executor executor, const DeviceClock& clock, Sleeper& sleeper)
    : executor_(std::move(executor)), clock_(clock), sleeper_(sleeper) {
    // Unbounded, so streams created before a test asks nextStream for them wait in the buffer.
    auto [stream, feed] = AsyncStream<std::shared_ptr<ResumableStream>>::make(Buffering::unbounded());
    newStreams_.emplace(std::move(stream));
    newStreamsFeed_.emplace(feed);
}

LinkPhone::~LinkPhone() {
    closeAll();
}

void LinkPhone::refuse(std::optional<VLErrorCode> code) {
    std::lock_guard lock(mutex_);
    refusal_ = code;
}

void LinkPhone::refuseKind(VLLinkKind kind, std::optional<VLErrorCode> code) {
    std::lock_guard lock(mutex_);
    refusalByKind_[kind] = code;
}

std::vector<std::shared_ptr<ResumableStream>> LinkPhone::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

Awaitable<std::optional<std::shared_ptr<ResumableStream>>> LinkPhone::nextStream() {
    return newStreams_->next();
}

std::size_t LinkPhone::accepted(VLLinkKind kind) const {
    std::lock_guard lock(mutex_);
    auto found = accepted_.find(kind);
    return found == accepted_.end() ? 0 : found->second;
}

std::vector<std::shared_ptr<ByteStream>> LinkPhone::links() const {
    std::lock_guard lock(mutex_);
    return links_;
}

void LinkPhone::closeAll() {
    // Walks the copy that streams() returns, so no close runs while the mutex is held.
    for (auto& stream : streams())
        stream->close();
    newStreamsFeed_->finish();
}

Awaitable<std::shared_ptr<ResumableStream>> LinkPhone::serve(std::shared_ptr<ByteStream> link) {
    ControlFraming::Decoder decoder;
    Bytes frame;
    for (;;) {
        auto chunk = co_await link->read();
        if (!chunk) {
            link->close();
            co_return nullptr;
        }
        auto frames = decoder.feed(*chunk);
        if (!frames) {
            link->close();
            co_return nullptr;
        }
        // No frame yet means the chunk ended early, for example after 3 of the 4 header bytes; the
        // decoder keeps them for the next read.
        if (frames->empty()) continue;
        // The computer sends nothing after its link open before the answer: one frame, no rest.
        frame = std::move(frames->front());
        break;
    }
    auto envelope = decodeEnvelope(frame);
    if (!envelope || !envelope->has_link_open()) {
        link->close();
        co_return nullptr;
    }
    const auto& open = envelope->link_open();
    const Bytes id(open.stream_id().begin(), open.stream_id().end());
    std::optional<VLErrorCode> refusal;
    std::shared_ptr<ResumableStream> stream;
    bool created = false;
    {
        // Lookup and creation share one lock, so two links naming the same new id at once end up
        // on one stream.
        std::lock_guard lock(mutex_);
        refusal = refusal_;
        // A code set for this kind wins over the general one, while an empty entry falls back to
        // it.
        if (auto byKind = refusalByKind_.find(open.link()); byKind != refusalByKind_.end() && byKind->second)
            refusal = byKind->second;
        if (!refusal) {
            auto found = byID_.find(id);
            if (found != byID_.end()) {
                // An unknown id starts a stream only if the computer has received nothing; with a
                // count of 100, say, there is nothing here to resume.
                stream = found->second;
            } else if (open.received() == 0) {
                stream = ResumableStream::create(executor_, id, LinkRole::phone, std::nullopt,
                                                 ResumableConfig::linkManager(), clock_, sleeper_,
                                                 RedactingLogger::none());
                byID_.emplace(id, stream);
                streams_.push_back(stream);
                created = true;
            } else {
                refusal = v1::NOT_FOUND;
            }
        }
    }
    VLEnvelope answer;
    if (refusal) {
        answer.mutable_error()->set_code(*refusal);
        co_await writeEnvelope(*link, answer);
        co_return nullptr;
    }
    // The answer goes out before attach, while serve is still writing to the link itself, so no
    // stream traffic can precede it.
    const auto received = co_await stream->received();
    answer.mutable_link_open_ack()->set_received(received);
    co_await writeEnvelope(*link, answer);
    {
        std::lock_guard lock(mutex_);
        ++accepted_[open.link()];
        links_.push_back(link);
    }
    co_await stream->attach(link, open.link(), open.activate(), open.received());
    // A resumed stream also gives null, so null alone does not mean the link failed.
    if (!created) co_return nullptr;
    newStreamsFeed_->yield(stream);
    co_return stream;
}

} // namespace velmora::test
