#pragma once

// How much of the phone's notifications the desktop keeps and works on. A paired phone decides what it
// sends, so every count and length that reaches the mirror, the history or the desktop surface is cut
// here first. The defaults sit above what an honest phone sends (Android itself cuts notification
// texts at 5 KiB and shows a handful of actions); tests inject small ones.

#include "VelmoraProtocol/NotificationMessages.h"

#include <cstddef>
#include <string>

namespace velmora {

struct NotificationLimits {
    /// Notifications the mirror keeps track of (and the desktop shows) at once; beyond either
    /// bound the oldest are withdrawn first.
    std::size_t maxLive = 1024;
    /// What those live notifications may hold: their keys and the fixed cost of an entry.
    std::size_t maxLiveBytes = 2 * 1024 * 1024;
    /// A notification with a longer key is refused.
    std::size_t maxKeyBytes = 1024;
    /// Title, text, big text, conversation title and each message's text are cut to this.
    std::size_t maxTextBytes = 5 * 1024;
    /// Package, app label, shortcut id, action titles and reply labels are cut to this.
    std::size_t maxLabelBytes = 256;
    /// The newest messages of a conversation kept.
    std::size_t maxMessages = 8;
    /// The first actions of a notification kept.
    std::size_t maxActions = 16;
    /// The entries of a snapshot worked on: those with the newest post times.
    std::size_t maxSnapshotEntries = 1024;
};

/// What `boundedCopy` did to a payload.
struct PayloadCut {
    /// Its key is too long: the payload must not be used.
    bool refused = false;
    /// Something was cut (texts, messages or actions).
    bool cut = false;
};

/// The text cut to at most `maxBytes`, at a UTF-8 character boundary.
std::string cutText(std::string_view text, std::size_t maxBytes);

/// The payload with its texts, messages and actions cut to the limits, made without copying what is
/// dropped (the actions past the first ones, older messages, the rest of long texts, fields the
/// desktop never reads, fields it does not know).
VLNotificationPayload boundedCopy(const VLNotificationPayload& payload, const NotificationLimits& limits,
                                  PayloadCut& cut);

} // namespace velmora
