#include "FeatureNotifications/SharedNotificationPoster.h"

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
    Awaitable<std::set<std::string>> deliveredIdentifiers(std::string deviceID) override {
        co_return co_await base_->deliveredIdentifiers(std::move(deviceID));
    }

private:
    const std::shared_ptr<SharedNotificationPoster> shared_;
    const std::shared_ptr<NotificationPoster> base_;
    const std::string deviceID_;
};

SharedNotificationPoster::SharedNotificationPoster(const Executor& executor,
                                                   std::shared_ptr<NotificationPoster> base)
    : Actor(executor), base_(std::move(base)) {}

std::shared_ptr<NotificationPoster> SharedNotificationPoster::forPhone(std::string deviceID) {
    return std::make_shared<PhonePoster>(shared_from_this(), base_, std::move(deviceID));
}

Awaitable<void> SharedNotificationPoster::store(std::string deviceID, std::vector<CategorySpec> categories) {
    return onActor(
        [this, deviceID = std::move(deviceID), categories = std::move(categories)]() -> Awaitable<void> {
            byPhone_[deviceID] = categories;
            co_await publish();
        });
}

Awaitable<void> SharedNotificationPoster::forget(std::string deviceID) {
    return onActor([this, deviceID = std::move(deviceID)]() -> Awaitable<void> {
        byPhone_.erase(deviceID);
        co_await publish();
    });
}

Awaitable<void> SharedNotificationPoster::publish() {
    // Phones in ascending order of device id (the map's order); the first category of an id wins.
    std::vector<CategorySpec> combined;
    std::set<std::string> seen;
    for (const auto& [device, categories] : byPhone_)
        for (const auto& category : categories)
            if (seen.insert(category.id).second) combined.push_back(category);
    co_await base_->setCategories(std::move(combined));
}

} // namespace velmora
