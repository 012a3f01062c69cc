#pragma once

#include "FeatureMirroring/MirrorMacFeature.h"
#include "VelmoraDesktop/DesktopInput.h"
#include "VelmoraDesktop/Events.h"
#include "VelmoraDesktop/FeatureWiring.h"

namespace velmora {

/// Mirroring of the phone's screen: the state the host reads and the cell through which the host's
/// frame threads report presentations to the connection's feature (cleared once its gate closes, so
/// a late report goes nowhere). Its follower carries each state to the host, the input front end
/// (the video's size) and remote control (input starts and ends with the stream).
class MirroringWiring final : public WiringOf<MirrorMacFeature> {
public:
    MirroringWiring(std::shared_ptr<const WiringServices> services, std::shared_ptr<DesktopInput> input);

    AsyncStream<MirrorState> updates() { return out_->stream(); }
    /// A presentation report of a frame thread; never waits.
    void presented(std::uint32_t frameID, std::uint64_t captureUs);

    std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) override;
    void follow(ConnectionContext& context) override;
    void gateClosed() override;

    /// Throws `DesktopError::notConnected` without a connection.
    Awaitable<MirrorState> start(bool takeOver, std::shared_ptr<FramePresenting> presenter);
    Awaitable<void> stop();
    Awaitable<std::optional<MirrorStats>> stats();

private:
    const std::shared_ptr<DesktopInput> input_;
    const std::shared_ptr<Broadcaster<MirrorState>> out_ =
        std::make_shared<Broadcaster<MirrorState>>(MirrorState::idle());
    // Shared with the frame threads.
    const std::shared_ptr<Locked<std::shared_ptr<MirrorMacFeature>>> presentedTo_ =
        std::make_shared<Locked<std::shared_ptr<MirrorMacFeature>>>();
};

} // namespace velmora
