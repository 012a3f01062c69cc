#pragma once

// The notification messages under the names the rest of the system uses, the payload in a shared
// copy-on-write body, the requests the desktop builds (an action on a mirrored notification, its
// complete app filter, an icon request) and the reading of the phone's answers to them.

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/Generated/notifications.pb.h"
#include "VelmoraProtocol/SharedMessage.h"
#include "VelmoraProtocol/WireEnum.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using VLRemoteInputSpec = v1::RemoteInputSpec;
using VLNotificationActionSpec = v1::NotificationActionSpec;
using VLMessagingMessage = v1::MessagingMessage;
using VLNotificationPayload = v1::NotificationPayload;
using VLNotificationPosted = v1::NotificationPosted;
using VLNotificationRemoved = v1::NotificationRemoved;
using VLNotificationSnapshot = v1::NotificationSnapshot;
using VLAppIconRequest = v1::AppIconRequest;
using VLAppIcon = v1::AppIcon;
using VLNotificationAction = v1::NotificationAction;
using VLNotificationActionResult = v1::NotificationActionResult;
using VLAppFilter = v1::AppFilter;
using VLNotificationFilterUpdate = v1::NotificationFilterUpdate;

/// A notification payload whose fields live in one shared body: copies are cheap, a change to a copy
/// whose body is shared copies it first.
using SharedNotificationPayload = SharedMessage<VLNotificationPayload>;

/// The user picked the action with this phone-side index, with the typed reply for an action that
/// takes input (empty otherwise).
VLNotificationAction notificationActionChosen(std::string_view key, std::uint32_t actionIndex,
                                              std::string_view replyText = {});
/// The user clicked the notification itself: the phone opens its content.
VLNotificationAction notificationContentOpened(std::string_view key);
/// The user dismissed the notification on the desktop: the phone dismisses it too.
VLNotificationAction notificationDismissed(std::string_view key);

/// The desktop's complete filter: one entry per app the user gave a mode, sorted by package name in
/// ascending order, and whether the phone's do-not-disturb state also governs mirroring.
VLNotificationFilterUpdate makeNotificationFilterUpdate(const std::map<std::string, VLAppFilter::Mode>& modes,
                                                        bool followPhoneDnd);

/// The request for the icon filed under `appIconRef`.
VLAppIconRequest makeAppIconRequest(std::string_view appIconRef);

/// The PNG bytes of the answer to an icon request: present only when the answer's body is `app_icon`
/// (an error reply or any other body leaves the notification without icon).
std::optional<std::string> appIconFromAnswer(const VLEnvelope& answer);

/// The status of the answer to a notification action: present only when the answer's body is
/// `notification_action_result`; the status may be a number the schema does not name.
std::optional<VLNotificationActionResult::Status> actionResultFromAnswer(const VLEnvelope& answer);

} // namespace velmora

VELMORA_WIRE_ENUM(::velmora::v1::NotificationActionResult::Status);
VELMORA_WIRE_ENUM(::velmora::v1::AppFilter::Mode);
