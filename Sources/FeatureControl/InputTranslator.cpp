/*
 * Turns desktop pointer, scroll, zoom, key and text input into InputDraft values, which it returns
 * rather than sends; an empty vector means the phone gets nothing. The pointer methods share
 * pressed_ and lastSent_: mouseDown opens a press, and without one mouseDragged and mouseUp return
 * nothing. Keys arrive through two overload pairs, numeric key codes or PCKey, and both keyDown
 * versions try shortcuts first, then editing chords, then special keys. Text is repaired, walked
 * by user-perceived character and packed into chunks small enough for InputSender to accept.
 */
#include "FeatureControl/InputTranslator.h"

#include "FeatureControl/Graphemes.h"
#include "VelmoraProtocol/InputBatchCodec.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace velmora {

namespace {

// Infinities pass this test; only NaN is turned away.
bool isNumber(ControlGeometry::Point point) {
    return !std::isnan(point.x) && !std::isnan(point.y);
}

// A scaled delta rounded with halves away from zero and limited to 16 bits, the limit applied before
// the conversion (an infinity lands on an end). The caller has ruled out values that are not numbers.
std::int16_t delta16(double value) {
    return static_cast<std::int16_t>(std::clamp(std::round(value), -32768.0, 32767.0));
}

} // namespace

InputTranslator::InputTranslator(ControlGeometry screen, ShortcutMap map)
    : geometry(screen), shortcuts(std::move(map)) {}

std::vector<InputDraft> InputTranslator::mouseDown(Point point, PointerButton button) {
    const auto inside = geometry.normalized(point);
    // A refused press leaves pressed_ unset, so the drags and the release that follow it are
    // dropped as well.
    if (!inside) return {};
    pressed_ = true;
    lastSent_ = *inside;
    return {InputDraft::Down{inside->x, inside->y, button}};
}

// Movement without a button held yields no draft; Move drafts come from mouseDragged alone.
std::vector<InputDraft> InputTranslator::mouseMoved(Point) {
    return {};
}

std::vector<InputDraft> InputTranslator::mouseDragged(Point point) {
    if (!pressed_ || !isNumber(point)) return {};
    lastSent_ = geometry.clamped(point);
    return {InputDraft::Move{lastSent_.x, lastSent_.y}};
}

std::vector<InputDraft> InputTranslator::mouseUp(Point point) {
    if (!pressed_) return {};
    // Cleared before the draft is built, so a second release without a new press returns nothing.
    pressed_ = false;
    // A release always goes out, so that the phone never keeps a finger down.
    if (isNumber(point)) lastSent_ = geometry.clamped(point);
    // If the release point is NaN, the finger lifts at the last position sent by the press or a
    // drag.
    return {InputDraft::Up{lastSent_.x, lastSent_.y}};
}

std::vector<InputDraft> InputTranslator::scroll(Point at, double dx, double dy, bool precise, Phase phase,
                                                Phase momentum) {
    if (!isNumber(at) || std::isnan(dx) || std::isnan(dy)) return {};
    const auto p = geometry.clamped(at);
    // A precise dy of 2.5 becomes 20 and a coarse one 200; a coarse 500 would be 40000 and is held
    // at 32767.
    const double factor = precise ? 8.0 : 80.0;
    return {InputDraft::Scroll{p.x, p.y, delta16(dx * factor), delta16(dy * factor), phase, momentum}};
}

std::vector<InputDraft> InputTranslator::magnify(Point at, double magnification, Phase phase) {
    if (!isNumber(at) || std::isnan(magnification)) return {};
    const auto p = geometry.clamped(at);
    // A magnification of 0.25 becomes 1024; 8.0 and above are held at 32767.
    return {InputDraft::Magnify{p.x, p.y, delta16(magnification * 4096.0), phase}};
}

std::vector<InputDraft> InputTranslator::keyDown(std::uint16_t keyCode, KeyModifiers modifiers) {
    // The first binding of the chord decides; one whose number names no action only ends the search.
    if (const auto action = shortcuts.action(keyCode, modifiers)) return {InputDraft::Global{*action}};
    // The modifiers must equal meta exactly: with shift added, the V key is no longer a paste and,
    // not being a special key either, gives no draft.
    if (modifiers == KeyModifiers::meta) {
        if (const auto key = editing(keyCode)) return {InputDraft::Key{*key, modifiers, KeyAction::down}};
    }
    if (const auto key = special(keyCode)) return {InputDraft::Key{*key, modifiers, KeyAction::down}};
    return {};
}

std::vector<InputDraft> InputTranslator::keyUp(std::uint16_t keyCode, KeyModifiers modifiers) {
    // Only special keys are released on the phone, so editing chords send their press alone.
    const auto key = special(keyCode);
    if (!key) return {};
    // The release of a shortcut is swallowed with it.
    if (shortcuts.action(keyCode, modifiers)) return {};
    return {InputDraft::Key{*key, modifiers, KeyAction::up}};
}

std::vector<InputDraft> InputTranslator::keyDown(const PCKey& key, KeyModifiers modifiers) {
    const PCKey normalized = key.normalized();
    if (const auto action = pcShortcutMap.action(normalized, modifiers)) return {InputDraft::Global{*action}};
    // Control takes the part here that meta has in the key code overload, and again no other
    // modifier may be held.
    if (modifiers == KeyModifiers::control) {
        if (const auto edit = pcEditing(normalized))
            return {InputDraft::Key{*edit, modifiers, KeyAction::down}};
    }
    if (const auto named = normalized.namedKey())
        return {InputDraft::Key{*named, modifiers, KeyAction::down}};
    return {};
}

std::vector<InputDraft> InputTranslator::keyUp(const PCKey& key, KeyModifiers modifiers) {
    // pcEditing is not consulted for releases, so an editing chord gets one only if its key also
    // has a named key.
    const auto named = key.namedKey();
    if (!named) return {};
    if (pcShortcutMap.action(key, modifiers)) return {};
    return {InputDraft::Key{*named, modifiers, KeyAction::up}};
}

// Packs whole clusters greedily. With a limit of 200 bytes, 150 two-byte letters give one draft of
// 100 letters and one of 50; empty text gives none.
std::vector<InputDraft> InputTranslator::insertText(std::string_view text) {
    constexpr std::size_t limit = InputBatchCodec::maxTextBytes;
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::vector<InputDraft> drafts;
    std::string chunk;
    // Kept in a local because the clusters visited below are views into it.
    const std::string wellFormed = graphemes::wellFormed(text);
    graphemes::forEach(wellFormed, [&](std::string_view character) {
        // Must come before the size check: an oversized cluster would make a draft that
        // InputSender refuses. It also means the chunk is never empty when it is pushed below.
        if (character.size() > limit) character = replacement;
        if (chunk.size() + character.size() > limit) {
            drafts.emplace_back(InputDraft::Text{std::move(chunk)});
            // A moved-from string has unspecified content, so it is emptied before reuse.
            chunk.clear();
        }
        chunk += character;
    });
    if (!chunk.empty()) drafts.emplace_back(InputDraft::Text{std::move(chunk)});
    return drafts;
}

std::optional<VelmoraKey> InputTranslator::editing(std::uint16_t keyCode) {
    switch (keyCode) {
    case KeyCode::v:
        return VelmoraKey::paste;
    case KeyCode::c:
        return VelmoraKey::copy;
    case KeyCode::x:
        return VelmoraKey::cut;
    case KeyCode::a:
        return VelmoraKey::selectAll;
    default:
        return std::nullopt;
    }
}

// Used for both press and release, so the two agree on the key; return and keypad enter become the
// same one.
std::optional<VelmoraKey> InputTranslator::special(std::uint16_t keyCode) {
    switch (keyCode) {
    case KeyCode::deleteKey:
        return VelmoraKey::backspace;
    case KeyCode::forwardDelete:
        return VelmoraKey::forwardDelete;
    case KeyCode::returnKey:
        return VelmoraKey::enter;
    case KeyCode::keypadEnter:
        return VelmoraKey::enter;
    case KeyCode::tab:
        return VelmoraKey::tab;
    case KeyCode::escape:
        return VelmoraKey::escape;
    case KeyCode::leftArrow:
        return VelmoraKey::left;
    case KeyCode::rightArrow:
        return VelmoraKey::right;
    case KeyCode::upArrow:
        return VelmoraKey::up;
    case KeyCode::downArrow:
        return VelmoraKey::down;
    case KeyCode::home:
        return VelmoraKey::home;
    case KeyCode::end:
        return VelmoraKey::end;
    case KeyCode::pageUp:
        return VelmoraKey::pageUp;
    case KeyCode::pageDown:
        return VelmoraKey::pageDown;
    default:
        return std::nullopt;
    }
}

// Matches upper-case letters only, so the caller passes the normalized key.
std::optional<VelmoraKey> InputTranslator::pcEditing(const PCKey& key) {
    if (!key.isLetter()) return std::nullopt;
    const std::string& c = key.character();
    if (c == "V") return VelmoraKey::paste;
    if (c == "C") return VelmoraKey::copy;
    if (c == "X") return VelmoraKey::cut;
    if (c == "A") return VelmoraKey::selectAll;
    return std::nullopt;
}

} // namespace velmora
