/*
 * Plays the phone's side of notifications and system status for tests, with answers the test can
 * set beforehand. Incoming envelopes reach handle(), which records them and spawns a task where a
 * reply is due; the reply carries the request's id in reply_to. What the test sets and what the
 * computer sent live behind state_, and decisions are made inside its closures while sending
 * happens after them. Posts, removals and snapshots also take a turn on notices_, so the list of
 * active notifications and the messages about it change in step.
 */
#include "Support/SimulatedPhoneNotifications.h"

#include "VelmoraProtocol/StatusMessages.h"

#include <algorithm>

namespace velmora::test {

// handle() calls shared_from_this(), which needs an object already owned by a shared_ptr, so
// instances should be created here.
std::shared_ptr<SimulatedPhoneNotifications> SimulatedPhoneNotifications::make(Executor executor,
                                                                               PhoneLookup phone) {
    return std::make_shared<SimulatedPhoneNotifications>(std::move(executor), std::move(phone));
}

// tasks_ is built from executor_ because the parameter has already been moved from; executor_ must
// therefore be declared first.
SimulatedPhoneNotifications::SimulatedPhoneNotifications(Executor executor, PhoneLookup phone)
    : executor_(std::move(executor)), phone_(std::move(phone)), tasks_(executor_) {}

SimulatedPhoneNotifications::~SimulatedPhoneNotifications() {
    tasks_.cancelAll();
}

void SimulatedPhoneNotifications::stop() {
    tasks_.cancelAll();
}

std::vector<VLEnvelope::BodyCase> SimulatedPhoneNotifications::bodyCases() const {
    return {VLEnvelope::kFeatureResync, VLEnvelope::kNotificationFilterUpdate, VLEnvelope::kAppIconRequest,
            VLEnvelope::kNotificationAction};
}

void SimulatedPhoneNotifications::handle(const VLEnvelope& envelope) {
    auto self = shared_from_this();
    switch (envelope.body_case()) {
    case VLEnvelope::kFeatureResync:
        // A resync that does not ask for the notification snapshot is ignored.
        if (envelope.feature_resync().want_notification_snapshot())
            tasks_.spawn([self]() { return self->sendSnapshot(); });
        break;
    case VLEnvelope::kNotificationFilterUpdate:
        // Filter updates are recorded at once and get no reply; active_ is not filtered by them.
        state_.change([&] { filters_.push_back(envelope.notification_filter_update()); });
        break;
    case VLEnvelope::kAppIconRequest:
    case VLEnvelope::kNotificationAction:
        // The envelope is captured by value because the task may run after handle() has returned
        // and the caller's reference is gone.
        tasks_.spawn([self, envelope]() { return self->answer(envelope); });
        break;
    default:
        break;
    }
}

Awaitable<void> SimulatedPhoneNotifications::send(VLEnvelope envelope) {
    // The phone is looked up at the moment of sending; when there is none, the message is dropped
    // without an error.
    if (auto phone = phone_()) co_await phone->send(std::move(envelope));
}

Awaitable<void> SimulatedPhoneNotifications::answer(VLEnvelope request) {
    VLEnvelope reply;
    reply.set_reply_to(request.id());
    bool answer = true;
    // The closure fills in the reply and the flag, and the send waits until it has finished, so
    // state_ is not held across a suspension.
    state_.change([&] {
        if (request.has_app_icon_request()) {
            const auto& ref = request.app_icon_request().app_icon_ref();
            iconRequests_.push_back(ref);
            auto found = icons_.find(ref);
            // Silence is tested first, so it wins even for an unknown icon. The request has been
            // recorded by then in each case.
            if (iconAnswer_ == IconAnswer::silence) {
                answer = false;
            } else if (iconAnswer_ == IconAnswer::error || found == icons_.end()) {
                reply.mutable_error()->set_code(v1::NOT_FOUND);
            } else {
                reply.mutable_app_icon()->set_app_icon_ref(ref);
                reply.mutable_app_icon()->set_png(found->second);
            }
        } else {
            const auto& action = request.notification_action();
            actions_.push_back(action);
            const auto key = action.key();
            // Worked out before the dismissal below removes the entry. Dismissing the same key
            // twice thus gives the configured status first and GONE the second time.
            const bool known = std::ranges::any_of(active_, [&](const auto& p) { return p.key() == key; });
            if (!actionResult_) {
                answer = false;
            } else {
                reply.mutable_notification_action_result()->set_status(
                    known ? *actionResult_ : VLNotificationActionResult::GONE);
            }
            // The dismissal takes effect whatever status is configured, even when no reply is
            // sent, and no removal message goes out for it.
            if (known && action.dismiss()) {
                std::erase_if(active_, [&](const auto& p) { return p.key() == key; });
            }
        }
    });
    if (answer) co_await send(std::move(reply));
}

Awaitable<void> SimulatedPhoneNotifications::post(VLNotificationPayload payload) {
    // The turn is taken before active_ changes and kept until the send is done. Otherwise a
    // snapshot built earlier could go out after this message and contradict it.
    auto turn = co_await notices_.acquire();
    state_.change([&] {
        // Posting an existing key replaces the entry and moves it to the end, so active_ holds one
        // entry per key posted here.
        std::erase_if(active_, [&](const auto& p) { return p.key() == payload.key(); });
        active_.push_back(payload);
    });
    VLEnvelope envelope;
    *envelope.mutable_notification_posted()->mutable_notification() = std::move(payload);
    co_await send(std::move(envelope));
}

Awaitable<void> SimulatedPhoneNotifications::remove(std::string key) {
    auto turn = co_await notices_.acquire();
    // An unknown key changes nothing in active_, yet the removal message is still sent.
    state_.change([&] { std::erase_if(active_, [&](const auto& p) { return p.key() == key; }); });
    VLEnvelope envelope;
    envelope.mutable_notification_removed()->set_key(std::move(key));
    co_await send(std::move(envelope));
}

Awaitable<void> SimulatedPhoneNotifications::sendSnapshot() {
    auto turn = co_await notices_.acquire();
    VLEnvelope envelope;
    state_.change([&] {
        for (const auto& payload : active_)
            *envelope.mutable_notification_snapshot()->add_active() = payload;
        // Counted before the send, so a snapshot counts even if no phone is there to carry it.
        ++snapshots_;
    });
    // Selects the snapshot body even when active_ is empty; without it the loop would leave an
    // envelope with no body at all.
    envelope.mutable_notification_snapshot();
    co_await send(std::move(envelope));
}

// Skips both notices_ and state_, so a test can send a message that disagrees with active_.
Awaitable<void> SimulatedPhoneNotifications::sendAsIs(VLEnvelope envelope) {
    co_await send(std::move(envelope));
}

void SimulatedPhoneNotifications::setActive(std::vector<VLNotificationPayload> active) {
    // Nothing is sent; the computer sees the new list in the next snapshot.
    state_.change([&] { active_ = std::move(active); });
}

void SimulatedPhoneNotifications::setIcon(std::string ref, std::string png) {
    state_.change([&] { icons_[std::move(ref)] = std::move(png); });
}

void SimulatedPhoneNotifications::setIconAnswer(IconAnswer answer) {
    state_.change([&] { iconAnswer_ = answer; });
}

void SimulatedPhoneNotifications::setActionResult(std::optional<VLNotificationActionResult::Status> status) {
    // An empty status makes answer() leave actions without a reply.
    state_.change([&] { actionResult_ = status; });
}

std::vector<VLNotificationPayload> SimulatedPhoneNotifications::active() const {
    // The closure returns a copy, so the caller can read it while tasks go on changing the list.
    return state_.locked([&] { return active_; });
}
std::vector<VLNotificationAction> SimulatedPhoneNotifications::actions() const {
    return state_.locked([&] { return actions_; });
}
std::vector<std::string> SimulatedPhoneNotifications::iconRequests() const {
    return state_.locked([&] { return iconRequests_; });
}
std::vector<VLNotificationFilterUpdate> SimulatedPhoneNotifications::filterUpdates() const {
    return state_.locked([&] { return filters_; });
}
std::size_t SimulatedPhoneNotifications::snapshotsSent() const {
    return state_.locked([&] { return snapshots_; });
}

std::shared_ptr<SimulatedPhoneStatus> SimulatedPhoneStatus::make(Executor executor, PhoneLookup phone) {
    return std::make_shared<SimulatedPhoneStatus>(std::move(executor), std::move(phone));
}

SimulatedPhoneStatus::SimulatedPhoneStatus(Executor executor, PhoneLookup phone)
    : executor_(std::move(executor)), phone_(std::move(phone)), tasks_(executor_) {}

SimulatedPhoneStatus::~SimulatedPhoneStatus() {
    tasks_.cancelAll();
}

void SimulatedPhoneStatus::stop() {
    tasks_.cancelAll();
}

std::vector<VLEnvelope::BodyCase> SimulatedPhoneStatus::bodyCases() const {
    return {VLEnvelope::kSystemStatusRequest};
}

void SimulatedPhoneStatus::handle(const VLEnvelope& envelope) {
    VLEnvelope reply;
    reply.set_reply_to(envelope.id());
    bool answer = true;
    // The answer is chosen when the request arrives, so a later setAnswer() does not alter a reply
    // already spawned. Requests are counted even when the answer is silence.
    state_.change([&] {
        ++requests_;
        switch (answer_) {
        case Answer::status:
            reply.mutable_system_status()->mutable_battery()->set_level_percent(battery_);
            reply.mutable_system_status()->set_uptime_ms(123456);
            break;
        case Answer::silence:
            answer = false;
            break;
        case Answer::error:
            reply.mutable_error()->set_code(v1::UNAVAILABLE);
            break;
        case Answer::otherBody:
            // A well-formed reply to the right request but with a body that is not a status.
            reply.mutable_pong();
            break;
        }
    });
    if (!answer) return;
    // Looked up here rather than inside the task, so the reply goes to the phone present when the
    // request was handled.
    auto phone = phone_();
    if (!phone) return;
    tasks_.spawn([phone, reply]() -> Awaitable<void> { co_await phone->send(reply); });
}

void SimulatedPhoneStatus::setBatteryPercent(std::uint32_t percent) {
    state_.change([&] { battery_ = percent; });
}
void SimulatedPhoneStatus::setAnswer(Answer answer) {
    state_.change([&] { answer_ = answer; });
}
std::size_t SimulatedPhoneStatus::requests() const {
    return state_.locked([&] { return requests_; });
}

} // namespace velmora::test
