#include "VelmoraCLI/DesktopShellClient.h"

namespace velmora {

DesktopShellClient::DesktopShellClient(std::shared_ptr<DesktopClient> client) : client_(std::move(client)) {}

Awaitable<PairedPhone> DesktopShellClient::pairWithCode(HostPort address, MacPairing::ConfirmCode confirm) {
    return client_->pairWithCode(std::move(address), std::move(confirm));
}

Awaitable<std::vector<PairedPhone>> DesktopShellClient::pairedPhones() {
    // The registry answers from memory; its file is read once, when the client is made.
    co_return client_->pairedPhones();
}

Awaitable<void> DesktopShellClient::connect(std::string deviceID) {
    return client_->connect(std::move(deviceID));
}

Awaitable<void> DesktopShellClient::disconnect() {
    return client_->disconnect();
}

ConnectionStatus DesktopShellClient::connectionStatus() const {
    return client_->status();
}

AsyncStream<ConnectionStatus> DesktopShellClient::connectionStatuses() {
    return client_->statusUpdates();
}

AsyncStream<PhoneText> DesktopShellClient::phoneClips() {
    return client_->phoneClipboardUpdates();
}

Awaitable<std::optional<std::string>> DesktopShellClient::clipboardText() {
    co_return client_->clipboardText();
}

Awaitable<bool> DesktopShellClient::setClipboardText(std::string text) {
    // The shell handles one line at a time, so no connect or disconnect of its own runs between the
    // two calls.
    const bool connected = co_await client_->isConnecting();
    co_await client_->setClipboard(std::move(text));
    co_return connected;
}

AsyncStream<ClipSendOutcome> DesktopShellClient::clipSendFailures() {
    return client_->clipboardSendFailures();
}

} // namespace velmora
