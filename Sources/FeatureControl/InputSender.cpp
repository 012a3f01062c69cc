#include "FeatureControl/InputSender.h"

#include "VelmoraProtocol/InputBatchCodec.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace velmora {

namespace {

// The event a draft becomes, with the given number and time stamp. Pointer events are pointer 0.
InputEvent eventOf(const InputDraft& draft, std::uint32_t seq, std::uint32_t tMs) {
    return std::visit(
        [&](const auto& d) -> InputEvent {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, InputDraft::Move>) {
                return InputEvent::PointerMove{seq, tMs, 0, d.x, d.y};
            } else if constexpr (std::is_same_v<D, InputDraft::Down>) {
                return InputEvent::PointerDown{seq, tMs, 0, d.x, d.y, static_cast<std::uint8_t>(d.button)};
            } else if constexpr (std::is_same_v<D, InputDraft::Up>) {
                return InputEvent::PointerUp{seq, tMs, 0, d.x, d.y};
            } else if constexpr (std::is_same_v<D, InputDraft::Scroll>) {
                return InputEvent::Scroll{seq,
                                          tMs,
                                          d.x,
                                          d.y,
                                          d.dx,
                                          d.dy,
                                          static_cast<std::uint8_t>(d.phase),
                                          static_cast<std::uint8_t>(d.momentum)};
            } else if constexpr (std::is_same_v<D, InputDraft::Magnify>) {
                return InputEvent::Magnify{seq, tMs, d.x, d.y, d.delta, static_cast<std::uint8_t>(d.phase)};
            } else if constexpr (std::is_same_v<D, InputDraft::Key>) {
                return InputEvent::Key{seq, tMs, static_cast<std::uint16_t>(d.key), d.modifiers.rawValue,
                                       static_cast<std::uint8_t>(d.action)};
            } else if constexpr (std::is_same_v<D, InputDraft::Text>) {
                return InputEvent::Text{seq, tMs, d.text};
            } else {
                return InputEvent::Global{seq, tMs, static_cast<std::uint8_t>(d.action)};
            }
        },
        draft.value);
}

} // namespace

InputSender::InputSender(Clock nowMs, std::uint32_t resendAfterMs, SendBatch sendBatch, RedactingLogger log)
    : nowMs_(std::move(nowMs)), resendAfterMs_(resendAfterMs), sendBatch_(std::move(sendBatch)),
      log_(std::move(log)) {
    batch_.reserve(maxReliablePerBatch + 1);
}

void InputSender::send(const InputDraft& draft) {
    const std::uint32_t tMs = nowMs_();
    if (std::holds_alternative<InputDraft::Move>(draft.value)) {
        // The move names the newest reliable event before it (0 before any), so the phone applies it
        // only after that one.
        pendingMove_ = eventOf(draft, static_cast<std::uint32_t>(nextSeq_ - 1), tMs);
        return;
    }
    if (const auto* text = std::get_if<InputDraft::Text>(&draft.value);
        text && text->text.size() > InputBatchCodec::maxTextBytes) {
        // No batch could ever carry it: numbered, it would stand at the head of the queue for good and
        // hold back every later event. Refused before it takes a number, so the phone sees no gap.
        ++unencodable_;
        log_.info("control.input_refused", LogField::count("bytes", text->text.size()));
        return;
    }
    if (unacked_.size() >= maxUnacked || nextSeq_ > std::numeric_limits<std::uint32_t>::max()) {
        // The phone has stopped acknowledging (or, after billions of events, the numbers ran out):
        // the waiting events keep their order and the newer ones are refused, unnumbered.
        ++overflowed_;
        if (overflowRun_++ == 0)
            log_.info("control.input_overflow", LogField::count("unacked", unacked_.size()));
        return;
    }
    endOverflow();
    append(eventOf(draft, static_cast<std::uint32_t>(nextSeq_), tMs));
    ++nextSeq_;
}

void InputSender::append(InputEvent event) {
    unacked_.push_back(std::move(event));
}

void InputSender::endOverflow() {
    if (overflowRun_ == 0) return;
    log_.info("control.input_overflow_ended", LogField::count("refused", overflowRun_));
    overflowRun_ = 0;
}

void InputSender::flush() {
    std::size_t total = 1 + (pendingMove_ ? pendingMove_->encodedSize() : 0);
    batch_.clear();
    for (const auto& event : unacked_) {
        const auto size = event.encodedSize();
        // The walk stops at the first event that does not fit: later, smaller ones are not taken
        // around it, so events leave in order.
        if (total + size > maxBatchBytes || batch_.size() >= maxReliablePerBatch) break;
        batch_.push_back(event);
        total += size;
    }
    if (pendingMove_) batch_.push_back(*std::exchange(pendingMove_, std::nullopt));
    if (batch_.empty()) return;
    const auto bytes = InputBatchCodec::encode(batch_);
    batch_.clear();
    // Unreachable with the limits above and the refusal of long texts; kept as the codec demands.
    if (!bytes) return;
    lastSendMs_ = nowMs_();
    sendBatch_(*bytes);
}

void InputSender::tick() {
    if (unacked_.empty()) return;
    if (lastSendMs_ && static_cast<std::uint32_t>(nowMs_() - *lastSendMs_) < resendAfterMs_) return;
    flush();
}

void InputSender::onAck(const InputAck& ack) {
    // Acknowledgements usually cover a prefix; the bitmap can also cover events further on.
    while (!unacked_.empty() && ack.covers(unacked_.front().seq()))
        unacked_.pop_front();
    if (ack.bitmapNext32 != 0)
        std::erase_if(unacked_, [&](const InputEvent& event) { return ack.covers(event.seq()); });
    if (unacked_.size() < maxUnacked) endOverflow();
}

} // namespace velmora
