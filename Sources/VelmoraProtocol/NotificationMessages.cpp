/*
 * Builds the protobuf messages the desktop sends about mirrored notifications and reads the
 * phone's answers to two of them. The functions share no state and can be called in any order. The
 * three action builders fill one message type and differ in what they set beside the key: an index
 * and reply text, the open flag or the dismiss flag. The two readers look at the envelope's body
 * case first, because a protobuf getter for an inactive body returns default values that would
 * pass for a real answer.
 */
#include "VelmoraProtocol/NotificationMessages.h"

namespace velmora {

VLNotificationAction notificationActionChosen(std::string_view key, std::uint32_t actionIndex,
                                              std::string_view replyText) {
    VLNotificationAction action;
    action.set_key(std::string(key));
    action.set_reply_text(std::string(replyText));
    action.set_action_index(actionIndex);
    return action;
}

VLNotificationAction notificationContentOpened(std::string_view key) {
    VLNotificationAction action;
    action.set_key(std::string(key));
    action.set_open_content(true);
    return action;
}

VLNotificationAction notificationDismissed(std::string_view key) {
    VLNotificationAction action;
    action.set_key(std::string(key));
    action.set_dismiss(true);
    return action;
}

// An empty map gives an update with no filter entries, which still carries the do-not-disturb
// choice.
VLNotificationFilterUpdate makeNotificationFilterUpdate(const std::map<std::string, VLAppFilter::Mode>& modes,
                                                        bool followPhoneDnd) {
    VLNotificationFilterUpdate update;
    // std::map orders its keys by byte value, which for UTF-8 package names is code-point order.
    for (const auto& [package, mode] : modes) {
        auto& filter = *update.add_filters();
        filter.set_package(package);
        filter.set_mode(mode);
    }
    update.set_follow_phone_dnd(followPhoneDnd);
    return update;
}

VLAppIconRequest makeAppIconRequest(std::string_view appIconRef) {
    VLAppIconRequest request;
    request.set_app_icon_ref(std::string(appIconRef));
    return request;
}

// An icon body without image bytes gives an empty string, not nullopt, so a caller has to tell the
// two apart.
std::optional<std::string> appIconFromAnswer(const VLEnvelope& answer) {
    if (answer.body_case() != VLEnvelope::kAppIcon) return std::nullopt;
    return answer.app_icon().png();
}

std::optional<VLNotificationActionResult::Status> actionResultFromAnswer(const VLEnvelope& answer) {
    if (answer.body_case() != VLEnvelope::kNotificationActionResult) return std::nullopt;
    return answer.notification_action_result().status();
}

} // namespace velmora
