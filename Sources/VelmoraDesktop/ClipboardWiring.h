#pragma once

#include "FeatureClipboard/ClipboardMacFeature.h"
#include "VelmoraDesktop/ClipboardValues.h"
#include "VelmoraDesktop/Events.h"
#include "VelmoraDesktop/FeatureWiring.h"
#include "VelmoraDesktop/MemoryPasteboard.h"
#include "VelmoraDesktop/PhoneText.h"

namespace velmora {

/// The clipboard the phone shares: the client's pasteboard, the copies the phone made, and the
/// feature's state carried from one connection to the next one to the same phone, so that a copy the
/// phone has not had yet reaches it once the next connection is up.
class ClipboardWiring final : public WiringOf<ClipboardMacFeature> {
public:
    explicit ClipboardWiring(std::shared_ptr<const WiringServices> services);

    const std::shared_ptr<MemoryPasteboard>& pasteboard() const { return pasteboard_; }
    /// Texts and pictures copied on the phone from now on (no replay). A stream whose reader falls
    /// behind by `textBacklog` values or `textBacklogBytes` (for pictures `imageBacklog`,
    /// `imageBacklogBytes`) drops its oldest ones and logs the run once.
    AsyncStream<PhoneText> phoneTexts() { return phoneClips_->stream(); }
    AsyncStream<ClipImage> phoneImages() { return phoneImages_->stream(); }
    /// Every push of a text or picture set here that did not reach the phone, from now on.
    AsyncStream<ClipSendOutcome> sendFailures() { return sendFailures_->stream(); }

    static constexpr std::size_t textBacklog = 64;
    static constexpr std::size_t textBacklogBytes = std::size_t{16} << 20;
    static constexpr std::size_t imageBacklog = 8;
    static constexpr std::size_t imageBacklogBytes = std::size_t{48} << 20;

    Awaitable<void> prepare(std::string deviceID) override;
    std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) override;
    void detach() override;
    Awaitable<void> featuresClosed() override;

    /// A forgotten phone's clipboard state goes with it.
    void forget(const std::string& deviceID);
    /// The stamp of the phone clip written last ("clipboard-<phone>.json").
    std::vector<std::string> phoneSettingsKeys(std::string_view deviceID) const override;
    /// Puts text on the pasteboard and queues it for the phone; a concealed text (a password) is kept
    /// from the phone. Returns without waiting for the phone: a push that fails is told on
    /// `sendFailures`.
    Awaitable<void> setText(std::string text, bool concealed);
    /// Puts a PNG or JPEG picture on the pasteboard and queues it as `setText` does; false for
    /// another type.
    Awaitable<bool> setImage(ClipImage image);
    /// Ends the sending task.
    Awaitable<void> close() override;
    /// Applies new settings to the running feature.
    Awaitable<void> update(ClipSettings settings);

private:
    /// The feature's write-back: what the phone copied.
    Awaitable<void> fromPhone(ClipContent content, bool sensitive);

    /// Has the feature send the pasteboard. One push runs at a time; whatever is set meanwhile is
    /// sent once that push has ended (only the newest item: the push reads the pasteboard).
    void queueSend();

    struct Carry {
        std::string deviceID;
        std::shared_ptr<const ClipboardMacFeature::Continuity> state;
    };

    const std::shared_ptr<MemoryPasteboard> pasteboard_ = std::make_shared<MemoryPasteboard>();
    const std::shared_ptr<Events<PhoneText>> phoneClips_;
    const std::shared_ptr<Events<ClipImage>> phoneImages_;
    const std::shared_ptr<Events<ClipSendOutcome>> sendFailures_ =
        std::make_shared<Events<ClipSendOutcome>>();
    Task sender_;
    bool sendAgain_ = false;

    ClipSettings settings_;
    // What `prepare` read: the phone clip an earlier run wrote last.
    std::optional<AppliedPhoneClip> applied_;
    std::string deviceID_;
    // The feature of the connection being taken down, until it has closed.
    std::shared_ptr<ClipboardMacFeature> closing_;
    std::optional<Carry> carry_;
};

} // namespace velmora
