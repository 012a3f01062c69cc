/*
 * Obtains the history key, creating it on first use, and opens the history file with it. Each
 * failure ends in one helper that logs a reason and returns null, so exceptions from the store and
 * the history constructor do not reach the caller. The local key is wiped on every return once it
 * is held.
 */
#include "FeatureNotifications/HistoryOpening.h"

#include "VelmoraCrypto/VLCrypto.h"

namespace velmora {

namespace {

enum class HistoryUnavailable { storeUnreadable, keyUnusable, keyNotStored, fileUnusable };
std::string_view rawValue(HistoryUnavailable reason) {
    switch (reason) {
    case HistoryUnavailable::storeUnreadable:
        return "store_unreadable";
    case HistoryUnavailable::keyUnusable:
        return "key_unusable";
    case HistoryUnavailable::keyNotStored:
        return "key_not_stored";
    case HistoryUnavailable::fileUnusable:
        return "file_unusable";
    }
    return "file_unusable";
}

} // namespace

std::shared_ptr<NotificationHistory> openNotificationHistory(const std::filesystem::path& dataDirectory,
                                                             SecureStore& store, RandomSource& random,
                                                             const RedactingLogger& log) {
    auto unavailable = [&](HistoryUnavailable reason) {
        log.warn("notif.history_unavailable", LogField::state("reason", reason));
        return nullptr;
    };
    std::optional<Bytes> key;
    try {
        key = store.existing(historyKeyEntry);
    } catch (const std::exception&) {
        return unavailable(HistoryUnavailable::storeUnreadable);
    }
    if (!key) {
        key = random.bytes(32);
        try {
            // Stored before the file is opened: rows sealed under an unsaved key would be
            // unreadable on the next run.
            store.set(*key, historyKeyEntry);
        } catch (const std::exception&) {
            VLCrypto::wipe(*key);
            return unavailable(HistoryUnavailable::keyNotStored);
        }
    }
    // The history itself also accepts 16 or 24 bytes; this check is stricter.
    if (key->size() != 32) {
        VLCrypto::wipe(*key);
        return unavailable(HistoryUnavailable::keyUnusable);
    }
    std::shared_ptr<NotificationHistory> history;
    try {
        history = std::make_shared<NotificationHistory>(dataDirectory / NotificationHistory::fileName, *key);
    } catch (const std::exception&) {
        history = nullptr;
    }
    // Reached whether or not opening succeeded, so both outcomes clear the local copy.
    VLCrypto::wipe(*key);
    if (!history) return unavailable(HistoryUnavailable::fileUnusable);
    return history;
}

} // namespace velmora
