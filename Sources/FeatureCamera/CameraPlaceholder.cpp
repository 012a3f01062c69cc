#include "FeatureCamera/CameraPlaceholder.h"

namespace velmora {

namespace {

struct Texts {
    std::string_view raw;
    std::string_view headline;
    std::string_view advice;
};

// In declaration order. The ellipses are the one character U+2026; the apostrophes are ASCII.
constexpr std::array<Texts, 8> texts{{
    {"notConnected", "Phone not connected", "Open Velmora on your Mac and connect your phone."},
    {"waitingForApproval", "Waiting for your phone",
     "Tap the notification on your phone to start the camera."},
    {"reconnecting", "Reconnecting\u2026", "Your phone's video will be back in a moment."},
    {"stoppedOnPhone", "Camera stopped on the phone", "Start it again from Velmora on your Mac."},
    {"cameraInUse", "Phone camera is busy", "Another app or a call is using the phone's camera."},
    {"permissionNeeded", "Camera access needed", "Allow Velmora to use the camera on your phone."},
    {"starting", "Starting your phone's camera\u2026", "The picture will appear in a moment."},
    {"phoneUpdateNeeded", "Update Velmora on your phone",
     "This version of the phone app can't be a webcam yet."},
}};

const Texts& textsOf(CameraPlaceholder placeholder) {
    return texts[static_cast<std::size_t>(placeholder)];
}

} // namespace

std::string_view rawValue(CameraPlaceholder placeholder) {
    return textsOf(placeholder).raw;
}

std::optional<CameraPlaceholder> cameraPlaceholderFromRaw(std::string_view raw) {
    for (const auto placeholder : allCameraPlaceholders) {
        if (rawValue(placeholder) == raw) return placeholder;
    }
    return std::nullopt;
}

std::string_view headline(CameraPlaceholder placeholder) {
    return textsOf(placeholder).headline;
}

std::string_view advice(CameraPlaceholder placeholder) {
    return textsOf(placeholder).advice;
}

} // namespace velmora
