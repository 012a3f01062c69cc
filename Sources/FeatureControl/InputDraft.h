#pragma once

#include "VelmoraProtocol/InputEvent.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

/// One piece of remote input in the phone's terms (16-bit picture coordinates, special keys,
/// phone-wide actions, text chunks of at most 200 UTF-8 bytes), before the input sender gives it a
/// sequence number and a time stamp. Compared by kind and payload.
struct InputDraft {
    struct Move {
        std::uint16_t x = 0, y = 0;
        friend bool operator==(const Move&, const Move&) = default;
    };
    struct Down {
        std::uint16_t x = 0, y = 0;
        PointerButton button = PointerButton::primary;
        friend bool operator==(const Down&, const Down&) = default;
    };
    struct Up {
        std::uint16_t x = 0, y = 0;
        friend bool operator==(const Up&, const Up&) = default;
    };
    struct Scroll {
        std::uint16_t x = 0, y = 0;
        std::int16_t dx = 0, dy = 0;
        Phase phase = Phase::none;
        Phase momentum = Phase::none;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct Magnify {
        std::uint16_t x = 0, y = 0;
        /// Change of magnification in units of 1/4096.
        std::int16_t delta = 0;
        Phase phase = Phase::none;
        friend bool operator==(const Magnify&, const Magnify&) = default;
    };
    struct Key {
        VelmoraKey key = VelmoraKey::enter;
        KeyModifiers modifiers;
        KeyAction action = KeyAction::down;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Text {
        /// Well-formed UTF-8, whole user-perceived characters, 1 to 200 bytes.
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Global {
        GlobalAction action = GlobalAction::back;
        friend bool operator==(const Global&, const Global&) = default;
    };

    /// The kinds in their fixed order.
    using Value = std::variant<Move, Down, Up, Scroll, Magnify, Key, Text, Global>;

    template <class Kind>
    requires std::is_constructible_v<Value, Kind&&> InputDraft(Kind&& draft)
        : value(std::forward<Kind>(draft)) {}

    /// True for a paste key (whatever its modifiers and action): the phone must have the desktop's
    /// clipboard before it pastes.
    bool needsClipboardFirst() const {
        const auto* key = std::get_if<Key>(&value);
        return key && key->key == VelmoraKey::paste;
    }

    friend bool operator==(const InputDraft&, const InputDraft&) = default;

    Value value;
};

} // namespace velmora
