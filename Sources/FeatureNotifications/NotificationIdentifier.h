#pragma once

// The names the desktop gives the phone's notifications and their button sets: both are digests, so
// they are stable across runs and reveal nothing of what they name.

#include "FeatureNotifications/NotificationPoster.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

namespace NotificationIdentifier {
/// "n:" and the first 22 characters of unpadded base64url SHA-256 over the device id's UTF-8 bytes
/// followed by the key's.
std::string make(std::string_view deviceID, std::string_view key);
/// Whether the identifier begins with "n:".
bool isOurs(std::string_view identifier);
} // namespace NotificationIdentifier

/// The button sets of one phone, least recently used first, at most `capacity` of them, each of at
/// most `maxActions` actions (the first ones of a longer list).
class CategoryRegistry {
public:
    static constexpr std::size_t capacity = 64;

    explicit CategoryRegistry(std::size_t maxActions = 16) : maxActions_(maxActions) {}

    /// The category of these actions, registered when new (changed true). Its id depends only on the
    /// titles, their order and which actions take a reply; a set registered earlier keeps its first
    /// indexes and labels and moves to the most recent end.
    std::pair<std::string, bool>
    category(const google::protobuf::RepeatedPtrField<VLNotificationActionSpec>& actions);
    /// The specs, least recently used first.
    std::vector<CategorySpec> all() const;
    /// The description of a registered id.
    const CategorySpec* find(const std::string& id) const;
    /// The ids that registrations evicted since the last call.
    std::vector<std::string> takeEvicted() { return std::exchange(evicted_, {}); }

private:
    std::size_t maxActions_;
    std::vector<std::string> order_;
    std::map<std::string, CategorySpec> specs_;
    std::vector<std::string> evicted_;
};

} // namespace velmora
