// Mirroring frames and remote control.

#include "VelmoraCAPI/CAPIFamilies.h"

using namespace velmora;

namespace velmora {

std::shared_ptr<FramePresenting> makeFrames(std::shared_ptr<HostGate>, bool) {
    // No presenter yet: pictures reach no host callback.
    return nullptr;
}

} // namespace velmora

extern "C" {

int32_t velmora_mirror_start(velmora_client* p, int32_t) {
    return entry("mirror_start", p, -1, [](CClient&) { return -1; });
}

void velmora_mirror_stop(velmora_client* p) {
    entry("mirror_stop", p, [](CClient&) {});
}

void velmora_mirror_presented(velmora_client* p, uint32_t, uint64_t) {
    entry("mirror_presented", p, [](CClient&) {});
}

void velmora_control_view(velmora_client* p, double, double) {
    entry("control_view", p, [](CClient&) {});
}

void velmora_control_pointer(velmora_client* p, velmora_pointer_action, double, double, int32_t) {
    entry("control_pointer", p, [](CClient&) {});
}

void velmora_control_scroll(velmora_client* p, double, double, double, double, int32_t) {
    entry("control_scroll", p, [](CClient&) {});
}

void velmora_control_key(velmora_client* p, uint32_t, uint32_t, int32_t) {
    entry("control_key", p, [](CClient&) {});
}

void velmora_control_text(velmora_client* p, const char*) {
    entry("control_text", p, [](CClient&) {});
}

void velmora_control_action(velmora_client* p, velmora_action) {
    entry("control_action", p, [](CClient&) {});
}

int32_t velmora_shortcut_set(velmora_client* p, velmora_action, uint32_t, uint32_t) {
    return entry("shortcut_set", p, -1, [](CClient&) { return -1; });
}

void velmora_shortcuts_reset(velmora_client* p) {
    entry("shortcuts_reset", p, [](CClient&) {});
}

} // extern "C"
