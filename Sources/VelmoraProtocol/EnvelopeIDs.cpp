#include "VelmoraProtocol/EnvelopeIDs.h"

#include <limits>

namespace velmora {

std::uint64_t EnvelopeIDs::next() {
    std::lock_guard guard(lock_);
    if (exhausted_) throw EnvelopeIDsExhausted{};
    const auto id = nextID_;
    // Incrementing past the largest value would wrap to 0 and then repeat earlier ids.
    if (id == std::numeric_limits<std::uint64_t>::max())
        exhausted_ = true;
    else
        nextID_ = id + 1;
    return id;
}

} // namespace velmora
