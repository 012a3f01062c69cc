#pragma once

// Lets the mirrors of several phones share one desktop notification surface without overwriting each
// other's button sets: each phone gets a poster of its own that passes notifications straight to the
// base and combines every phone's categories before announcing them. A phone's change of a few
// categories reaches the base as the change of the combined list, not the whole list again.
//
// An actor: the phones' category lists are touched only on it. Publishing is re-entrant at its await
// on the base; each publication reads the lists as they are when it starts. post, remove and
// deliveredIdentifiers bypass the actor, so the base receives them from all phones concurrently.

#include "FeatureNotifications/NotificationPoster.h"

#include "VelmoraCore/Actor.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class SharedNotificationPoster : public Actor, public std::enable_shared_from_this<SharedNotificationPoster> {
public:
    SharedNotificationPoster(const Executor& executor, std::shared_ptr<NotificationPoster> base);

    /// A poster for one phone; two for one device id share that phone's list. Synchronous.
    std::shared_ptr<NotificationPoster> forPhone(std::string deviceID);
    /// Drops the phone's list and announces the combined list again.
    Awaitable<void> forget(std::string deviceID);

private:
    class PhonePoster;
    Awaitable<void> store(std::string deviceID, std::vector<CategorySpec> categories);
    Awaitable<void> change(std::string deviceID, std::vector<CategorySpec> added,
                           std::vector<std::string> dropped);
    std::vector<CategorySpec> combined() const;
    Awaitable<void> publish();
    /// Hands the base only the categories that differ from what it was last given.
    Awaitable<void> publishChanges();

    const std::shared_ptr<NotificationPoster> base_;
    std::map<std::string, std::vector<CategorySpec>> byPhone_;
    // What the base was last given, by id.
    std::map<std::string, CategorySpec> published_;
};

} // namespace velmora
