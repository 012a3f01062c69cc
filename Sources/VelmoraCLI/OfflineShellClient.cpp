/*
 * Serves the shell from the phone registry and a clipboard kept in memory, with no connection
 * behind it. The mutex covers the clipboard and the clip streams, while the status has its own
 * broadcaster.
 */
#include "VelmoraCLI/OfflineShellClient.h"

namespace velmora {

OfflineShellClient::OfflineShellClient(std::shared_ptr<DeviceRegistry> registry)
    : registry_(std::move(registry)) {}

OfflineShellClient::~OfflineShellClient() {
    // Ends the streams handed out by phoneClips(). The mutex is not taken, so no other call may
    // still be running.
    for (const auto& continuation : clipStreams_)
        continuation.finish();
}

Awaitable<PairedPhone> OfflineShellClient::pairWithCode(HostPort, MacPairing::ConfirmCode) {
    throw NoDesktopClient();
    // Never reached, but a co_return makes this function a coroutine, so the exception comes out
    // through the awaitable.
    co_return PairedPhone({}, {}, {}, {}, std::nullopt, 0);
}

Awaitable<std::vector<PairedPhone>> OfflineShellClient::pairedPhones() {
    co_return registry_->all();
}

Awaitable<void> OfflineShellClient::connect(std::string) {
    throw NoDesktopClient();
    co_return;
}

Awaitable<void> OfflineShellClient::disconnect() {
    co_return;
}

ConnectionStatus OfflineShellClient::connectionStatus() const {
    return status_.value();
}

AsyncStream<ConnectionStatus> OfflineShellClient::connectionStatuses() {
    return status_.stream();
}

AsyncStream<PhoneText> OfflineShellClient::phoneClips() {
    // No phone, no clips: the stream ends only when the client goes.
    auto [stream, continuation] = AsyncStream<PhoneText>::make();
    std::lock_guard lock(mutex_);
    // Kept so that the destructor can finish the stream.
    clipStreams_.push_back(continuation);
    return std::move(stream);
}

Awaitable<std::optional<std::string>> OfflineShellClient::clipboardText() {
    std::lock_guard lock(mutex_);
    co_return clipboard_;
}

Awaitable<bool> OfflineShellClient::setClipboardText(std::string text) {
    {
        std::lock_guard lock(mutex_);
        clipboard_ = std::move(text);
    }
    co_return false; // there is no session to send it over
}

} // namespace velmora
