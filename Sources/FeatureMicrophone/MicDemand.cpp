/*
 * Stretches demand past the last reading by the grace period, its end included.
 */
#include "FeatureMicrophone/MicDemand.h"

namespace velmora {

bool MicDemand::update(bool reading, std::uint64_t now) {
    if (reading) {
        lastWanted_ = now;
        return true;
    }
    if (!lastWanted_) return false;
    return now - *lastWanted_ <= grace_;
}

} // namespace velmora
