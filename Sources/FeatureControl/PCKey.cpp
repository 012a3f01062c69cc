/*
 * Reads the variant inside a desktop key, which holds either a typed character or a special key,
 * and derives the upper-case form of a letter.
 */
#include "FeatureControl/PCKey.h"

#include "FeatureControl/Graphemes.h"

namespace velmora {

const std::string& PCKey::character() const {
    // Static because the function returns a reference, which must outlive the call for a named key
    // too.
    static const std::string none;
    const auto* letter = std::get_if<Letter>(&value_);
    return letter ? letter->character : none;
}

std::optional<VelmoraKey> PCKey::namedKey() const {
    const auto* key = std::get_if<VelmoraKey>(&value_);
    if (!key) return std::nullopt;
    return *key;
}

PCKey PCKey::normalized() const {
    const auto* letter = std::get_if<Letter>(&value_);
    if (!letter) return *this;
    const std::string upper = graphemes::upperCased(graphemes::wellFormed(letter->character));
    // Upper-casing can lengthen the text: "ß" becomes "SS", of which the first "S" is kept, so the
    // result is again one character.
    return PCKey::letter(std::string(graphemes::first(upper)));
}

} // namespace velmora

std::size_t std::hash<velmora::PCKey>::operator()(const velmora::PCKey& key) const noexcept {
    if (const auto* named = std::get_if<velmora::VelmoraKey>(&key.value_))
        return std::hash<std::uint16_t>{}(static_cast<std::uint16_t>(*named)) ^ 0x9e3779b97f4a7c15ull;
    return std::hash<std::string>{}(key.character());
}
