#pragma once

// How the desktop client opens its one notification history: "notifications.sqlite" in its data
// directory, with the 32-byte key it keeps in the secure store under "history.key".

#include "FeatureNotifications/NotificationHistory.h"

#include "VelmoraCore/RandomSource.h"
#include "VelmoraCore/RedactingLogger.h"
#include "VelmoraSession/SecureStore.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace velmora {

inline constexpr std::string_view historyKeyEntry = "history.key";

/// Opens the history with the stored key, first making and storing 32 random bytes when the entry
/// is definitely absent. Gives nothing, after one log line with the reason, when the store cannot be
/// read (the key is never replaced then: the rows sealed under it would be lost), when the stored key
/// is not 32 bytes, when a new key cannot be stored, or when the file cannot be opened; the client
/// then runs without a history. Blocks on the keyring and the disk: callers on a strand run it on the
/// BlockingPool.
std::shared_ptr<NotificationHistory> openNotificationHistory(const std::filesystem::path& dataDirectory,
                                                             SecureStore& store, RandomSource& random,
                                                             const RedactingLogger& log);

} // namespace velmora
