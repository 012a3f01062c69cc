// Notifications, clipboard, settings, system status, diagnostics and the phone's files.

#include "VelmoraCAPI/CClient.h"

using namespace velmora;

namespace {
char* none(CClient&) {
    return nullptr;
}
} // namespace

extern "C" {

void velmora_status_watch(velmora_client* p, int32_t) {
    entry("status_watch", p, [](CClient&) {});
}

char* velmora_diagnostics(velmora_client* p) {
    return entry("diagnostics", p, static_cast<char*>(nullptr), none);
}

char* velmora_notifications(velmora_client* p, const char*) {
    return entry("notifications", p, static_cast<char*>(nullptr), none);
}

void velmora_notification_reply(velmora_client* p, const char*, const char*) {
    entry("notification_reply", p, [](CClient&) {});
}

void velmora_notification_action(velmora_client* p, const char*, uint32_t, const char*) {
    entry("notification_action", p, [](CClient&) {});
}

void velmora_notification_open(velmora_client* p, const char*) {
    entry("notification_open", p, [](CClient&) {});
}

void velmora_notification_dismiss(velmora_client* p, const char*) {
    entry("notification_dismiss", p, [](CClient&) {});
}

char* velmora_settings(velmora_client* p, const char*) {
    return entry("settings", p, static_cast<char*>(nullptr), none);
}

int32_t velmora_set_settings(velmora_client* p, const char*, const char*) {
    return entry("set_settings", p, -1, [](CClient&) { return -1; });
}

void velmora_set_clipboard(velmora_client* p, const char*) {
    entry("set_clipboard", p, [](CClient&) {});
}

char* velmora_clipboard(velmora_client* p) {
    return entry("clipboard", p, static_cast<char*>(nullptr), none);
}

int32_t velmora_set_clipboard_image(velmora_client* p, const uint8_t*, int64_t, const char*) {
    return entry("set_clipboard_image", p, -1, [](CClient&) { return -1; });
}

uint8_t* velmora_clipboard_image(velmora_client* p, int64_t* length) {
    if (length) *length = 0;
    return entry("clipboard_image", p, static_cast<uint8_t*>(nullptr),
                 [](CClient&) { return static_cast<uint8_t*>(nullptr); });
}

int32_t velmora_mount_files(velmora_client* p, const char*) {
    return entry("mount_files", p, -1, [](CClient&) { return -1; });
}

void velmora_unmount_files(velmora_client* p) {
    entry("unmount_files", p, [](CClient&) {});
}

int32_t velmora_remove_left_over_folders(const char*) {
    return 0;
}

} // extern "C"
