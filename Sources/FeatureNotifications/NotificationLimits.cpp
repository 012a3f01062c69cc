/*
 * Builds a bounded payload field by field, so a field not set here, such as one newly added to the
 * message, does not get through. Strings with a limit pass through `cutText`, and losses are
 * gathered in `PayloadCut`, which a caller has to look at before using the result.
 */
#include "FeatureNotifications/NotificationLimits.h"

#include <algorithm>

namespace velmora {

// Reading `text[end]` stays in range because the text is longer than `maxBytes`. With a limit of
// 5, "abcdé" (6 bytes) starts at its last byte, a continuation, steps back to the lead byte at 4
// and yields "abcd". Text made only of continuation bytes up to the limit yields an empty string.
std::string cutText(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t end = maxBytes;
    // Back off continuation bytes so a character is never split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

VLNotificationPayload boundedCopy(const VLNotificationPayload& payload, const NotificationLimits& limits,
                                  PayloadCut& cut) {
    VLNotificationPayload copy;
    cut = {};
    // The key is refused, not shortened, because two long keys could become equal once cut. The
    // copy returned here is empty.
    if (payload.key().size() > limits.maxKeyBytes) {
        cut.refused = true;
        return copy;
    }
    auto text = [&](std::string_view from, std::size_t maxBytes) {
        if (from.size() > maxBytes) cut.cut = true;
        return cutText(from, maxBytes);
    };
    copy.set_key(payload.key());
    copy.set_package(text(payload.package(), limits.maxLabelBytes));
    copy.set_app_label(text(payload.app_label(), limits.maxLabelBytes));
    copy.set_app_icon_ref(payload.app_icon_ref());
    copy.set_title(text(payload.title(), limits.maxTextBytes));
    copy.set_text(text(payload.text(), limits.maxTextBytes));
    copy.set_big_text(text(payload.big_text(), limits.maxTextBytes));
    copy.set_conversation_title(text(payload.conversation_title(), limits.maxTextBytes));
    copy.set_shortcut_id(text(payload.shortcut_id(), limits.maxLabelBytes));
    const auto& messages = payload.messages();
    const auto messageCount = static_cast<std::size_t>(messages.size());
    if (messageCount > limits.maxMessages) cut.cut = true;
    // Starts late enough to keep the tail: 10 messages with a limit of 8 run from 2 to 9. The
    // `min` stops the unsigned subtraction from wrapping, so 3 messages start at 0.
    for (auto i = messageCount - std::min(messageCount, limits.maxMessages); i < messageCount; ++i) {
        const auto& from = messages[static_cast<int>(i)];
        auto& message = *copy.add_messages();
        message.set_sender(text(from.sender(), limits.maxLabelBytes));
        message.set_text(text(from.text(), limits.maxTextBytes));
        message.set_timestamp_ms(from.timestamp_ms());
    }
    copy.set_picture_jpeg(payload.picture_jpeg());
    copy.set_post_time_ms(payload.post_time_ms());
    copy.set_only_alert_once(payload.only_alert_once());
    copy.set_silent(payload.silent());
    const auto& actions = payload.actions();
    const auto actionCount = std::min(static_cast<std::size_t>(actions.size()), limits.maxActions);
    if (static_cast<std::size_t>(actions.size()) > limits.maxActions) cut.cut = true;
    for (std::size_t i = 0; i < actionCount; ++i) {
        const auto& from = actions[static_cast<int>(i)];
        auto& action = *copy.add_actions();
        // The phone's own index is carried over, not the position in this list.
        action.set_index(from.index());
        action.set_title(text(from.title(), limits.maxLabelBytes));
        action.set_semantic_action(from.semantic_action());
        if (from.has_remote_input()) {
            // Creates the sub-message even when the label is empty, so `has_remote_input()` still
            // tells that the action takes a reply.
            auto& input = *action.mutable_remote_input();
            input.set_label(text(from.remote_input().label(), limits.maxLabelBytes));
            input.set_allow_free_form(from.remote_input().allow_free_form());
            if (from.remote_input().choices_size() > 0) cut.cut = true;
        }
    }
    copy.set_redacted(payload.redacted());
    copy.set_has_content_intent(payload.has_content_intent());
    // These two fields are not copied, so a payload that had either counts as cut.
    if (!payload.sub_text().empty() || !payload.category().empty()) cut.cut = true;
    return copy;
}

} // namespace velmora
