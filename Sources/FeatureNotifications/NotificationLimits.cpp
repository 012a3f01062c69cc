#include "FeatureNotifications/NotificationLimits.h"

namespace velmora {

std::string cutText(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t end = maxBytes;
    // Back off continuation bytes so a character is never split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

namespace {

bool cutField(std::string& field, std::size_t maxBytes) {
    if (field.size() <= maxBytes) return false;
    field = cutText(field, maxBytes);
    return true;
}

} // namespace

PayloadCut boundPayload(VLNotificationPayload& payload, const NotificationLimits& limits) {
    PayloadCut result;
    if (payload.key().size() > limits.maxKeyBytes) {
        result.refused = true;
        return result;
    }
    bool cut = false;
    cut |= cutField(*payload.mutable_title(), limits.maxTextBytes);
    cut |= cutField(*payload.mutable_text(), limits.maxTextBytes);
    cut |= cutField(*payload.mutable_big_text(), limits.maxTextBytes);
    cut |= cutField(*payload.mutable_conversation_title(), limits.maxTextBytes);
    cut |= cutField(*payload.mutable_package(), limits.maxLabelBytes);
    cut |= cutField(*payload.mutable_app_label(), limits.maxLabelBytes);
    cut |= cutField(*payload.mutable_shortcut_id(), limits.maxLabelBytes);
    // What the desktop never reads is not kept either.
    cut |= !payload.sub_text().empty() || !payload.category().empty();
    payload.clear_sub_text();
    payload.clear_category();
    auto& messages = *payload.mutable_messages();
    if (static_cast<std::size_t>(messages.size()) > limits.maxMessages) {
        messages.DeleteSubrange(0, messages.size() - static_cast<int>(limits.maxMessages));
        cut = true;
    }
    for (auto& message : messages) {
        cut |= cutField(*message.mutable_text(), limits.maxTextBytes);
        cut |= cutField(*message.mutable_sender(), limits.maxLabelBytes);
    }
    auto& actions = *payload.mutable_actions();
    if (static_cast<std::size_t>(actions.size()) > limits.maxActions) {
        actions.DeleteSubrange(static_cast<int>(limits.maxActions),
                               actions.size() - static_cast<int>(limits.maxActions));
        cut = true;
    }
    for (auto& action : actions) {
        cut |= cutField(*action.mutable_title(), limits.maxLabelBytes);
        if (!action.has_remote_input()) continue;
        auto& input = *action.mutable_remote_input();
        cut |= cutField(*input.mutable_label(), limits.maxLabelBytes);
        cut |= input.choices_size() > 0;
        input.clear_choices();
    }
    result.cut = cut;
    return result;
}

} // namespace velmora
