/*
 * Keeps the desktop pasteboard and the phone's clipboard in step. What is set here goes onto the
 * pasteboard, and a single sending task has the attached feature push it. What the phone copies
 * comes back through `fromPhone`, which sets the pasteboard and then publishes to the host's
 * streams. `prepare` must load the settings and the last phone clip before `attach` builds the
 * feature from them. On the way down `detach` parks the feature so that `featuresClosed` can take
 * its state for the next `attach`.
 */
#include "VelmoraDesktop/ClipboardWiring.h"

namespace velmora {

// The weights count only the text or the encoded picture. With pictures of 12 MiB the 48 MiB bound
// is reached at four, long before the count of eight.
ClipboardWiring::ClipboardWiring(std::shared_ptr<const WiringServices> services)
    : WiringOf(std::move(services), "clip"),
      phoneClips_(std::make_shared<Events<PhoneText>>(
          StreamBounds<PhoneText>{.maxValues = textBacklog,
                                  .maxBytes = textBacklogBytes,
                                  .weigh = [](const PhoneText& clip) { return clip.text.size(); }},
          log_.child("texts"))),
      phoneImages_(std::make_shared<Events<ClipImage>>(
          StreamBounds<ClipImage>{.maxValues = imageBacklog,
                                  .maxBytes = imageBacklogBytes,
                                  .weigh = [](const ClipImage& image) { return image.bytes.size(); }},
          log_.child("images"))) {}

Awaitable<void> ClipboardWiring::prepare(std::string deviceID) {
    settings_ = co_await services().loadSetting("clipboard.json", ClipSettings{});
    // Without a document (or with one refused) no phone clip counts as written before.
    // Named, not temporaries of the co_await: GCC 12 destroys a braced temporary holding a string twice
    // there.
    auto key = perPhoneKey("clipboard-", deviceID);
    AppliedPhoneClip none;
    auto stored = co_await services().loadSetting(std::move(key), std::move(none));
    // Cleared first, so that the stamp of a phone prepared earlier cannot reach `attach`. An empty
    // `originDeviceID` then marks the default `none`, which leaves `applied_` empty.
    applied_.reset();
    if (!stored.originDeviceID.empty()) applied_ = std::move(stored);
}

std::vector<std::string> ClipboardWiring::phoneSettingsKeys(std::string_view deviceID) const {
    return {perPhoneKey("clipboard-", deviceID)};
}

std::shared_ptr<PhoneFeature> ClipboardWiring::attach(ConnectionContext& context) {
    deviceID_ = context.deviceID;
    std::shared_ptr<const ClipboardMacFeature::Continuity> continuing;
    // State carries over to the same phone only. After phone A, a connection to phone B starts
    // with a null `continuing`.
    if (carry_ && carry_->deviceID == deviceID_) continuing = carry_->state;
    auto weak = weakly(this);
    return attached(ClipboardMacFeature::create(
        env().executor, {.deviceID = services().identity->fingerprint().deviceID(),
                         .pasteboard = pasteboard_,
                         .write = [weak](ClipContent content, bool sensitive) -> Awaitable<void> {
                             // The callbacks hold the wiring weakly because the wiring holds the
                             // feature; strong references both ways would keep both alive. Once
                             // the wiring is gone, a clip from the phone is dropped.
                             if (auto self = weak.lock())
                                 co_await self->fromPhone(std::move(content), sensitive);
                         },
                         .idleSeconds = [] { return 0.0; },
                         .clock = env().sleeper.get(),
                         .random = env().random,
                         .settings = settings_,
                         .log = log_,
                         .continuing = std::move(continuing),
                         .applied = applied_,
                         .remember = [weak, key = perPhoneKey("clipboard-", deviceID_)](
                                         AppliedPhoneClip clip) -> Awaitable<void> {
                             auto self = weak.lock();
                             if (!self) co_return;
                             // Read into a name, not awaited inside the condition (GCC 12).
                             const bool kept = co_await self->services().storeSetting(key, std::move(clip));
                             // The clip stays on the pasteboard even so; only its stamp is missing
                             // when a later `prepare` reads the document.
                             if (!kept) self->log_.warn("clip.applied_not_kept");
                         }}));
}

void ClipboardWiring::detach() {
    // Clearing `feature_` at once keeps `queueSend` and `update` off the ending connection, while
    // `closing_` holds the feature until its state has been read.
    closing_ = std::exchange(feature_, nullptr);
}

Awaitable<void> ClipboardWiring::featuresClosed() {
    auto closed = std::exchange(closing_, nullptr);
    if (!closed) co_return;
    auto continuity = co_await closed->continuity();
    // `deviceID_` still names the phone of the closed feature here, so this has to run before the
    // next `attach` overwrites it.
    carry_ = Carry{deviceID_, std::move(continuity)};
}

void ClipboardWiring::forget(const std::string& deviceID) {
    if (carry_ && carry_->deviceID == deviceID) carry_.reset();
}

Awaitable<void> ClipboardWiring::setText(std::string text, bool concealed) {
    pasteboard_->set(ClipContent{{Rep{ClipKind::plainText, Bytes(text.begin(), text.end())}}}, concealed);
    queueSend();
    co_return;
}

Awaitable<bool> ClipboardWiring::setImage(ClipImage image) {
    ClipKind kind;
    if (image.mime == "image/png") {
        kind = ClipKind::png;
    } else if (image.mime == "image/jpeg") {
        kind = ClipKind::jpeg;
    } else {
        // Refused before the pasteboard is touched, so the former content stays and nothing is
        // queued.
        co_return false;
    }
    pasteboard_->set(ClipContent{{Rep{kind, image.bytes}}});
    queueSend();
    co_return true;
}

void ClipboardWiring::queueSend() {
    // Without a connection the item just stays on the pasteboard.
    if (!feature_) return;
    if (sender_.valid() && !sender_.done()) {
        sendAgain_ = true;
        return;
    }
    // The task holds the wiring for the push it runs, and `close` ends it. It runs on the client's
    // strand, which it leaves free while the phone answers.
    sender_ = Task::spawnOn(services().strand, [self = weakly(this).lock()]() -> Awaitable<void> {
        do {
            // Cleared before the push, so that an item set while the push is suspended raises it
            // again. If A is being sent while B and C are set, one more round follows and sends C.
            self->sendAgain_ = false;
            // Read anew in each round, because `detach` may have taken the feature away during the
            // last push. The local copy keeps it alive across the await.
            auto clipboard = self->feature_;
            if (!clipboard) break;
            const auto outcome = co_await clipboard->sendNow();
            if (isFailure(outcome)) self->sendFailures_->publish(outcome);
        } while (self->sendAgain_);
    });
}

Awaitable<void> ClipboardWiring::close() {
    sender_.cancel();
    co_await sender_.join();
}

Awaitable<void> ClipboardWiring::update(ClipSettings settings) {
    if (auto clipboard = feature_) co_await clipboard->update(std::move(settings));
}

Awaitable<void> ClipboardWiring::fromPhone(ClipContent content, bool sensitive) {
    auto self = weakly(this).lock();
    return onStrand([self, content = std::move(content), sensitive]() -> Awaitable<void> {
        // A text the phone marked sensitive stays concealed here too: it is never sent back.
        self->pasteboard_->set(content, sensitive && content.text().has_value());
        // Text is looked for first, so a clip with both a text and a picture is announced as text
        // alone. One with neither still replaces the pasteboard but is not announced.
        if (auto text = self->pasteboard_->text()) {
            self->phoneClips_->publish(PhoneText{std::move(*text), sensitive});
        } else if (auto image = self->pasteboard_->image()) {
            self->phoneImages_->publish(*image);
        }
        co_return;
    });
}

} // namespace velmora
