/*
 * Adapts the shared realtime hub to the MicRealtime interface: a private class forwards acquire
 * and release to the HubMicRealtime it owns, and overHub hands it out behind the base type.
 */
#include "FeatureMicrophone/MicRealtime.h"

namespace velmora {

namespace {

class HubRealtime final : public MicRealtime {
public:
    explicit HubRealtime(std::shared_ptr<RealtimeHub> hub) : hub_(std::move(hub)) {}

    std::optional<Executor> acquire(const std::shared_ptr<PhoneSession>& session, Handler handler) override {
        return hub_.acquire(session, std::move(handler));
    }
    void release() override { hub_.release(); }

private:
    HubMicRealtime hub_;
};

} // namespace

std::shared_ptr<MicRealtime> MicRealtime::overHub(std::shared_ptr<RealtimeHub> hub) {
    return std::make_shared<HubRealtime>(std::move(hub));
}

} // namespace velmora
