#pragma once

#include "FeatureControl/InputTranslator.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace velmora {

/// Where translated input goes: the remote-control feature of the current connection, which
/// numbers, batches and sends the drafts over the realtime link. `submit` must return at once (it
/// queues the work) and may be called from any thread; it drops input while mirroring is not live.
class InputControl {
public:
    virtual ~InputControl() = default;
    virtual void submit(std::vector<InputDraft> drafts) = 0;
};

/// The remote-control front end: the host's pointer, wheel, key, text and global-action input in
/// view coordinates (origin top left, y down) becomes input drafts in the phone's coordinates, handed
/// to the connection's control feature. Created with the desktop client and kept for its life.
///
/// A plain object behind one mutex, called synchronously on the host's threads and by the client's
/// actor (view, video size, shortcut table, control). The translator runs under the mutex; the
/// control is handed the drafts after the mutex is released. Calls from one thread reach the control
/// in call order. The translator runs even without a control, so its held-button state always
/// follows the host's input.
///
/// Input the host gives with coordinates or deltas that are not finite numbers is refused (no
/// draft), except a release, which still ends a held press where it was last sent.
class DesktopInput {
public:
    enum class PointerAction { down, move, up };

    DesktopInput();
    DesktopInput(const DesktopInput&) = delete;
    DesktopInput& operator=(const DesktopInput&) = delete;

    /// The size of the host's view of the mirrored screen (a side that is not a finite number at or
    /// above 0 counts as 0: nothing maps until it is set again).
    void setView(double width, double height);
    /// The phone picture's size, set by the client whenever mirroring becomes live.
    void setVideoSize(double width, double height);
    /// Replaces the computer's shortcut table.
    void setShortcuts(PCShortcutMap map);
    /// The connection's control feature, or none when no connection is up.
    void setControl(std::shared_ptr<InputControl> control);

    void pointer(PointerAction action, double x, double y, PointerButton button);
    void scroll(double x, double y, double dx, double dy, bool precise);
    void key(const PCKey& key, KeyModifiers modifiers, bool down);
    void text(std::string_view text);
    void action(GlobalAction action);

    /// A copy of the translator's state (tests, diagnostics).
    InputTranslator translator() const;
    bool hasControl() const;

private:
    template <class Translate>
    void run(Translate translate);

    mutable std::mutex lock_;
    InputTranslator translator_;
    std::shared_ptr<InputControl> control_;
};

} // namespace velmora
