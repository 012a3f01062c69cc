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

/// The button sets of one phone, least recently used first, at most `capacity` of them.
class CategoryRegistry {
public:
    static constexpr std::size_t capacity = 64;

    /// The category of these actions, registered when new (changed true). Its id depends only on the
    /// titles, their order and which actions take a reply; a set registered earlier keeps its first
    /// indexes and labels and moves to the most recent end.
    std::pair<std::string, bool>
    category(const google::protobuf::RepeatedPtrField<VLNotificationActionSpec>& actions);
    /// The specs, least recently used first.
    std::vector<CategorySpec> all() const;

private:
    std::vector<std::string> order_;
    std::map<std::string, CategorySpec> specs_;
};

} // namespace velmora
