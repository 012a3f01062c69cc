#pragma once

#include <QString>

#include <memory>

// A minimal Wayland compositor for the tests, on a thread of its own: one seat and the ext
// data-control manager (which sway does not offer), with a selection shared by every data-control
// device, so that two bridges can copy to each other. Nothing else: no outputs, no surfaces.
class ExtDataControlCompositor {
public:
    // Listens on a new socket in `runtimeDir`; socketName() is empty when that failed.
    explicit ExtDataControlCompositor(const QString& runtimeDir);
    ~ExtDataControlCompositor();
    ExtDataControlCompositor(const ExtDataControlCompositor&) = delete;
    ExtDataControlCompositor& operator=(const ExtDataControlCompositor&) = delete;

    QString socketName() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};
