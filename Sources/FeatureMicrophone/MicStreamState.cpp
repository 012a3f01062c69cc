/*
 * Answers from the variant alternative held whether a stream is in progress and what its
 * description is; a starting, stopped or idle state has none.
 */
#include "FeatureMicrophone/MicStreamState.h"

namespace velmora {

bool MicStreamState::isActive() const {
    return std::holds_alternative<Starting>(value_) || std::holds_alternative<Live>(value_) ||
           std::holds_alternative<Paused>(value_);
}

std::optional<MicStreamInfo> MicStreamState::info() const {
    if (const auto* live = std::get_if<Live>(&value_)) return live->info;
    if (const auto* paused = std::get_if<Paused>(&value_)) return paused->info;
    return std::nullopt;
}

} // namespace velmora
