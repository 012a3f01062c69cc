/*
 * Merges the category lists of several phones into one list for a single base poster. A category
 * call on a phone's poster hops onto the actor, updates that phone's entry in byPhone_ and then
 * announces the result, either whole through publish or as a difference through publishChanges.
 * Both record in published_ what they announce, and the next difference is measured against that
 * record.
 */
#include "FeatureNotifications/SharedNotificationPoster.h"

#include <algorithm>
#include <set>

namespace velmora {

class SharedNotificationPoster::PhonePoster final : public NotificationPoster {
public:
    PhonePoster(std::shared_ptr<SharedNotificationPoster> shared, std::shared_ptr<NotificationPoster> base,
                std::string deviceID)
        : shared_(std::move(shared)), base_(std::move(base)), deviceID_(std::move(deviceID)) {}

    Awaitable<void> post(MacNotificationRequest request) override {
        co_await base_->post(std::move(request));
    }
    Awaitable<void> remove(std::vector<std::string> identifiers) override {
        co_await base_->remove(std::move(identifiers));
    }
    Awaitable<void> setCategories(std::vector<CategorySpec> categories) override {
        co_await shared_->store(deviceID_, std::move(categories));
    }
    Awaitable<void> changeCategories(std::vector<CategorySpec> added,
                                     std::vector<std::string> dropped) override {
        co_await shared_->change(deviceID_, std::move(added), std::move(dropped));
    }
    // The query is for the device id the caller passes; deviceID_ only selects the list that the
    // category calls work on.
    Awaitable<std::set<std::string>> deliveredIdentifiers(std::string deviceID) override {
        co_return co_await base_->deliveredIdentifiers(std::move(deviceID));
    }

private:
    // Owning, because the lambdas that store and change put on the actor hold only a raw this.
    // There is no cycle: forPhone keeps no reference to the poster it returns.
    const std::shared_ptr<SharedNotificationPoster> shared_;
    const std::shared_ptr<NotificationPoster> base_;
    const std::string deviceID_;
};

SharedNotificationPoster::SharedNotificationPoster(const Executor& executor,
                                                   std::shared_ptr<NotificationPoster> base)
    : Actor(executor), base_(std::move(base)) {}

std::shared_ptr<NotificationPoster> SharedNotificationPoster::forPhone(std::string deviceID) {
    // shared_from_this needs an object already owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    return std::make_shared<PhonePoster>(shared_from_this(), base_, std::move(deviceID));
}

Awaitable<void> SharedNotificationPoster::store(std::string deviceID, std::vector<CategorySpec> categories) {
    return onActor(
        [this, deviceID = std::move(deviceID), categories = std::move(categories)]() -> Awaitable<void> {
            // Replaces the phone's whole list. An empty list leaves an entry that adds nothing to
            // combined().
            byPhone_[deviceID] = categories;
            co_await publish();
        });
}

Awaitable<void> SharedNotificationPoster::forget(std::string deviceID) {
    return onActor([this, deviceID = std::move(deviceID)]() -> Awaitable<void> {
        // An unknown id erases nothing, yet the list is still announced. If phones "a" and "b"
        // both define "reply", forgetting "a" makes the version of "b" the one announced.
        byPhone_.erase(deviceID);
        co_await publish();
    });
}

Awaitable<void> SharedNotificationPoster::change(std::string deviceID, std::vector<CategorySpec> added,
                                                 std::vector<std::string> dropped) {
    return onActor([this, deviceID = std::move(deviceID), added = std::move(added),
                    dropped = std::move(dropped)]() -> Awaitable<void> {
        // Creates an empty list for a phone not seen before, so a change may come before any
        // store. The reference is used only up to the await below.
        auto& categories = byPhone_[deviceID];
        const std::set<std::string> gone(dropped.begin(), dropped.end());
        // Dropping comes before adding, so an id in both ends up present: [x, y] with x dropped
        // and a new x added becomes [y, new x].
        std::erase_if(categories, [&](const CategorySpec& category) { return gone.contains(category.id); });
        for (const auto& category : added) {
            // A known id is replaced where it stands and keeps its place; of two added entries
            // with one id, the later wins.
            const auto same = std::ranges::find(categories, category.id, &CategorySpec::id);
            if (same != categories.end()) {
                *same = category;
            } else {
                categories.push_back(category);
            }
        }
        co_await publishChanges();
    });
}

std::vector<CategorySpec> SharedNotificationPoster::combined() const {
    // Phones in ascending order of device id (the map's order); the first category of an id wins.
    std::vector<CategorySpec> list;
    // Phone "a" with [reply, open] and phone "b" with [reply, mute] give [reply of "a", open,
    // mute]: the second insert of "reply" reports false and is skipped.
    std::set<std::string> seen;
    for (const auto& [device, categories] : byPhone_)
        for (const auto& category : categories)
            if (seen.insert(category.id).second) list.push_back(category);
    return list;
}

Awaitable<void> SharedNotificationPoster::publish() {
    auto list = combined();
    // Recorded before the await: another publication can start while this one waits on the base,
    // and its difference has to be measured from this list.
    published_.clear();
    for (const auto& category : list)
        published_.emplace(category.id, category);
    co_await base_->setCategories(std::move(list));
}

Awaitable<void> SharedNotificationPoster::publishChanges() {
    // Keyed by id, so a category's position in the list plays no part in the comparison; only new,
    // altered and vanished ids count.
    std::map<std::string, CategorySpec> now;
    for (auto& category : combined())
        now.emplace(category.id, std::move(category));
    std::vector<CategorySpec> added;
    std::vector<std::string> dropped;
    // With a and b published and now b altered plus a new c, added becomes [b, c] and dropped
    // becomes [a]. An altered category appears in added only.
    for (const auto& [id, category] : now)
        if (auto was = published_.find(id); was == published_.end() || was->second != category)
            added.push_back(category);
    for (const auto& [id, category] : published_)
        if (!now.contains(id)) dropped.push_back(id);
    // Replaced only after both loops have read the old record, and before the await for the same
    // reason as in publish.
    published_ = std::move(now);
    // Reached, for example, when a phone alters a category that an earlier phone's version of the
    // same id hides: the combined list stays as it was and the base is not called.
    if (added.empty() && dropped.empty()) co_return;
    co_await base_->changeCategories(std::move(added), std::move(dropped));
}

} // namespace velmora
