/*
 * Turns host input into drafts and hands them to the current control. Each input method wraps one
 * translator call in a lambda and passes it to `run`, which executes it under the mutex and
 * submits the result after unlocking. The setters change the translator's geometry, its shortcut
 * table or the control under the same mutex, so a translation sees a setting either before or
 * after a change, never halfway.
 */
#include "VelmoraDesktop/DesktopInput.h"

#include <cmath>

namespace velmora {

namespace {

// NaN, an infinity, zero and negative sides all become 0, so the geometry holds only finite sides
// of at least 0: 1080 stays 1080, -5 gives 0.
double sideOrZero(double side) {
    return std::isfinite(side) && side > 0 ? side : 0;
}

bool finite(double a, double b) {
    return std::isfinite(a) && std::isfinite(b);
}

} // namespace

DesktopInput::DesktopInput()
    : translator_(ControlGeometry{.viewSize = {0, 0}, .videoSize = {0, 0}, .flipped = true},
                  ShortcutMap::defaultMap()) {}

template <class Translate>
void DesktopInput::run(Translate translate) {
    std::vector<InputDraft> drafts;
    // This copy keeps the control alive through `submit` even if `setControl` swaps it meanwhile;
    // such drafts still go to the earlier control.
    std::shared_ptr<InputControl> control;
    {
        std::lock_guard lock(lock_);
        drafts = translate(translator_);
        control = control_;
    }
    if (control && !drafts.empty()) control->submit(std::move(drafts));
}

void DesktopInput::setView(double width, double height) {
    std::lock_guard lock(lock_);
    translator_.geometry.viewSize = {sideOrZero(width), sideOrZero(height)};
}

void DesktopInput::setVideoSize(double width, double height) {
    std::lock_guard lock(lock_);
    translator_.geometry.videoSize = {sideOrZero(width), sideOrZero(height)};
}

void DesktopInput::setShortcuts(PCShortcutMap map) {
    std::lock_guard lock(lock_);
    translator_.pcShortcutMap = std::move(map);
}

void DesktopInput::setControl(std::shared_ptr<InputControl> control) {
    // Declared outside the locked block so that, if this was the last reference, the old control
    // is destroyed after the mutex is released. A destructor that called back into this object
    // would otherwise deadlock.
    std::shared_ptr<InputControl> old;
    {
        std::lock_guard lock(lock_);
        old = std::exchange(control_, std::move(control));
    }
}

void DesktopInput::pointer(PointerAction action, double x, double y, PointerButton button) {
    // A release always reaches the translator: it ends a held press where it was last sent.
    if (action != PointerAction::up && !finite(x, y)) return;
    run([&](InputTranslator& translator) {
        const InputTranslator::Point point{x, y};
        switch (action) {
        case PointerAction::down:
            return translator.mouseDown(point, button);
        case PointerAction::move:
            return translator.mouseDragged(point);
        case PointerAction::up:
            return translator.mouseUp(point);
        }
        return std::vector<InputDraft>{};
    });
}

void DesktopInput::scroll(double x, double y, double dx, double dy, bool precise) {
    if (!finite(x, y) || !finite(dx, dy)) return;
    run([&](InputTranslator& translator) {
        return translator.scroll({x, y}, dx, dy, precise, Phase::none, Phase::none);
    });
}

void DesktopInput::key(const PCKey& key, KeyModifiers modifiers, bool down) {
    run([&](InputTranslator& translator) {
        return down ? translator.keyDown(key, modifiers) : translator.keyUp(key, modifiers);
    });
}

void DesktopInput::text(std::string_view text) {
    run([&](InputTranslator& translator) { return translator.insertText(text); });
}

void DesktopInput::action(GlobalAction action) {
    // Needs no translation, but still goes through `run` for the same locking and hand-over.
    run([&](InputTranslator&) { return std::vector<InputDraft>{InputDraft::Global{action}}; });
}

InputTranslator DesktopInput::translator() const {
    std::lock_guard lock(lock_);
    return translator_;
}

bool DesktopInput::hasControl() const {
    std::lock_guard lock(lock_);
    return control_ != nullptr;
}

} // namespace velmora
