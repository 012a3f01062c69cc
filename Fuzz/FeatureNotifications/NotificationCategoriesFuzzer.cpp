// The button sets of whatever notifications a phone posts: each payload is decoded and cut to the
// desktop's limits as the mirror does, and its actions registered in one registry. Nothing crashes;
// an id is "c:" and 16 lowercase hexadecimal digits; the set an id names has the titles and reply
// flags of every action list that was given that id (another list never shares it); a set registered
// again is not new; the registry never holds more than its capacity, nor a set it said it evicted.
//
// Input: one byte of the action limit (b0 % 8), then payloads, each a length byte and that many
// bytes of the payload's wire form.

#include "FeatureNotifications/NotificationIdentifier.h"
#include "FeatureNotifications/NotificationLimits.h"
#include "VelmoraProtocol/WireMessage.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace velmora;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

using Signature = std::vector<std::pair<std::string, bool>>; // titles and reply flags

Signature signatureOf(const google::protobuf::RepeatedPtrField<VLNotificationActionSpec>& actions,
                      std::size_t maxActions) {
    Signature signature;
    for (const auto& action : actions) {
        if (signature.size() == maxActions) break;
        signature.emplace_back(action.title(), action.has_remote_input());
    }
    return signature;
}

Signature signatureOf(const CategorySpec& category) {
    Signature signature;
    for (const auto& action : category.actions)
        signature.emplace_back(action.title, action.replyLabel.has_value());
    return signature;
}

bool wellFormedID(const std::string& id) {
    if (id.size() != 18 || !id.starts_with("c:")) return false;
    for (std::size_t i = 2; i < id.size(); ++i)
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Ill-formed UTF-8 in a string field is refused with a log line each; only the lines are unwanted.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    NotificationLimits limits;
    limits.maxActions = data[0] % 8;
    CategoryRegistry registry(limits.maxActions);
    // Every id handed out, with the signature of the first list it was given for.
    std::map<std::string, Signature> given;
    std::set<std::string> evicted;
    std::size_t at = 1;
    while (at < size) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const ByteView bytes(data + at + 1, length);
        at += 1 + length;
        auto decoded = decodeMessage<VLNotificationPayload>(bytes);
        if (!decoded) continue;
        PayloadCut cut;
        const auto payload = boundedCopy(*decoded, limits, cut);
        if (cut.refused || payload.actions().empty()) continue;

        const auto signature = signatureOf(payload.actions(), limits.maxActions);
        const auto [id, changed] = registry.category(payload.actions());
        require(wellFormedID(id));
        const auto [known, first] = given.try_emplace(id, signature);
        // One id, one list of titles and reply flags: buttons shown are the buttons the phone sent.
        require(known->second == signature);
        const auto* found = registry.find(id);
        require(found != nullptr && found->id == id);
        require(signatureOf(*found) == signature);
        if (!changed) require(!first);
        for (auto& gone : registry.takeEvicted()) {
            require(registry.find(gone) == nullptr && gone != id);
            evicted.insert(std::move(gone));
        }
        evicted.erase(id);
        // Registered again: the same id, nothing new, nothing evicted.
        require(registry.category(payload.actions()) == std::make_pair(id, false));
        require(registry.takeEvicted().empty());

        const auto all = registry.all();
        require(all.size() <= CategoryRegistry::capacity);
        require(!all.empty() && all.back().id == id);
        std::set<std::string> ids;
        for (const auto& listed : all) {
            require(ids.insert(listed.id).second && !evicted.contains(listed.id));
            require(listed.actions.size() <= limits.maxActions);
        }
    }
    return 0;
}
