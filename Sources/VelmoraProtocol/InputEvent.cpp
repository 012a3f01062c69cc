/*
 * Computes an event's wire size, which must equal what InputBatchCodec::encode writes for its
 * kind.
 */
#include "VelmoraProtocol/InputEvent.h"

namespace velmora {

std::size_t InputEvent::encodedSize() const {
    constexpr std::size_t sizes[] = {14, 15, 14, 19, 16, 14, 0, 10};
    if (const auto* text = std::get_if<Text>(&value)) return 10 + text->text.size();
    return sizes[value.index()];
}

} // namespace velmora
