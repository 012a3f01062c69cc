#pragma once

#include "FeatureControl/ControlGeometry.h"
#include "FeatureControl/InputDraft.h"
#include "FeatureControl/PCKey.h"
#include "FeatureControl/PCShortcutMap.h"
#include "FeatureControl/ShortcutMap.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

/// Turns the desktop's pointer, wheel, touchpad, key and text events into remote-input drafts, one
/// event at a time. A plain value with no locking: its owner serialises the calls.
///
/// A press outside the picture starts nothing, and its moves and release are dropped too; once a
/// press has started inside, moves and the release outside the picture land on its edge. Hover moves
/// are not forwarded. Keys that type characters reach the phone as text, through `insertText`.
/// Events with a coordinate, delta or magnification that is not a number are dropped, except a
/// release, which still ends the press where the pointer was last sent, so the phone never keeps a
/// finger down. Doubles that become integers (coordinates, scroll and magnify deltas) are limited
/// before the conversion: converting an out-of-range double is undefined.
class InputTranslator {
public:
    using Point = ControlGeometry::Point;

    explicit InputTranslator(ControlGeometry geometry = {},
                             ShortcutMap shortcuts = ShortcutMap::defaultMap());

    ControlGeometry geometry;
    /// Consulted by the key-code entry points.
    ShortcutMap shortcuts;
    /// Consulted by the `PCKey` entry points; the default table until the owner replaces it.
    PCShortcutMap pcShortcutMap = PCShortcutMap::defaultMap();

    /// True between an accepted press and the next release. Replacing the geometry or a map leaves
    /// it as it is.
    bool pressed() const { return pressed_; }

    std::vector<InputDraft> mouseDown(Point point, PointerButton button);
    /// Always nothing: hover is not forwarded.
    std::vector<InputDraft> mouseMoved(Point point);
    std::vector<InputDraft> mouseDragged(Point point);
    std::vector<InputDraft> mouseUp(Point point);

    /// Deltas are pixels when `precise` (a touchpad, scaled by 8) and lines otherwise (a wheel,
    /// scaled by 80), rounded and limited to 16 bits; the point is clamped to the picture.
    std::vector<InputDraft> scroll(Point at, double dx, double dy, bool precise, Phase phase, Phase momentum);
    /// The magnification change in units of 1/4096, rounded and limited to 16 bits.
    std::vector<InputDraft> magnify(Point at, double magnification, Phase phase);

    /// Virtual key codes: a bound chord gives its action; meta with A, C, X or V gives an editing key;
    /// a special key gives itself.
    std::vector<InputDraft> keyDown(std::uint16_t keyCode, KeyModifiers modifiers);
    std::vector<InputDraft> keyUp(std::uint16_t keyCode, KeyModifiers modifiers);
    /// Desktop keys: a bound chord gives its action; control with A, C, X or V gives an editing key; a
    /// named key gives itself.
    std::vector<InputDraft> keyDown(const PCKey& key, KeyModifiers modifiers);
    std::vector<InputDraft> keyUp(const PCKey& key, KeyModifiers modifiers);

    /// The text in chunks of at most 200 UTF-8 bytes, never splitting a user-perceived character.
    /// Ill-formed UTF-8 becomes U+FFFD, and so does a single character longer than 200 bytes, which
    /// no text event could carry.
    std::vector<InputDraft> insertText(std::string_view text);

    /// Meta with these virtual key codes edits: V paste, C copy, X cut, A select all.
    static std::optional<VelmoraKey> editing(std::uint16_t keyCode);
    /// The special keys of the virtual key codes (backspace, forward delete, both enter keys, tab,
    /// escape, arrows, home, end, page up and down).
    static std::optional<VelmoraKey> special(std::uint16_t keyCode);
    /// Control with these upper-case letter keys edits: "V" paste, "C" copy, "X" cut, "A" select all.
    static std::optional<VelmoraKey> pcEditing(const PCKey& key);

private:
    bool pressed_ = false;
    /// Where the current press was last sent, for a release whose point is not a number.
    ControlGeometry::PhonePoint lastSent_;
};

} // namespace velmora
