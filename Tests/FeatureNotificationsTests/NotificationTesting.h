/*
 * Test helpers for the notification tests: a desktop surface kept in memory and a builder for
 * phone payloads. The feature under test writes through the overridden coroutines, which append to
 * an ordered text log and keep, per device, the set of identifiers on show. Tests read both
 * through getters that return copies, so a result stays stable while other threads go on posting.
 * One mutex covers all of the recorder's state.
 */
#pragma once

// A desktop notification surface that records every call, shows what was posted and not removed, and
// is safe to call from several threads.

#include "FeatureNotifications/NotificationPoster.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

class RecordingPoster final : public NotificationPoster {
public:
    Awaitable<void> post(MacNotificationRequest request) override {
        // The guard can span the whole coroutine because nothing is awaited under it. A suspension
        // here could resume on another thread, which must not unlock a std::mutex.
        std::lock_guard lock(mutex_);
        calls_.push_back("post " + request.identifier);
        // Posting the same identifier again, as an update does, leaves one entry on show while
        // posts_ grows by one.
        shown_[request.deviceID].insert(request.identifier);
        // Moved last, because the lines above still read the request.
        posts_.push_back(std::move(request));
        co_return;
    }
    Awaitable<void> remove(std::vector<std::string> identifiers) override {
        std::lock_guard lock(mutex_);
        std::string call = "remove";
        for (const auto& identifier : identifiers) {
            call += " " + identifier;
            // Identifiers come without a device, so each is erased from every device's set. One
            // that is not on show is ignored here but still logged: removing x and y logs "remove
            // x y".
            for (auto& [device, ids] : shown_)
                ids.erase(identifier);
        }
        calls_.push_back(call);
        co_return;
    }
    Awaitable<void> setCategories(std::vector<CategorySpec> categories) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("categories " + std::to_string(categories.size()));
        categories_.push_back(std::move(categories));
        co_return;
    }
    /// Recorded as "categories" and the number added (what `categoryCalls` lists), then "-" and each
    /// dropped id.
    Awaitable<void> changeCategories(std::vector<CategorySpec> added,
                                     std::vector<std::string> dropped) override {
        std::lock_guard lock(mutex_);
        std::string call = "categories " + std::to_string(added.size());
        for (const auto& id : dropped)
            call += " -" + id;
        calls_.push_back(call);
        // Only the added specs are kept; the dropped ids are found in the call log alone.
        categories_.push_back(std::move(added));
        co_return;
    }
    Awaitable<std::set<std::string>> deliveredIdentifiers(std::string deviceID) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("delivered " + deviceID);
        // A device not seen before gets an empty set here, which shown() reads the same way as no
        // entry.
        co_return shown_[deviceID];
    }

    /// Something the desktop shows that the mirror did not post (another phone's, another app's).
    void show(const std::string& deviceID, const std::string& identifier) {
        std::lock_guard lock(mutex_);
        shown_[deviceID].insert(identifier);
    }
    std::vector<MacNotificationRequest> posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::vector<CategorySpec>> categoryCalls() const {
        std::lock_guard lock(mutex_);
        return categories_;
    }
    std::set<std::string> shown(const std::string& deviceID) const {
        std::lock_guard lock(mutex_);
        auto found = shown_.find(deviceID);
        // Looks up with find because a const method cannot insert through operator[].
        return found == shown_.end() ? std::set<std::string>{} : found->second;
    }
    // Leaves shown_ and categories_ alone, so what is on the desktop stays there while the log
    // starts afresh.
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        posts_.clear();
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<MacNotificationRequest> posts_;
    std::vector<std::vector<CategorySpec>> categories_;
    std::map<std::string, std::set<std::string>> shown_;
};

// The default post time of 1 ms lies far in the past, so a test whose rows must survive a purge by
// age passes its own time.
inline VLNotificationPayload payload(std::string key, std::string title, std::string text,
                                     std::uint64_t postTime = 1, std::string package = "com.chat") {
    VLNotificationPayload p;
    p.set_key(std::move(key));
    p.set_title(std::move(title));
    p.set_text(std::move(text));
    p.set_post_time_ms(postTime);
    p.set_package(std::move(package));
    p.set_app_label("Chat");
    return p;
}

} // namespace velmora::test
