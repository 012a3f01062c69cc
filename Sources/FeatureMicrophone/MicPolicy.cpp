/*
 * Maps a snapshot of the microphone's situation to one action and one status through a chain of
 * early returns, so the first test that matches wins. The three prerequisites come first, then the
 * state of the stream itself; what falls through to the end is an idle stream.
 */
#include "FeatureMicrophone/MicPolicy.h"

namespace velmora {

MicDecision MicPolicy::decide(const MicSituation& situation) {
    using Action = MicDecision::Action;
    using Plain = MicStatus::Plain;
    const bool active = situation.state.isActive();
    const Action stopIfActive = active ? Action::stop : Action::none;
    const Action keepIfWanted = situation.wanted ? Action::none : Action::stop;

    // The order decides which obstacle is shown: with neither driver nor phone, the status is
    // driverNotInstalled.
    if (!situation.driverInstalled) return {stopIfActive, Plain::driverNotInstalled};
    if (!situation.phoneConnected) return {stopIfActive, Plain::notConnected};
    if (!situation.phoneSupportsMic) return {stopIfActive, Plain::phoneUpdateNeeded};

    const auto& state = situation.state.value();
    if (const auto* starting = std::get_if<MicStreamState::Starting>(&state))
        return {keepIfWanted, starting->waitingOnPhone ? Plain::waitingForApproval : Plain::starting};
    if (const auto* live = std::get_if<MicStreamState::Live>(&state))
        return {keepIfWanted, live->info.settings.muted ? Plain::muted : Plain::streaming};
    if (const auto* paused = std::get_if<MicStreamState::Paused>(&state))
        return {keepIfWanted, MicStatus::paused(paused->reason)};
    // Without canRetry the stop reason stays on show and nothing starts, even while the microphone
    // is wanted.
    if (const auto* stopped = std::get_if<MicStreamState::Stopped>(&state))
        return {situation.wanted && situation.canRetry ? Action::start : Action::none,
                MicStatus::stopped(stopped->reason)};
    return {situation.wanted ? Action::start : Action::none, Plain::ready};
}

} // namespace velmora
