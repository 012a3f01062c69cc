#include "FeatureNotifications/NotificationIdentifier.h"

#include "VelmoraCore/TextEncoding.h"
#include "VelmoraProtocol/StreamingSha256.h"

#include <algorithm>

namespace velmora {

std::string NotificationIdentifier::make(std::string_view deviceID, std::string_view key) {
    StreamingSha256 hash;
    hash.update(asBytes(deviceID));
    hash.update(asBytes(key));
    return "n:" + base64URL(hash.finish()).substr(0, 22);
}

bool NotificationIdentifier::isOurs(std::string_view identifier) {
    return identifier.starts_with("n:");
}

std::pair<std::string, bool>
CategoryRegistry::category(const google::protobuf::RepeatedPtrField<VLNotificationActionSpec>& actions) {
    const int count =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(actions.size()), maxActions_));
    // The signatures are joined with U+001F; one inside a title is written twice, so that no title
    // can spell out a separator and another action (a run of them between two actions is odd, inside
    // a title even), and two different lists never share an id. Titles without it keep the id they
    // always had.
    std::string joined;
    for (int i = 0; i < count; ++i) {
        if (i > 0) joined += '\x1f';
        for (const char c : actions[i].title()) {
            joined += c;
            if (c == '\x1f') joined += c;
        }
        joined += '|';
        if (actions[i].has_remote_input()) joined += 'r';
    }
    const auto digest = StreamingSha256::digest(asBytes(joined));
    const auto id = "c:" + hex(ByteView(digest).first(8));
    if (specs_.contains(id)) {
        std::erase(order_, id);
        order_.push_back(id);
        return {id, false};
    }
    CategorySpec entry{id, {}};
    for (int i = 0; i < count; ++i) {
        const auto& action = actions[i];
        CategoryAction button{static_cast<std::int64_t>(action.index()), action.title(), std::nullopt};
        if (action.has_remote_input())
            button.replyLabel =
                action.remote_input().label().empty() ? action.title() : action.remote_input().label();
        entry.actions.push_back(std::move(button));
    }
    specs_.emplace(id, std::move(entry));
    order_.push_back(id);
    while (order_.size() > capacity) {
        specs_.erase(order_.front());
        evicted_.push_back(order_.front());
        order_.erase(order_.begin());
    }
    return {id, true};
}

const CategorySpec* CategoryRegistry::find(const std::string& id) const {
    const auto found = specs_.find(id);
    return found == specs_.end() ? nullptr : &found->second;
}

std::vector<CategorySpec> CategoryRegistry::all() const {
    std::vector<CategorySpec> list;
    for (const auto& id : order_)
        if (auto found = specs_.find(id); found != specs_.end()) list.push_back(found->second);
    return list;
}

} // namespace velmora
