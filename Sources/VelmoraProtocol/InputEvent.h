#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

enum class PointerButton : std::uint8_t { primary = 1, secondary = 2, middle = 3 };
enum class Phase : std::uint8_t { none = 0, began = 1, changed = 2, ended = 3, cancelled = 4, mayBegin = 5 };
enum class KeyAction : std::uint8_t { down = 1, up = 2 };
enum class VelmoraKey : std::uint16_t {
    backspace = 1,
    forwardDelete = 2,
    enter = 3,
    tab = 4,
    escape = 5,
    left = 6,
    right = 7,
    up = 8,
    down = 9,
    home = 10,
    end = 11,
    pageUp = 12,
    pageDown = 13,
    paste = 14,
    copy = 15,
    cut = 16,
    selectAll = 17,
};
enum class GlobalAction : std::uint8_t {
    back = 1,
    home = 2,
    recents = 3,
    notifications = 4,
    quickSettings = 5,
    lockScreen = 6,
    powerDialog = 7,
    screenshot = 8,
};

/// Every key, in declaration order.
inline constexpr auto allVelmoraKeys = [] {
    std::array<VelmoraKey, 17> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = static_cast<VelmoraKey>(i + 1);
    return keys;
}();
/// Every global action, in declaration order.
inline constexpr auto allGlobalActions = [] {
    std::array<GlobalAction, 8> actions{};
    for (std::size_t i = 0; i < actions.size(); ++i)
        actions[i] = static_cast<GlobalAction>(i + 1);
    return actions;
}();

// Construction from a raw wire value: none for any value that names no case.
constexpr std::optional<PointerButton> pointerButtonFromRaw(std::uint8_t raw) {
    if (raw < 1 || raw > 3) return std::nullopt;
    return static_cast<PointerButton>(raw);
}
constexpr std::optional<Phase> phaseFromRaw(std::uint8_t raw) {
    if (raw > 5) return std::nullopt;
    return static_cast<Phase>(raw);
}
constexpr std::optional<KeyAction> keyActionFromRaw(std::uint8_t raw) {
    if (raw < 1 || raw > 2) return std::nullopt;
    return static_cast<KeyAction>(raw);
}
constexpr std::optional<VelmoraKey> velmoraKeyFromRaw(std::uint16_t raw) {
    if (raw < 1 || raw > 17) return std::nullopt;
    return static_cast<VelmoraKey>(raw);
}
constexpr std::optional<GlobalAction> globalActionFromRaw(std::uint8_t raw) {
    if (raw < 1 || raw > 8) return std::nullopt;
    return static_cast<GlobalAction>(raw);
}

/// A set of key modifiers over a 16-bit raw value; bits without a name are kept unchanged.
struct KeyModifiers {
    std::uint16_t rawValue = 0;

    static const KeyModifiers shift;
    static const KeyModifiers control;
    static const KeyModifiers alt;
    static const KeyModifiers meta;

    constexpr bool empty() const { return rawValue == 0; }
    constexpr bool contains(KeyModifiers other) const {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr bool isSubset(KeyModifiers of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isSuperset(KeyModifiers of) const { return of.isSubset(*this); }
    constexpr void insert(KeyModifiers other) {
        rawValue = static_cast<std::uint16_t>(rawValue | other.rawValue);
    }
    constexpr void remove(KeyModifiers other) {
        rawValue = static_cast<std::uint16_t>(rawValue & ~other.rawValue);
    }

    friend constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
        return {static_cast<std::uint16_t>(a.rawValue | b.rawValue)};
    }
    friend constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) {
        return {static_cast<std::uint16_t>(a.rawValue & b.rawValue)};
    }
    friend constexpr KeyModifiers operator^(KeyModifiers a, KeyModifiers b) {
        return {static_cast<std::uint16_t>(a.rawValue ^ b.rawValue)};
    }
    friend constexpr bool operator==(KeyModifiers, KeyModifiers) = default;
};
inline constexpr KeyModifiers KeyModifiers::shift{1};
inline constexpr KeyModifiers KeyModifiers::control{2};
inline constexpr KeyModifiers KeyModifiers::alt{4};
inline constexpr KeyModifiers KeyModifiers::meta{8};

/// One remote-input event. Every kind starts with `seq` (its sequence number; a pointer move carries
/// the number of the latest reliable event instead of its own) and `tMs` (milliseconds since the start
/// of the input stream). Enumerated fields hold raw wire values and are carried unchecked.
struct InputEvent {
    struct PointerMove {
        std::uint32_t seq = 0, tMs = 0;
        std::uint8_t pointerID = 0;
        std::uint16_t x = 0, y = 0;
        friend bool operator==(const PointerMove&, const PointerMove&) = default;
    };
    struct PointerDown {
        std::uint32_t seq = 0, tMs = 0;
        std::uint8_t pointerID = 0;
        std::uint16_t x = 0, y = 0;
        /// A `PointerButton` raw value.
        std::uint8_t button = 0;
        friend bool operator==(const PointerDown&, const PointerDown&) = default;
    };
    struct PointerUp {
        std::uint32_t seq = 0, tMs = 0;
        std::uint8_t pointerID = 0;
        std::uint16_t x = 0, y = 0;
        friend bool operator==(const PointerUp&, const PointerUp&) = default;
    };
    struct Scroll {
        std::uint32_t seq = 0, tMs = 0;
        std::uint16_t x = 0, y = 0;
        std::int16_t dx = 0, dy = 0;
        /// `Phase` raw values.
        std::uint8_t phase = 0, momentumPhase = 0;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct Magnify {
        std::uint32_t seq = 0, tMs = 0;
        std::uint16_t x = 0, y = 0;
        /// Change of magnification in units of 1/4096.
        std::int16_t scaleDelta = 0;
        std::uint8_t phase = 0;
        friend bool operator==(const Magnify&, const Magnify&) = default;
    };
    struct Key {
        std::uint32_t seq = 0, tMs = 0;
        /// A `VelmoraKey` raw value.
        std::uint16_t key = 0;
        /// A `KeyModifiers` raw value.
        std::uint16_t modifiers = 0;
        /// A `KeyAction` raw value.
        std::uint8_t action = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Text {
        std::uint32_t seq = 0, tMs = 0;
        /// UTF-8.
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Global {
        std::uint32_t seq = 0, tMs = 0;
        /// A `GlobalAction` raw value.
        std::uint8_t action = 0;
        friend bool operator==(const Global&, const Global&) = default;
    };

    /// The alternatives in kind-code order: the code is the index plus one.
    using Value = std::variant<PointerMove, PointerDown, PointerUp, Scroll, Magnify, Key, Text, Global>;

    template <class Kind>
    requires std::is_constructible_v<Value, Kind&&> InputEvent(Kind&& event)
        : value(std::forward<Kind>(event)) {}

    /// The kind code, 1 to 8.
    std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index() + 1); }
    std::uint32_t seq() const {
        return std::visit([](const auto& e) { return e.seq; }, value);
    }
    std::uint32_t tMs() const {
        return std::visit([](const auto& e) { return e.tMs; }, value);
    }
    /// Every kind but a pointer move is acknowledged and repeated until acknowledged.
    bool isReliable() const { return !std::holds_alternative<PointerMove>(value); }
    /// Bytes on the wire; for text, 10 plus the UTF-8 length of the string.
    std::size_t encodedSize() const;

    friend bool operator==(const InputEvent&, const InputEvent&) = default;

    Value value;
};

} // namespace velmora

template <>
struct std::hash<velmora::KeyModifiers> {
    std::size_t operator()(velmora::KeyModifiers m) const noexcept {
        return std::hash<std::uint16_t>{}(m.rawValue);
    }
};
