#pragma once

// The desktop's notification surface as the notification mirror sees it, and the values that cross
// it: the request to show, its alert style, the action-button sets ("categories") and the user's
// response. The desktop client implements the poster; the shared poster implements it a second time
// so that several phones can share one surface.

#include "VelmoraCore/Async.h"
#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/NotificationMessages.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class AlertStyle {
    /// New or changed: alert the user.
    banner,
    /// Place or refresh without alerting.
    silent,
    /// Already on the phone when the mirror learned of it and not alerted since.
    backlog,
};

/// Bytes that live inside a notification payload's shared body (a picture), handed on without a copy.
class PayloadBytes {
public:
    enum class Field { pictureJPEG };
    PayloadBytes(SharedNotificationPayload payload, Field field)
        : payload_(std::move(payload)), field_(field) {}
    std::string_view view() const { return payload_->picture_jpeg(); }
    friend bool operator==(const PayloadBytes& a, const PayloadBytes& b) { return a.view() == b.view(); }

private:
    SharedNotificationPayload payload_;
    Field field_;
};

/// One desktop notification to show. A request whose identifier is already shown replaces it.
struct MacNotificationRequest {
    std::string identifier;
    std::string title;
    /// The name of the phone app that posted it.
    std::string subtitle;
    std::string body;
    /// Groups the notifications of one app, or of one conversation of an app.
    std::string threadIdentifier;
    /// The category whose actions are offered as buttons; absent without actions.
    std::optional<std::string> categoryIdentifier;
    AlertStyle alert = AlertStyle::banner;
    /// The phone's key of the notification; responses carry it back.
    std::string userInfoKey;
    /// The phone's device id.
    std::string deviceID;
    /// The phone's reference of the app icon (the key into the icon cache).
    std::optional<Bytes> iconRef;
    /// A picture attached to the notification, JPEG, shared with the payload it came in.
    std::optional<PayloadBytes> pictureJPEG;

    bool operator==(const MacNotificationRequest&) const = default;
};

struct CategoryAction {
    /// The action's index on the phone.
    std::int64_t index = 0;
    std::string title;
    /// Present when the button opens a text reply: the hint shown in the reply field.
    std::optional<std::string> replyLabel;
    bool operator==(const CategoryAction&) const = default;
};

struct CategorySpec {
    /// "c:" followed by 16 lowercase hexadecimal digits.
    std::string id;
    std::vector<CategoryAction> actions;
    bool operator==(const CategorySpec&) const = default;
};

/// What the user did with a desktop notification.
struct UserAction {
    enum class Kind { action, open, dismissed };
    Kind kind = Kind::open;
    /// action: the phone's action index.
    std::int64_t index = 0;
    /// action: the typed text of a reply.
    std::optional<std::string> reply;

    static UserAction action(std::int64_t index, std::optional<std::string> reply = std::nullopt) {
        return {Kind::action, index, std::move(reply)};
    }
    static UserAction open() { return {Kind::open, 0, std::nullopt}; }
    static UserAction dismissed() { return {Kind::dismissed, 0, std::nullopt}; }
    bool operator==(const UserAction&) const = default;
};

/// The desktop notification surface. Its operations never fail; a poster serving several mirrors
/// receives their calls concurrently.
class NotificationPoster {
public:
    virtual ~NotificationPoster() = default;
    /// Shows the request, replacing any notification shown under the same identifier.
    virtual Awaitable<void> post(MacNotificationRequest request) = 0;
    /// Withdraws these notifications; identifiers not shown are ignored.
    virtual Awaitable<void> remove(std::vector<std::string> identifiers) = 0;
    /// Replaces the set of categories requests may name.
    virtual Awaitable<void> setCategories(std::vector<CategorySpec> categories) = 0;
    /// Adds these categories (replacing any of the same id) and withdraws those whose ids are in
    /// `dropped`, leaving the others as they are: what a mirror hands over when its registry changes,
    /// so a new button set costs its own size, never the whole registry's.
    virtual Awaitable<void> changeCategories(std::vector<CategorySpec> added,
                                             std::vector<std::string> dropped) = 0;
    /// The identifiers currently shown for the phone with this device id.
    virtual Awaitable<std::set<std::string>> deliveredIdentifiers(std::string deviceID) = 0;
};

} // namespace velmora
