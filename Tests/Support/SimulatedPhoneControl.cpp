/*
 * Feeds the input batches arriving at the simulated video into a SimulatedPhoneInput and returns
 * its acknowledgements, so tests can check which events were applied and when. The handler and the
 * object's methods share one State behind its mutex. Tests can drop batches at random, change the
 * acknowledgement policy, start afresh, or wait until enough events have been applied.
 */
#include "Support/SimulatedPhoneControl.h"

namespace velmora::test {

SimulatedPhoneControl::SimulatedPhoneControl(SimulatedPhoneServer& server, SimulatedPhoneVideo& video,
                                             SimulatedPhoneInput::AckPolicy policy)
    : server_(server), video_(video), state_(std::make_shared<State>(std::move(policy))) {
    // Captures the shared State rather than this, so a call still running during destruction has a
    // valid mutex to use.
    video.setInputHandler([state = state_](ByteView batch) {
        std::vector<Bytes> acks;
        {
            std::lock_guard lock(state->mutex);
            if (!state->attached) return acks;
            // A lost batch never reaches the input and yields no acknowledgements. With loss at 0,
            // no random number is drawn.
            if (state->loss > 0 &&
                std::uniform_real_distribution<double>(0, 1)(state->random) < state->loss) {
                ++state->lost;
                return acks;
            }
            acks = state->input.receive(batch);
            const auto now = std::chrono::steady_clock::now();
            // resize fills only the new places: growing from 3 to 5 events gives the last two the
            // same time and keeps the earlier three.
            state->appliedAt.resize(state->input.applied().size(), now);
        }
        state->changed.notify_all();
        return acks;
    });
}

SimulatedPhoneControl::~SimulatedPhoneControl() {
    {
        // Detaching first makes a handler call that gets the lock later return without touching
        // the input.
        std::lock_guard lock(state_->mutex);
        state_->attached = false;
    }
    video_.setInputHandler({});
}

void SimulatedPhoneControl::setAckPolicy(SimulatedPhoneInput::AckPolicy policy) {
    std::lock_guard lock(state_->mutex);
    // Kept as well as handed on, because reset builds the new input from it.
    state_->policy = policy;
    state_->input.setAckPolicy(std::move(policy));
}

void SimulatedPhoneControl::loseBatches(double probability, std::uint64_t seed) {
    std::lock_guard lock(state_->mutex);
    state_->loss = probability;
    // The same seed and batch sequence lose the same batches.
    state_->random.seed(seed);
}

// Times are cleared too, or resize would pair old ones with new events. The loss settings and the
// count of lost batches carry over.
void SimulatedPhoneControl::reset() {
    std::lock_guard lock(state_->mutex);
    state_->input = SimulatedPhoneInput(state_->policy);
    state_->appliedAt.clear();
}

void SimulatedPhoneControl::sendAvailability(VLControlState::Availability availability) {
    VLEnvelope notice;
    notice.mutable_control_state()->set_availability(availability);
    server_.send(notice);
}

std::vector<InputEvent> SimulatedPhoneControl::applied() const {
    std::lock_guard lock(state_->mutex);
    return state_->input.applied();
}

std::vector<std::chrono::steady_clock::time_point> SimulatedPhoneControl::appliedAt() const {
    std::lock_guard lock(state_->mutex);
    return state_->appliedAt;
}

std::vector<InputEvent::PointerMove> SimulatedPhoneControl::moves() const {
    std::lock_guard lock(state_->mutex);
    return state_->input.moves();
}

SimulatedPhoneControl::Counts SimulatedPhoneControl::counts() const {
    std::lock_guard lock(state_->mutex);
    const auto& in = state_->input;
    // Filled by position, so the order must follow the fields of Counts.
    return {in.batches(),  in.malformedBatches(), in.duplicates(), in.movesSkipped(),
            in.acksSent(), in.acksDropped(),      state_->lost};
}

std::uint64_t SimulatedPhoneControl::duplicatesOf(std::uint32_t seq) const {
    std::lock_guard lock(state_->mutex);
    return state_->input.duplicatesOf(seq);
}

bool SimulatedPhoneControl::waitForApplied(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // The condition is tested before waiting, so a count already reached returns at once; false
    // means the limit passed first.
    return state_->changed.wait_for(lock, limit, [&] { return state_->input.applied().size() >= count; });
}

} // namespace velmora::test
