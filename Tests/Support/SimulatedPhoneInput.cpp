/*
 * Turns each input batch into applied events and acknowledgement payloads, with no thread or timer
 * of its own. Reliable events wait in a map ordered by sequence number until the gap before them
 * closes, then move to the applied list; pointer moves are checked against the outcome of that
 * step. The acknowledgement is computed last, from the same state, and the policy decides whether
 * it leaves now, later or not at all.
 */
#include "Support/SimulatedPhoneInput.h"

#include "VelmoraProtocol/InputBatchCodec.h"

#include <memory>
#include <random>
#include <utility>

namespace velmora::test {

SimulatedPhoneInput::AckPolicy SimulatedPhoneInput::sendAll() {
    return [](std::uint64_t) { return AckFate::send; };
}

SimulatedPhoneInput::AckPolicy SimulatedPhoneInput::randomFates(double drop, double reorder,
                                                                std::uint64_t seed) {
    // Shared, because copies of the returned function must draw from one random sequence.
    auto random = std::make_shared<std::mt19937_64>(seed);
    return [random, drop, reorder](std::uint64_t) {
        std::uniform_real_distribution<double> unit(0, 1);
        if (unit(*random) < drop) return AckFate::drop;
        // Drawn only for what was not dropped: with drop 0.2 and reorder 0.5, 0.8 x 0.5 = 0.4 of
        // the acknowledgements are held back on average.
        if (unit(*random) < reorder) return AckFate::holdBack;
        return AckFate::send;
    };
}

SimulatedPhoneInput::SimulatedPhoneInput(AckPolicy policy) : policy_(std::move(policy)) {}

std::vector<Bytes> SimulatedPhoneInput::receive(ByteView batch) {
    const auto events = InputBatchCodec::decode(batch);
    if (!events) {
        // No acknowledgement is produced here, so the policy's count does not advance.
        ++malformed_;
        return {};
    }
    ++batches_;
    // Reliable events first, so that a move in the same batch finds the events it follows applied.
    for (const auto& event : *events) {
        if (event.isReliable()) take(event);
    }
    applyContiguous();
    for (const auto& event : *events) {
        const auto* move = std::get_if<InputEvent::PointerMove>(&event.value);
        if (!move) continue;
        // With 5 as the highest contiguous number, a move with seq 5 is applied and one with 6 is
        // skipped for good, not kept. Equal time stamps are not late.
        const bool ahead = move->seq > highestContiguous_;
        const bool late = !moves_.empty() && move->tMs < moves_.back().tMs;
        if (ahead || late)
            ++movesSkipped_;
        else
            moves_.push_back(*move);
    }

    std::vector<Bytes> out;
    Bytes acknowledgement = ack().encode();
    switch (policy_(acksProduced_++)) {
    case AckFate::send:
        out.push_back(std::move(acknowledgement));
        ++acksSent_;
        if (heldBack_) {
            out.push_back(std::move(*heldBack_));
            heldBack_.reset();
            ++acksSent_;
        }
        break;
    case AckFate::drop:
        ++acksDropped_;
        break;
    case AckFate::holdBack:
        // Only one waits at a time: an older one still waiting goes out now, ahead of this one.
        if (heldBack_) {
            out.push_back(std::move(*heldBack_));
            ++acksSent_;
        }
        heldBack_ = std::move(acknowledgement);
        break;
    }
    return out;
}

std::vector<Bytes> SimulatedPhoneInput::releaseHeldBack() {
    std::vector<Bytes> out;
    if (heldBack_) {
        out.push_back(std::move(*heldBack_));
        heldBack_.reset();
        ++acksSent_;
    }
    return out;
}

InputAck SimulatedPhoneInput::ack() const {
    InputAck ack;
    ack.highestContiguousSeq = highestContiguous_;
    for (const auto& [seq, event] : ahead_) {
        // With 5 contiguous and 7 and 9 waiting, bits 1 and 3 are set, giving 0b1010. The map is
        // in order, so the first number past the 32 ends the loop.
        const std::uint64_t bit = std::uint64_t{seq} - highestContiguous_ - 1;
        if (bit >= 32) break;
        ack.bitmapNext32 |= 1u << bit;
    }
    return ack;
}

void SimulatedPhoneInput::take(const InputEvent& event) {
    const std::uint32_t seq = event.seq();
    if (seq <= highestContiguous_ || ahead_.contains(seq)) {
        ++duplicates_;
        ++duplicatesBySeq_[seq];
        return;
    }
    // With nothing applied yet, 4096 is kept and 4097 is let go uncounted; it can still be taken
    // when it arrives again.
    if (std::uint64_t{seq} - highestContiguous_ > window) return;
    ahead_.emplace(seq, event);
}

void SimulatedPhoneInput::applyContiguous() {
    for (auto next = ahead_.find(highestContiguous_ + 1); next != ahead_.end();
         next = ahead_.find(highestContiguous_ + 1)) {
        applied_.push_back(std::move(next->second));
        ahead_.erase(next);
        ++highestContiguous_;
    }
}

} // namespace velmora::test
