#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velmora {

/// Why a camera output shows an explanatory picture instead of the phone's camera. Each case has a
/// raw value (its name) and the two lines the picture shows.
enum class CameraPlaceholder {
    notConnected,
    waitingForApproval,
    reconnecting,
    stoppedOnPhone,
    cameraInUse,
    permissionNeeded,
    starting,
    phoneUpdateNeeded,
};

/// Every case, in declaration order.
inline constexpr std::array<CameraPlaceholder, 8> allCameraPlaceholders{
    CameraPlaceholder::notConnected, CameraPlaceholder::waitingForApproval,
    CameraPlaceholder::reconnecting, CameraPlaceholder::stoppedOnPhone,
    CameraPlaceholder::cameraInUse,  CameraPlaceholder::permissionNeeded,
    CameraPlaceholder::starting,     CameraPlaceholder::phoneUpdateNeeded,
};

/// The case's name ("notConnected", …); also what a log line shows.
std::string_view rawValue(CameraPlaceholder placeholder);
/// The case with exactly this name (case-sensitive), or none.
std::optional<CameraPlaceholder> cameraPlaceholderFromRaw(std::string_view raw);
/// The first, large line of the picture.
std::string_view headline(CameraPlaceholder placeholder);
/// The second line: what the user can do.
std::string_view advice(CameraPlaceholder placeholder);

} // namespace velmora
