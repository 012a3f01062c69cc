#pragma once

// The shell's client in this build of velmora, until the desktop client takes its place: the
// paired-phone registry, an in-memory clipboard and a connection status that stays idle. Pairing
// and connecting need the desktop client and fail with NoDesktopClient.

#include "VelmoraCore/Broadcaster.h"
#include "VelmoraDesktop/ShellClient.h"
#include "VelmoraSession/DeviceRegistry.h"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

/// Pairing or connecting was asked of a build that has no desktop client.
class NoDesktopClient : public std::exception {
public:
    const char* what() const noexcept override { return "NoDesktopClient"; }
};

class OfflineShellClient final : public ShellClient {
public:
    explicit OfflineShellClient(std::shared_ptr<DeviceRegistry> registry);
    ~OfflineShellClient() override;

    Awaitable<PairedPhone> pairWithCode(HostPort address, MacPairing::ConfirmCode confirm) override;
    Awaitable<std::vector<PairedPhone>> pairedPhones() override;
    Awaitable<void> connect(std::string deviceID) override;
    Awaitable<void> disconnect() override;
    ConnectionStatus connectionStatus() const override;
    AsyncStream<ConnectionStatus> connectionStatuses() override;
    AsyncStream<PhoneText> phoneClips() override;
    Awaitable<std::optional<std::string>> clipboardText() override;
    Awaitable<bool> setClipboardText(std::string text) override;

private:
    std::shared_ptr<DeviceRegistry> registry_;
    Broadcaster<ConnectionStatus> status_{ConnectionStatus{}};
    std::mutex mutex_; // guards the fields below
    std::optional<std::string> clipboard_;
    std::vector<AsyncStream<PhoneText>::Continuation> clipStreams_;
};

} // namespace velmora
