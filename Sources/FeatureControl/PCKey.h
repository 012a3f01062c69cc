#pragma once

#include "VelmoraProtocol/InputEvent.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmora {

/// A key of a desktop keyboard as remote control sees it: a key that types a character, or one of the
/// special keys. Compared and hashed by kind and payload.
class PCKey {
public:
    /// A key that types `character`: one user-perceived character as the host reported it, in UTF-8
    /// (case is not normalised here).
    static PCKey letter(std::string character) { return PCKey(Letter{std::move(character)}); }
    /// One of the special keys.
    static PCKey named(VelmoraKey key) { return PCKey(key); }

    bool isLetter() const { return std::holds_alternative<Letter>(value_); }
    /// The character of a letter key; empty for a named key.
    const std::string& character() const;
    /// The special key of a named key; none for a letter key.
    std::optional<VelmoraKey> namedKey() const;

    /// The same key with a letter turned into the first character of its upper-case form ("h"
    /// becomes "H", "ß" becomes "S"); named keys stay as they are.
    PCKey normalized() const;

    friend bool operator==(const PCKey&, const PCKey&) = default;

private:
    struct Letter {
        std::string character;
        friend bool operator==(const Letter&, const Letter&) = default;
    };
    explicit PCKey(Letter letter) : value_(std::move(letter)) {}
    explicit PCKey(VelmoraKey key) : value_(key) {}

    std::variant<Letter, VelmoraKey> value_;

    friend struct std::hash<PCKey>;
};

} // namespace velmora

template <>
struct std::hash<velmora::PCKey> {
    std::size_t operator()(const velmora::PCKey& key) const noexcept;
};
