#pragma once

// The line shell's client over the desktop client: each call of the shell is one call of the
// desktop client, except that setting the clipboard also tells whether it could be sent.

#include "VelmoraDesktop/DesktopClient.h"
#include "VelmoraDesktop/ShellClient.h"

#include <memory>

namespace velmora {

class DesktopShellClient final : public ShellClient {
public:
    explicit DesktopShellClient(std::shared_ptr<DesktopClient> client);

    Awaitable<PairedPhone> pairWithCode(HostPort address, MacPairing::ConfirmCode confirm) override;
    Awaitable<std::vector<PairedPhone>> pairedPhones() override;
    Awaitable<void> connect(std::string deviceID) override;
    Awaitable<void> disconnect() override;
    ConnectionStatus connectionStatus() const override;
    AsyncStream<ConnectionStatus> connectionStatuses() override;
    AsyncStream<PhoneText> phoneClips() override;
    Awaitable<std::optional<std::string>> clipboardText() override;
    /// True when a connection (and with it the clipboard feature) existed as the text was set: the
    /// client builds its clipboard feature with the connection and sends through it at once.
    Awaitable<bool> setClipboardText(std::string text) override;
    AsyncStream<ClipSendOutcome> clipSendFailures() override;

private:
    std::shared_ptr<DesktopClient> client_;
};

} // namespace velmora
