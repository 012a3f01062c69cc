#pragma once

// The phone's remote-control service for end-to-end tests: the input peer (SimulatedPhoneInput) on
// the realtime path of a SimulatedPhoneVideo, so that input batches the computer sends over UDP are
// decoded and applied there and the acknowledgements (dropped or reordered as the policy says) go
// back over the same sealed path, and the phone's ControlState notices on the server.
//
// Thread-safe: the input is served on the video's receiving thread, and a test reads what was
// applied from its own. Waits are bounded.

#include "Support/SimulatedPhoneInput.h"
#include "Support/SimulatedPhoneServer.h"
#include "Support/SimulatedPhoneVideo.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace velmora::test {

class SimulatedPhoneControl {
public:
    struct Counts {
        std::uint64_t batches = 0;
        std::uint64_t malformedBatches = 0;
        std::uint64_t duplicates = 0;
        std::uint64_t movesSkipped = 0;
        std::uint64_t acksSent = 0;
        std::uint64_t acksDropped = 0;
        std::uint64_t batchesLost = 0;
    };

    /// Serves input on `video`'s realtime path from now on (the video must outlive this object's
    /// use; the handler it installs stays harmless after this object is gone).
    SimulatedPhoneControl(SimulatedPhoneServer& server, SimulatedPhoneVideo& video,
                          SimulatedPhoneInput::AckPolicy policy = SimulatedPhoneInput::sendAll());
    ~SimulatedPhoneControl();
    SimulatedPhoneControl(const SimulatedPhoneControl&) = delete;
    SimulatedPhoneControl& operator=(const SimulatedPhoneControl&) = delete;

    void setAckPolicy(SimulatedPhoneInput::AckPolicy policy);
    /// Input batches lost on the way to the phone, each with this probability (seeded).
    void loseBatches(double probability, std::uint64_t seed);
    /// Forgets everything received, as a phone whose input service restarted (a new mirroring run
    /// numbers its events from 1 again); the acknowledgement policy stays.
    void reset();

    /// The phone tells the computer whether it accepts remote input now.
    void sendAvailability(VLControlState::Availability availability);

    /// Reliable events applied, in sequence order, each once.
    std::vector<InputEvent> applied() const;
    /// When each of `applied` was applied, on this machine's monotonic clock: the end of the batch's
    /// decoding that applied it (a latency measurement's far end).
    std::vector<std::chrono::steady_clock::time_point> appliedAt() const;
    /// Pointer moves applied.
    std::vector<InputEvent::PointerMove> moves() const;
    Counts counts() const;
    /// How many times the reliable event `seq` reached the phone again after it was received.
    std::uint64_t duplicatesOf(std::uint32_t seq) const;
    /// Waits until at least `count` reliable events were applied.
    bool waitForApplied(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State {
        explicit State(SimulatedPhoneInput::AckPolicy p) : policy(p), input(std::move(p)) {}
        mutable std::mutex mutex;
        std::condition_variable changed;
        SimulatedPhoneInput::AckPolicy policy;
        SimulatedPhoneInput input;
        std::vector<std::chrono::steady_clock::time_point> appliedAt;
        bool attached = true;
        double loss = 0;
        std::mt19937_64 random;
        std::uint64_t lost = 0;
    };

    SimulatedPhoneServer& server_;
    SimulatedPhoneVideo& video_;
    const std::shared_ptr<State> state_;
};

} // namespace velmora::test
