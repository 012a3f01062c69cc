// The phone camera, the virtual webcam and the virtual microphone.

#include "VelmoraCAPI/CClient.h"

using namespace velmora;

extern "C" {

int32_t velmora_camera_start(velmora_client* p, int32_t, int32_t, const char*) {
    return entry("camera_start", p, -1, [](CClient&) { return -1; });
}

void velmora_camera_stop(velmora_client* p) {
    entry("camera_stop", p, [](CClient&) {});
}

void velmora_camera_switch(velmora_client* p, int32_t) {
    entry("camera_switch", p, [](CClient&) {});
}

void velmora_camera_select(velmora_client* p, const char*, double) {
    entry("camera_select", p, [](CClient&) {});
}

void velmora_camera_zoom(velmora_client* p, double) {
    entry("camera_zoom", p, [](CClient&) {});
}

void velmora_camera_torch(velmora_client* p, int32_t) {
    entry("camera_torch", p, [](CClient&) {});
}

void velmora_camera_stabilization(velmora_client* p, int32_t) {
    entry("camera_stabilization", p, [](CClient&) {});
}

void velmora_camera_focus(velmora_client* p, double, double) {
    entry("camera_focus", p, [](CClient&) {});
}

void velmora_camera_auto_focus(velmora_client* p) {
    entry("camera_auto_focus", p, [](CClient&) {});
}

void velmora_camera_rotate(velmora_client* p) {
    entry("camera_rotate", p, [](CClient&) {});
}

void velmora_camera_mirror(velmora_client* p, int32_t) {
    entry("camera_mirror", p, [](CClient&) {});
}

void velmora_camera_preview(velmora_client* p, int32_t) {
    entry("camera_preview", p, [](CClient&) {});
}

char* velmora_camera_panel(velmora_client* p) {
    return entry("camera_panel", p, static_cast<char*>(nullptr),
                 [](CClient&) { return static_cast<char*>(nullptr); });
}

int32_t velmora_webcam_enable(velmora_client* p, const char*, int32_t) {
    return entry("webcam_enable", p, -1, [](CClient&) { return -2; });
}

void velmora_webcam_disable(velmora_client* p) {
    entry("webcam_disable", p, [](CClient&) {});
}

void velmora_webcam_facing(velmora_client* p, int32_t) {
    entry("webcam_facing", p, [](CClient&) {});
}

void velmora_webcam_take_over(velmora_client* p) {
    entry("webcam_take_over", p, [](CClient&) {});
}

int32_t velmora_webcam_placeholder(velmora_client* p, int32_t, const uint8_t*, int32_t, int32_t, int32_t) {
    return entry("webcam_placeholder", p, -1, [](CClient&) { return -1; });
}

int32_t velmora_mic_enable(velmora_client* p) {
    return entry("mic_enable", p, -1, [](CClient&) { return -2; });
}

void velmora_mic_disable(velmora_client* p) {
    entry("mic_disable", p, [](CClient&) {});
}

void velmora_mic_take_over(velmora_client* p) {
    entry("mic_take_over", p, [](CClient&) {});
}

char* velmora_mic_panel(velmora_client* p) {
    return entry("mic_panel", p, static_cast<char*>(nullptr),
                 [](CClient&) { return static_cast<char*>(nullptr); });
}

} // extern "C"
