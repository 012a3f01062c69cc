#pragma once

// The phone's notification source: it posts and removes notifications, answers the computer's
// feature_resync (when it asks for one) with a snapshot of what is active, serves app icons, carries
// out the user's actions (a dismissal removes the notification) and answers each with a result, and
// records the filter updates it is sent.

#include "Support/SimulatedPhonePeer.h"

#include "VelmoraCore/AsyncLock.h"
#include "VelmoraProtocol/NotificationMessages.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class SimulatedPhoneNotifications final : public SimulatedPhonePeer,
                                          public std::enable_shared_from_this<SimulatedPhoneNotifications> {
public:
    using PhoneLookup = std::function<std::shared_ptr<SimulatedPhone>()>;

    /// How the phone answers an icon request.
    enum class IconAnswer { icon, silence, error };

    static std::shared_ptr<SimulatedPhoneNotifications> make(Executor executor, PhoneLookup phone);
    SimulatedPhoneNotifications(Executor executor, PhoneLookup phone);
    ~SimulatedPhoneNotifications() override;

    std::vector<VLEnvelope::BodyCase> bodyCases() const override;
    void handle(const VLEnvelope& envelope) override;

    /// Posts or updates a notification (a notice to the computer).
    Awaitable<void> post(VLNotificationPayload payload);
    /// Removes a notification (a notice to the computer).
    Awaitable<void> remove(std::string key);
    /// Sends the snapshot of what is active now.
    Awaitable<void> sendSnapshot();
    /// Sends an envelope as it is and remembers nothing of it: how a hostile phone floods the computer.
    Awaitable<void> sendAsIs(VLEnvelope envelope);

    /// What the phone already shows, without telling the computer (it learns from the next snapshot).
    void setActive(std::vector<VLNotificationPayload> active);
    void setIcon(std::string ref, std::string png);
    void setIconAnswer(IconAnswer answer);
    /// The status every action is answered with (default OK); nothing: no answer at all.
    void setActionResult(std::optional<VLNotificationActionResult::Status> status);
    void stop();

    // Observations, from any thread.
    std::vector<VLNotificationPayload> active() const;
    std::vector<VLNotificationAction> actions() const;
    std::vector<std::string> iconRequests() const;
    std::vector<VLNotificationFilterUpdate> filterUpdates() const;
    std::size_t snapshotsSent() const;
    PeerState& state() { return state_; }

private:
    Awaitable<void> answer(VLEnvelope request);
    Awaitable<void> send(VLEnvelope envelope);

    Executor executor_;
    PhoneLookup phone_;
    TaskGroup tasks_;
    PeerState state_;
    // Held from a notice's change of what is active until it is sent, so the computer reads the
    // notices and snapshots in the order the phone's state went through them, as on a real phone.
    AsyncLock notices_;
    // Guarded by state_.
    std::vector<VLNotificationPayload> active_;
    std::vector<VLNotificationAction> actions_;
    std::vector<std::string> iconRequests_;
    std::vector<VLNotificationFilterUpdate> filters_;
    std::map<std::string, std::string> icons_;
    IconAnswer iconAnswer_ = IconAnswer::icon;
    std::optional<VLNotificationActionResult::Status> actionResult_ = VLNotificationActionResult::OK;
    std::size_t snapshots_ = 0;
};

/// The phone's status service: answers system_status_request with the current reading, or with
/// silence, or with an error reply.
class SimulatedPhoneStatus final : public SimulatedPhonePeer,
                                   public std::enable_shared_from_this<SimulatedPhoneStatus> {
public:
    using PhoneLookup = std::function<std::shared_ptr<SimulatedPhone>()>;
    enum class Answer { status, silence, error, otherBody };

    static std::shared_ptr<SimulatedPhoneStatus> make(Executor executor, PhoneLookup phone);
    SimulatedPhoneStatus(Executor executor, PhoneLookup phone);
    ~SimulatedPhoneStatus() override;

    std::vector<VLEnvelope::BodyCase> bodyCases() const override;
    void handle(const VLEnvelope& envelope) override;

    void setBatteryPercent(std::uint32_t percent);
    void setAnswer(Answer answer);
    void stop();
    std::size_t requests() const;
    PeerState& state() { return state_; }

private:
    Executor executor_;
    PhoneLookup phone_;
    TaskGroup tasks_;
    PeerState state_;
    std::uint32_t battery_ = 80;
    Answer answer_ = Answer::status;
    std::size_t requests_ = 0;
};

} // namespace velmora::test
