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
    /// Texts and pictures copied on the phone from now on (no replay).
    AsyncStream<PhoneText> phoneTexts() { return phoneClips_->stream(); }
    AsyncStream<ClipImage> phoneImages() { return phoneImages_->stream(); }

    Awaitable<void> prepare(std::string deviceID) override;
    std::shared_ptr<PhoneFeature> attach(ConnectionContext& context) override;
    void detach() override;
    Awaitable<void> featuresClosed() override;

    /// A forgotten phone's clipboard state goes with it.
    void forget(const std::string& deviceID);
    /// The stamp of the phone clip written last ("clipboard-<phone>.json").
    std::vector<std::string> phoneSettingsKeys(std::string_view deviceID) const override;
    /// Puts text on the pasteboard and sends it now; a concealed text (a password) is kept from the
    /// phone.
    Awaitable<void> setText(std::string text, bool concealed);
    /// Puts a PNG or JPEG picture on the pasteboard and sends it now; false for another type.
    Awaitable<bool> setImage(ClipImage image);
    /// Applies new settings to the running feature.
    Awaitable<void> update(ClipSettings settings);

private:
    /// The feature's write-back: what the phone copied.
    Awaitable<void> fromPhone(ClipContent content, bool sensitive);

    struct Carry {
        std::string deviceID;
        std::shared_ptr<const ClipboardMacFeature::Continuity> state;
    };

    const std::shared_ptr<MemoryPasteboard> pasteboard_ = std::make_shared<MemoryPasteboard>();
    const std::shared_ptr<Events<PhoneText>> phoneClips_ = std::make_shared<Events<PhoneText>>();
    const std::shared_ptr<Events<ClipImage>> phoneImages_ = std::make_shared<Events<ClipImage>>();

    ClipSettings settings_;
    // What `prepare` read: the phone clip an earlier run wrote last.
    std::optional<AppliedPhoneClip> applied_;
    std::string deviceID_;
    // The feature of the connection being taken down, until it has closed.
    std::shared_ptr<ClipboardMacFeature> closing_;
    std::optional<Carry> carry_;
};

} // namespace velmora
