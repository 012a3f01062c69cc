#pragma once

// What the line shell asks of the desktop client. The desktop client satisfies it through a thin
// adapter; tests give the shell a fake. Every call comes from the shell's actor or its watcher tasks.

#include "FeatureClipboard/ClipSendOutcome.h"
#include "VelmoraCore/Async.h"
#include "VelmoraCore/AsyncStream.h"
#include "VelmoraDesktop/PhoneText.h"
#include "VelmoraSession/ConnectionStatus.h"
#include "VelmoraSession/HostPort.h"
#include "VelmoraSession/MacPairing.h"
#include "VelmoraSession/PairedPhone.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

class ShellClient {
public:
    virtual ~ShellClient() = default;

    /// Pairs by code with the phone at `address`. `confirm` is asked with the six-digit code both
    /// screens show and answers yes or no. Returns the stored phone; throws the dial's transport error,
    /// a MacPairingError or the client's own error. Cancelling the caller abandons the pairing.
    virtual Awaitable<PairedPhone> pairWithCode(HostPort address, MacPairing::ConfirmCode confirm) = 0;

    /// Every paired phone, in the registry's order.
    virtual Awaitable<std::vector<PairedPhone>> pairedPhones() = 0;

    /// Starts connecting to the paired phone `deviceID`; returns once the connection is under way.
    /// Throws when there is no such phone (or it cannot be started).
    virtual Awaitable<void> connect(std::string deviceID) = 0;

    /// Ends the session and whatever runs over it; never throws but for the caller's cancellation.
    virtual Awaitable<void> disconnect() = 0;

    /// The connection status the client holds now. Callable from any thread.
    virtual ConnectionStatus connectionStatus() const = 0;

    /// A stream of the connection status: the current one first, then every later one.
    virtual AsyncStream<ConnectionStatus> connectionStatuses() = 0;

    /// A stream of every text the phone's clipboard delivers from now on.
    virtual AsyncStream<PhoneText> phoneClips() = 0;

    /// The text of the in-memory clipboard (its first plain-text representation, ill-formed UTF-8
    /// replaced); nothing when it holds no plain text.
    virtual Awaitable<std::optional<std::string>> clipboardText() = 0;

    /// Replaces the in-memory clipboard with `text` and, when a session has a clipboard feature, queues
    /// it for the phone; returns without waiting for the phone. True when it was handed to the
    /// clipboard feature, false when there was none (the text is kept, nothing was sent).
    virtual Awaitable<bool> setClipboardText(std::string text) = 0;

    /// A stream of the pushes of texts set here that did not reach the phone, from now on.
    virtual AsyncStream<ClipSendOutcome> clipSendFailures() { return OpenStream::make<ClipSendOutcome>(); }
};

} // namespace velmora
