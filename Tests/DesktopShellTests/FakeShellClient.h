#pragma once

// A scripted stand-in for the desktop client behind the line shell: paired phones, an in-memory
// clipboard, the connection-status broadcaster and the phone's clip stream, and a pairing that asks
// for the code (or fails) as the test says. It records every call.

#include "VelmoraCore/Actor.h"
#include "VelmoraCore/Broadcaster.h"
#include "VelmoraCore/Promise.h"
#include "VelmoraDesktop/ShellClient.h"

#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

class FakeShellClient final : public ShellClient, public Actor {
public:
    explicit FakeShellClient(const Executor& executor) : Actor(executor) {}

    // What the test sets up.
    std::vector<PairedPhone> phones;
    std::optional<std::string> clipboard;
    bool hasClipboardFeature = false;
    /// Thrown by the next pairing before any code is shown, when set.
    std::exception_ptr pairingFailure;
    /// The code the pairing shows.
    std::uint32_t code = 42;
    /// The phone a confirmed pairing adds.
    std::string pairedID = "0123456789abcdef0123456789abcdef";
    std::string pairedName = "Pixel 8";
    /// A pairing started while this is set waits before its code until `releaseHeld` (or until it is
    /// cancelled).
    bool pairingHangs = false;
    /// Thrown by pairedPhones, when set.
    std::exception_ptr phonesFailure;

    // What the shell did.
    std::vector<HostPort> pairedAt;
    std::vector<bool> answers;
    std::vector<std::string> connects;
    std::vector<std::string> clipboardSets;
    int disconnects = 0;
    int pairingsEnded = 0;

    Broadcaster<ConnectionStatus> status{ConnectionStatus{}};
    /// Pushes that failed, as the client reports them.
    Events<ClipSendOutcome> sendFailures;

    void publishClip(PhoneText clip) {
        std::lock_guard lock(mutex_);
        for (const auto& continuation : clips_)
            continuation.yield(clip);
    }

    /// Lets every pairing held before its code go on.
    void releaseHeld() {
        for (const auto& held : std::exchange(held_, {}))
            held.resolve();
    }

    std::size_t clipStreams() {
        std::lock_guard lock(mutex_);
        return clips_.size();
    }

    // Runs on the caller's executor (the shell's actor): a PairedPhone has no empty value to hand
    // across strands, and the shell is the only caller.
    Awaitable<PairedPhone> pairWithCode(HostPort address, MacPairing::ConfirmCode confirm) override {
        struct Ended {
            int& count;
            ~Ended() { ++count; }
        } ended{pairingsEnded};
        pairedAt.push_back(address);
        if (pairingFailure) std::rethrow_exception(pairingFailure);
        if (pairingHangs) {
            Promise<void> held;
            held_.push_back(held);
            co_await held.take();
        }
        const bool yes = co_await confirm(code);
        answers.push_back(yes);
        if (!yes) throw MacPairingError(MacPairingFailure::declinedOnMac);
        PairedPhone phone(pairedID, pairedName, "Pixel 8", Bytes(32, 7), address, 0);
        phones.push_back(phone);
        co_return phone;
    }

    Awaitable<std::vector<PairedPhone>> pairedPhones() override {
        return onActor([this]() -> Awaitable<std::vector<PairedPhone>> {
            if (phonesFailure) std::rethrow_exception(phonesFailure);
            co_return phones;
        });
    }

    Awaitable<void> connect(std::string deviceID) override {
        return onActor([this, deviceID = std::move(deviceID)]() -> Awaitable<void> {
            connects.push_back(deviceID);
            const bool known =
                std::ranges::any_of(phones, [&](const PairedPhone& p) { return p.deviceID == deviceID; });
            if (!known) throw std::runtime_error("not paired");
            status.publish(ConnectionStatus{ConnectionState::connecting(), false});
            co_return;
        });
    }

    Awaitable<void> disconnect() override {
        return onActor([this]() -> Awaitable<void> {
            ++disconnects;
            status.publish(ConnectionStatus{});
            co_return;
        });
    }

    ConnectionStatus connectionStatus() const override { return status.value(); }

    AsyncStream<ConnectionStatus> connectionStatuses() override { return status.stream(); }

    AsyncStream<PhoneText> phoneClips() override {
        auto [stream, continuation] = AsyncStream<PhoneText>::make();
        std::lock_guard lock(mutex_);
        clips_.push_back(continuation);
        return std::move(stream);
    }

    Awaitable<std::optional<std::string>> clipboardText() override {
        return onActor([this]() -> Awaitable<std::optional<std::string>> { co_return clipboard; });
    }

    Awaitable<bool> setClipboardText(std::string text) override {
        return onActor([this, text = std::move(text)]() -> Awaitable<bool> {
            clipboard = text;
            clipboardSets.push_back(text);
            co_return hasClipboardFeature;
        });
    }

    AsyncStream<ClipSendOutcome> clipSendFailures() override { return sendFailures.stream(); }

private:
    std::vector<Promise<void>> held_;
    std::mutex mutex_;
    std::vector<AsyncStream<PhoneText>::Continuation> clips_;
};

} // namespace velmora::test
