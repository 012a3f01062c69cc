/*
 * Keeps the table of shown notifications and the table of categories, and publishes an event for
 * each change a listener should see. `post` records the request, resolves its actions and icon,
 * then publishes; `remove` publishes only for identifiers it really erased from the table. `key`
 * and `deviceOf` answer from that same table, so they know an identifier from its post until its
 * removal. Categories are read only at post time, so they have to be set before the posts that use
 * them.
 */
#include "VelmoraDesktop/DesktopNotifications.h"

namespace velmora {

DesktopNotifications::DesktopNotifications(RedactingLogger log, std::shared_ptr<AppIconCache> icons,
                                           std::shared_ptr<BlockingPool> pool)
    : icons_(std::move(icons)), pool_(std::move(pool)),
      out_({.maxValues = backlog, .maxBytes = backlogBytes, .weigh = weight}, std::move(log)) {}

// An estimate for the backlog's byte limit. A post with a 10-byte id, 5-byte app, 20-byte title,
// 100-byte body and one action titled with 5 bytes and no reply label weighs 256 + 135 + 256 + 5 =
// 652.
std::size_t DesktopNotifications::weight(const DesktopNotificationEvent& event) {
    constexpr std::size_t overhead = 256; // the strings' and the event's own sizes, the icon path
    if (const auto* removed = std::get_if<DesktopNotificationEvent::Removed>(&event.value))
        return overhead + removed->id.size();
    const auto& n = std::get<DesktopNotificationEvent::Posted>(event.value).notification;
    std::size_t bytes = overhead + n.id.size() + n.app.size() + n.title.size() + n.body.size();
    for (const auto& action : n.actions)
        bytes += overhead + action.title.size() + (action.replyLabel ? action.replyLabel->size() : 0);
    return bytes;
}

Awaitable<void> DesktopNotifications::post(MacNotificationRequest request) {
    if (request.alert == AlertStyle::backlog) co_return;
    std::vector<CategoryAction> actions;
    {
        std::lock_guard lock(lock_);
        // Recorded before the event is published, so a listener that reacts at once already finds
        // the key and device id. The locked block ends before the `co_await` below: the coroutine
        // may resume on another thread, and a mutex must be unlocked by the thread that locked it.
        shown_.insert_or_assign(request.identifier, Shown{request.userInfoKey, request.deviceID});
        if (request.categoryIdentifier) {
            const auto category = categories_.find(*request.categoryIdentifier);
            // An unknown category is no error: the notification is published without buttons.
            if (category != categories_.end()) actions = category->second.actions;
        }
    }
    std::optional<std::filesystem::path> icon;
    if (request.iconRef && icons_) {
        // Holds its own reference to the cache and a copy of the icon reference, so it can run on
        // a pool thread without touching this object.
        auto lookup = [icons = icons_, ref = *request.iconRef] { return icons->url(ref); };
        if (pool_) {
            icon = co_await pool_->run(std::move(lookup));
        } else {
            icon = lookup();
        }
    }
    DesktopNotification notification{.id = request.identifier,
                                     .app = request.subtitle,
                                     .title = request.title,
                                     .body = request.body,
                                     .silent = request.alert == AlertStyle::silent,
                                     .actions = std::move(actions),
                                     .icon = std::move(icon)};
    out_.publish(DesktopNotificationEvent::posted(std::move(notification)));
}

Awaitable<void> DesktopNotifications::remove(std::vector<std::string> identifiers) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(lock_);
        for (auto& identifier : identifiers) {
            // Erasing doubles as the duplicate check: for "a", "a", "b" with only "a" shown, the
            // first "a" is published and the other two are skipped.
            if (shown_.erase(identifier) > 0) removed.push_back(std::move(identifier));
        }
    }
    for (auto& identifier : removed)
        out_.publish(DesktopNotificationEvent::removed(std::move(identifier)));
    co_return;
}

Awaitable<void> DesktopNotifications::setCategories(std::vector<CategorySpec> categories) {
    std::map<std::string, CategorySpec> byID;
    for (auto& category : categories)
        byID.insert_or_assign(category.id, std::move(category));
    std::lock_guard lock(lock_);
    // The swap leaves the old categories in `byID`, which was declared before the lock and so is
    // freed after the mutex is released.
    categories_.swap(byID);
    co_return;
}

Awaitable<void> DesktopNotifications::changeCategories(std::vector<CategorySpec> added,
                                                       std::vector<std::string> dropped) {
    std::lock_guard lock(lock_);
    // Dropping comes before adding, so an id named in both lists ends up present with its new
    // category.
    for (const auto& id : dropped)
        categories_.erase(id);
    for (auto& category : added) {
        auto id = category.id;
        categories_.insert_or_assign(std::move(id), std::move(category));
    }
    co_return;
}

Awaitable<std::set<std::string>> DesktopNotifications::deliveredIdentifiers(std::string deviceID) {
    std::set<std::string> identifiers;
    std::lock_guard lock(lock_);
    for (const auto& [identifier, shown] : shown_) {
        if (shown.deviceID == deviceID) identifiers.insert(identifier);
    }
    co_return identifiers;
}

std::optional<std::string> DesktopNotifications::key(std::string_view identifier) const {
    std::lock_guard lock(lock_);
    const auto found = shown_.find(identifier);
    if (found == shown_.end()) return std::nullopt;
    // Returned as a copy, since the entry may be erased or replaced as soon as the mutex is
    // released.
    return found->second.key;
}

std::optional<std::string> DesktopNotifications::deviceOf(std::string_view identifier) const {
    std::lock_guard lock(lock_);
    const auto found = shown_.find(identifier);
    if (found == shown_.end()) return std::nullopt;
    return found->second.deviceID;
}

} // namespace velmora
