/*
 * Acts as the phone's clipboard against the computer under test, in both directions. Incoming
 * envelopes reach handle, which spawns a task for each; the copy methods go the other way,
 * stamping a clip, sending its bulk data and then requesting the push. Both directions share the
 * current clip, the logical clock and the records, which are touched only inside state_.change or
 * state_.locked. Network waits happen outside those calls, so values needed later are copied out
 * first. The phone and bulk channel are looked up at each use, and a null result ends the work
 * early.
 */
#include "Support/SimulatedPhoneClipboard.h"

#include "VelmoraProtocol/StreamingSha256.h"
#include "VelmoraTransport/BulkFraming.h"

#include <algorithm>

namespace velmora::test {

namespace {

// 64 * 2^20, or 67,108,864 bytes: the limit passed along when fetching one bulk representation.
constexpr std::uint64_t phoneReceiveCap = 64ull << 20;
// The records a long run would otherwise pile up (a resync per reconnection, every pushed clip with
// its bytes) keep only the newest.
constexpr std::size_t keptRecords = 64;

// Drops from the front, where the oldest records are: with 65 entries, one goes. Call it while
// state_ is held, as the vectors are shared.
template <class T>
void keepNewest(std::vector<T>& records) {
    if (records.size() > keptRecords)
        records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(keptRecords));
}

// These kinds travel as bulk transfers whatever their size; see sendCopy.
bool isImageKind(VLClipRepresentation::Kind kind) {
    return kind == VLClipRepresentation::PNG || kind == VLClipRepresentation::JPEG;
}

} // namespace

// handle and the background pushes call shared_from_this, which throws std::bad_weak_ptr unless a
// shared_ptr owns the object, so create it through here.
std::shared_ptr<SimulatedPhoneClipboard>
SimulatedPhoneClipboard::make(Executor executor, PhoneLookup phone, BulkLookup bulk, std::string deviceID) {
    return std::make_shared<SimulatedPhoneClipboard>(executor, std::move(phone), std::move(bulk),
                                                     std::move(deviceID));
}

// tasks_ is built from the member executor_, because the parameter has already been moved from;
// this relies on executor_ being declared before tasks_.
SimulatedPhoneClipboard::SimulatedPhoneClipboard(Executor executor, PhoneLookup phone, BulkLookup bulk,
                                                 std::string deviceID)
    : executor_(std::move(executor)), phone_(std::move(phone)), bulk_(std::move(bulk)),
      deviceID_(std::move(deviceID)), tasks_(executor_) {}

SimulatedPhoneClipboard::~SimulatedPhoneClipboard() {
    tasks_.cancelAll();
}

void SimulatedPhoneClipboard::stop() {
    tasks_.cancelAll();
}

// Keep this list in step with the cases that handle deals with.
std::vector<VLEnvelope::BodyCase> SimulatedPhoneClipboard::bodyCases() const {
    return {VLEnvelope::kFeatureResync, VLEnvelope::kClipPush};
}

// Returns at once and leaves the work to a task. Each task captures its own copy of the message,
// since the reference may end with this call, and a shared pointer that keeps the clipboard alive.
// A resync without a clipboard state is ignored.
void SimulatedPhoneClipboard::handle(const VLEnvelope& envelope) {
    auto self = shared_from_this();
    if (envelope.has_clip_push()) {
        tasks_.spawn([self, envelope]() { return self->takePush(envelope); });
    } else if (envelope.has_feature_resync() && envelope.feature_resync().has_mac_clip_state()) {
        tasks_.spawn([self, resync = envelope.feature_resync()]() { return self->answerResync(resync); });
    }
}

// Strict ordering, so a clip is not newer than one with the same stamp and a repeated push is not
// applied. Two nonzero orders decide when they differ (7 beats 5); when they are equal, the device
// id decides and creation time is not consulted. If either order is 0, creation time decides
// first, then the device id.
bool SimulatedPhoneClipboard::newer(const VLClipMeta& a, const std::optional<VLClipMeta>& b) {
    if (!b) return true;
    if (a.order() != 0 && b->order() != 0) {
        if (a.order() != b->order()) return a.order() > b->order();
    } else if (a.created_at_us() != b->created_at_us()) {
        return a.created_at_us() > b->created_at_us();
    }
    return a.origin_device_id() > b->origin_device_id();
}

Awaitable<void> SimulatedPhoneClipboard::answerResync(VLFeatureResync resync) {
    VLEnvelope notice;
    bool answer = false;
    std::optional<VLEnvelope> again;
    // The reply and the possible push are built in one step, so both describe the same current
    // clip. Sending waits until the step is over.
    state_.change([&] {
        const auto& computer = resync.mac_clip_state();
        // Push again only if the computer has no clip, or has one with different content that is
        // older. If the phone holds order 5 and the computer a different clip of order 3, it
        // pushes; against order 8 it does not.
        if (pushWhenMissing_ && current_ &&
            (!computer.has_current() || (computer.current().content_hash() != current_->meta.content_hash() &&
                                         newer(current_->meta, computer.current())))) {
            VLEnvelope push;
            *push.mutable_clip_push()->mutable_meta() = current_->meta;
            for (const auto& [kind, bytes] : current_->reps) {
                auto& representation = *push.mutable_clip_push()->add_representations();
                representation.set_kind(kind);
                representation.set_size(bytes.size());
                representation.set_inline_bytes(std::string(bytes.begin(), bytes.end()));
            }
            again = std::move(push);
        }
        resyncs_.push_back(resync.mac_clip_state());
        keepNewest(resyncs_);
        // Raising the clock to the order seen makes the phone's next copy rank above it: with the
        // clock at 3 and an order of 9 the clock becomes 9, and the next copy gets 10.
        if (resync.mac_clip_state().has_current())
            clock_ = std::max(clock_, resync.mac_clip_state().current().order());
        answer = answerResync_;
        auto& state = *notice.mutable_clip_state();
        // Without a current clip the state goes out with the field unset, which tells the computer
        // that the phone holds none.
        if (current_) *state.mutable_current() = current_->meta;
    });
    auto phone = phone_();
    if (!phone) co_return;
    // The state is sent before the push, and turning it off does not turn off the push.
    if (answer) co_await phone->send(std::move(notice));
    if (!again) co_return;
    auto reply = co_await phone->request(std::move(*again));
    if (reply.has_clip_ack()) state_.change([&] { acks_.push_back(reply.clip_ack()); });
}

// The request is taken by value because push refers into it across the suspensions below.
Awaitable<void> SimulatedPhoneClipboard::takePush(VLEnvelope request) {
    const auto& push = request.clip_push();
    Clip clip;
    clip.meta = push.meta();
    bool complete = true;
    for (const auto& representation : push.representations()) {
        if (representation.has_bulk_transfer_id()) {
            auto bulk = bulk_();
            // Without a channel the bytes cannot be fetched. The clip is then incomplete, but it
            // is still recorded and, if enabled, acknowledged as not applied.
            if (!bulk) {
                complete = false;
                break;
            }
            try {
                auto bytes = co_await bulk->receive(representation.bulk_transfer_id(), phoneReceiveCap);
                clip.reps.emplace_back(representation.kind(), std::move(bytes));
            } catch (const std::exception&) {
                // A failed transfer ends the fetching; the representations gathered so far stay in
                // the recorded clip.
                complete = false;
                break;
            }
        } else {
            clip.reps.emplace_back(representation.kind(), toBytes(representation.inline_bytes()));
        }
    }
    bool applied = false;
    bool acknowledge = true;
    state_.change([&] {
        acknowledge = acknowledgePushes_;
        // The clock rises even for a push that is then turned down, because its order has been
        // seen.
        clock_ = std::max(clock_, clip.meta.order());
        std::optional<VLClipMeta> reference;
        if (current_) reference = current_->meta;
        // The comparison is made after the transfers, against the clip that is current by then,
        // since a copy may have replaced it while they ran.
        applied = complete && push.has_meta() && newer(clip.meta, reference);
        if (applied) current_ = clip;
        pushes_.emplace_back(clip, applied);
        keepNewest(pushes_);
    });
    // Checked after the update, so an unacknowledged push is still applied and recorded.
    if (!acknowledge) co_return;
    VLEnvelope ack;
    // Ties the acknowledgement to the computer's request.
    ack.set_reply_to(request.id());
    ack.mutable_clip_ack()->set_content_hash(push.meta().content_hash());
    ack.mutable_clip_ack()->set_applied(applied);
    if (auto phone = phone_()) co_await phone->send(std::move(ack));
}

// The clip becomes current before any byte is sent, and stays so if sending fails. reps must not
// be empty, as the first entry supplies the identity when there is no plain text.
Awaitable<std::optional<VLEnvelope>>
SimulatedPhoneClipboard::sendCopy(std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps,
                                  std::int64_t createdAtUs, bool sensitive) {
    VLEnvelope envelope;
    auto& push = *envelope.mutable_clip_push();
    std::vector<std::pair<std::uint64_t, Bytes>> blobs;
    Clip clip;
    state_.change([&] {
        auto& meta = *push.mutable_meta();
        meta.set_origin_device_id(deviceID_);
        // Sequence and clock both advance before use: from seq_ 2 and clock_ 4, the clip gets
        // sequence 3 and order 5.
        meta.set_origin_seq(++seq_);
        meta.set_order(++clock_);
        meta.set_created_at_us(createdAtUs);
        meta.set_sensitive(sensitive);
        // The hash covers a single representation, the plain text if there is one, so adding other
        // formats to the same text does not change the clip's identity.
        const auto text = std::ranges::find_if(
            reps, [](const auto& r) { return r.first == VLClipRepresentation::PLAIN_TEXT; });
        const auto& identity = text != reps.end() ? text->second : reps.front().second;
        meta.set_content_hash(std::string(asText(StreamingSha256::digest(identity))));
        for (const auto& [kind, bytes] : reps) {
            auto& representation = *push.add_representations();
            representation.set_kind(kind);
            representation.set_size(bytes.size());
            // Text of exactly clipInlineLimit bytes still goes inline; one byte more makes it a
            // transfer.
            if (isImageKind(kind) || bytes.size() > clipInlineLimit) {
                representation.set_bulk_transfer_id(nextTransfer_);
                blobs.emplace_back(nextTransfer_, bytes);
                // Identifiers start at 2 and advance by two, so the phone's transfers are numbered
                // 2, 4, 6 and so on.
                nextTransfer_ += 2;
            } else {
                representation.set_inline_bytes(std::string(asText(bytes)));
            }
        }
        clip.meta = meta;
        // Moved only now, because identity and the loop above refer into reps; blobs has its own
        // copies.
        clip.reps = std::move(reps);
        current_ = std::move(clip);
    });
    auto bulk = bulk_();
    for (auto& [id, bytes] : blobs) {
        // Reached only when there are blobs, so a clip that is wholly inline needs no bulk
        // channel.
        if (!bulk) co_return std::nullopt;
        co_await bulk->send(id, std::move(bytes));
    }
    co_return envelope;
}

Awaitable<std::optional<VLClipAck>>
SimulatedPhoneClipboard::copy(std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps,
                              std::int64_t createdAtUs, bool sensitive) {
    auto envelope = co_await sendCopy(std::move(reps), createdAtUs, sensitive);
    auto phone = phone_();
    // No envelope means the blobs could not be sent, so the push is not requested either.
    if (!envelope || !phone) co_return std::nullopt;
    auto reply = co_await phone->request(std::move(*envelope));
    if (!reply.has_clip_ack()) co_return std::nullopt;
    co_return reply.clip_ack();
}

Awaitable<std::optional<VLClipAck>> SimulatedPhoneClipboard::copyFilled(std::vector<FilledRep> reps,
                                                                        std::int64_t createdAtUs) {
    VLEnvelope envelope;
    auto& push = *envelope.mutable_clip_push();
    std::vector<std::uint64_t> transfers;
    state_.change([&] {
        auto& meta = *push.mutable_meta();
        meta.set_origin_device_id(deviceID_);
        meta.set_origin_seq(++seq_);
        meta.set_order(++clock_);
        meta.set_created_at_us(createdAtUs);
        // The clip's identity: the representations' sizes and fills, which is all they hold.
        Bytes identity;
        // Each representation adds nine bytes: its size, lowest byte first, then its fill. A size
        // of 258 with fill 7 gives 2, 1, 0, 0, 0, 0, 0, 0, 7.
        for (const auto& rep : reps) {
            for (int shift = 0; shift < 64; shift += 8)
                identity.push_back(static_cast<std::uint8_t>(rep.size >> shift));
            identity.push_back(rep.fill);
        }
        meta.set_content_hash(std::string(asText(StreamingSha256::digest(identity))));
        Clip clip;
        for (const auto& rep : reps) {
            auto& representation = *push.add_representations();
            representation.set_kind(rep.kind);
            representation.set_size(rep.size);
            representation.set_bulk_transfer_id(nextTransfer_);
            // Kept in the order of reps, so that index i below pairs a representation with its
            // transfer.
            transfers.push_back(nextTransfer_);
            nextTransfer_ += 2;
            clip.reps.emplace_back(rep.kind, Bytes());
        }
        clip.meta = meta;
        current_ = std::move(clip);
    });
    auto bulk = bulk_();
    auto phone = phone_();
    if (!bulk || !phone) co_return std::nullopt;
    for (std::size_t i = 0; i < reps.size(); ++i) {
        StreamingSha256 hasher;
        std::uint64_t offset = 0;
        // The body runs at least once, so a representation of size 0 still sends one empty final
        // frame. A size of two and a half chunks takes three frames, at offsets 0, one chunk and
        // two chunks.
        do {
            const auto length = std::min<std::uint64_t>(reps[i].size - offset, BulkFraming::chunkBytes);
            Bytes frame(static_cast<std::size_t>(length), reps[i].fill);
            hasher.update(frame);
            const bool final = offset + length == reps[i].size;
            Bytes digest;
            // The digest covers the whole transfer, so only the last frame can carry it; the
            // others send it empty.
            if (final) digest = hasher.finish();
            co_await bulk->sendChunk(transfers[i], offset, std::move(frame), final, std::move(digest));
            offset += length;
        } while (offset < reps[i].size);
    }
    auto reply = co_await phone->request(std::move(envelope));
    if (!reply.has_clip_ack()) co_return std::nullopt;
    co_return reply.clip_ack();
}

// Still waits for the blobs to be sent; only the request and its acknowledgement move to the
// background.
Awaitable<void>
SimulatedPhoneClipboard::copyWithoutWaiting(std::vector<std::pair<VLClipRepresentation::Kind, Bytes>> reps,
                                            std::int64_t createdAtUs) {
    auto envelope = co_await sendCopy(std::move(reps), createdAtUs, false);
    auto phone = phone_();
    if (!envelope || !phone) co_return;
    auto self = shared_from_this();
    // The task owns the envelope and shared pointers to the phone and the clipboard, as this
    // coroutine may finish before the reply comes. It is mutable so that the envelope can be moved
    // out.
    tasks_.spawn([self, phone, envelope = std::move(*envelope)]() mutable -> Awaitable<void> {
        auto reply = co_await phone->request(std::move(envelope));
        if (reply.has_clip_ack()) self->state_.change([&] { self->acks_.push_back(reply.clip_ack()); });
    });
}

// Uses up a sequence number, an order and a transfer id as a real copy does, but leaves current_
// alone. The hash is a fixed 32 bytes, the length of a SHA-256 digest, and is not computed from
// any content.
std::pair<VLEnvelope, std::uint64_t> SimulatedPhoneClipboard::pngPush(std::uint64_t size,
                                                                      std::int64_t createdAtUs) {
    VLEnvelope envelope;
    auto& push = *envelope.mutable_clip_push();
    std::uint64_t transfer = 0;
    state_.change([&] {
        auto& meta = *push.mutable_meta();
        meta.set_origin_device_id(deviceID_);
        meta.set_origin_seq(++seq_);
        meta.set_order(++clock_);
        meta.set_created_at_us(createdAtUs);
        meta.set_content_hash(std::string(32, 'x'));
        auto& representation = *push.add_representations();
        representation.set_kind(VLClipRepresentation::PNG);
        representation.set_size(size);
        transfer = nextTransfer_;
        representation.set_bulk_transfer_id(transfer);
        nextTransfer_ += 2;
    });
    return {std::move(envelope), transfer};
}

Awaitable<std::optional<VLClipAck>> SimulatedPhoneClipboard::copyWithMissingBlob(std::int64_t createdAtUs) {
    // Announces 100 bytes and drops the transfer id, so nothing is sent under it.
    auto envelope = pngPush(100, createdAtUs).first;
    auto phone = phone_();
    if (!phone) co_return std::nullopt;
    auto reply = co_await phone->request(std::move(envelope));
    if (!reply.has_clip_ack()) co_return std::nullopt;
    co_return reply.clip_ack();
}

Awaitable<void> SimulatedPhoneClipboard::pushWithStalledBlob(Bytes begun, std::int64_t createdAtUs) {
    // The size is read before begun is moved away below: 1,000 bytes begun are announced as 2,000.
    auto [envelope, transfer] = pngPush(2 * begun.size(), createdAtUs);
    auto bulk = bulk_();
    auto phone = phone_();
    if (!bulk || !phone) co_return;
    // Neither marked final nor given a digest, so the transfer is left open at half its announced
    // size.
    co_await bulk->sendChunk(transfer, 0, std::move(begun), false, {});
    auto self = shared_from_this();
    tasks_.spawn([self, phone, envelope = std::move(envelope)]() mutable -> Awaitable<void> {
        auto reply = co_await phone->request(std::move(envelope));
        if (reply.has_clip_ack()) self->state_.change([&] { self->acks_.push_back(reply.clip_ack()); });
    });
}

// The flag is read when a resync is handled, so a change also affects one whose task has not got
// that far.
void SimulatedPhoneClipboard::setAnswerResync(bool answer) {
    state_.change([&] { answerResync_ = answer; });
}

void SimulatedPhoneClipboard::setPushWhenMissing(bool push) {
    state_.change([&] { pushWhenMissing_ = push; });
}

void SimulatedPhoneClipboard::setAcknowledgePushes(bool acknowledge) {
    state_.change([&] { acknowledgePushes_ = acknowledge; });
}

// The lambdas here and below return by value, so the caller gets a copy made under the lock.
std::optional<SimulatedPhoneClipboard::Clip> SimulatedPhoneClipboard::current() const {
    return state_.locked([&] { return current_; });
}

std::vector<std::pair<SimulatedPhoneClipboard::Clip, bool>> SimulatedPhoneClipboard::pushesReceived() const {
    return state_.locked([&] { return pushes_; });
}

std::vector<VLClipState> SimulatedPhoneClipboard::resyncsSeen() const {
    return state_.locked([&] { return resyncs_; });
}

std::vector<VLClipAck> SimulatedPhoneClipboard::acksReceived() const {
    return state_.locked([&] { return acks_; });
}

std::uint64_t SimulatedPhoneClipboard::clock() const {
    return state_.locked([&] { return clock_; });
}

} // namespace velmora::test
