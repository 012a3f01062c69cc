// The link-resumption road of the session manager: a session over a link manager's resumable
// streams, following its links, and the bulk-link preference. Taken only when the manager is built
// with link resumption on.

#include "VelmoraSession/SessionManager.h"

#include "VelmoraCore/Failure.h"
#include "VelmoraCore/Shielded.h"
#include "VelmoraSession/BulkLinkPolicy.h"
#include "VelmoraSession/LinkManager.h"
#include "VelmoraSession/SessionLinkDialer.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

namespace velmora {

using Kind = AttemptResult::Kind;
using namespace std::chrono_literals;

namespace {

using ReadTargets = std::function<std::vector<DialTarget>(SessionManager&, std::optional<DialTarget>)>;

// An asio coroutine does not start before it is awaited, so read runs on the strand given to runOn
// and not on the caller's.
Awaitable<std::vector<DialTarget>> readTargets(std::shared_ptr<SessionManager> manager,
                                               std::optional<DialTarget> head, ReadTargets read) {
    co_return read(*manager, std::move(head));
}

// The Wi-Fi targets of a session's link dialer, asked at every Wi-Fi dial (on the link manager's
// strand): until the control stream is open only the attempt's own target (none over USB); then the
// manager's whole list, read on its strand, with that target first (none once the manager is gone).
Awaitable<std::vector<DialTarget>> sessionWifiTargets(std::weak_ptr<SessionManager> weak,
                                                      std::shared_ptr<std::atomic<bool>> opened,
                                                      std::optional<DialTarget> head, ReadTargets read) {
    if (!opened->load()) co_return head ? std::vector<DialTarget>{*head} : std::vector<DialTarget>{};
    auto self = weak.lock();
    if (!self) co_return std::vector<DialTarget>{};
    auto work = readTargets(self, std::move(head), std::move(read));
    co_return co_await runOn(self->strand(), std::move(work));
}

} // namespace

bool SessionManager::usbUsable() const {
    const auto pin = phone_.pinned();
    return linkResume_ && (!usbPreferred_ || usbPreferred_()) && usb_ && pin && usb_->isUsable(*pin);
}

// Builds a link manager for this one attempt, opens the control stream over the target's own kind
// of link and hands both to exchangeHello. A phone reported as legacy is tried again through
// connectDirect once the links are closed. A hello that does not end connected closes them too.
Awaitable<AttemptResult> SessionManager::connectOverLinks(DialTarget target, Route route) {
    const auto pin = phone_.pinned();
    const bool cancelledEarly = isCancelled(co_await asio::this_coro::cancellation_state);
    if (!pin || cancelledEarly) co_return AttemptResult::failed();
    const bool overUsb = target.isUsb();

    // Until the control stream is open only the attempt's own target is dialled over Wi-Fi; then
    // every target the manager knows for the phone, the attempt's first.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    std::optional<DialTarget> own;
    if (!overUsb) own = target;
    ReadTargets read = [](SessionManager& manager, std::optional<DialTarget> head) {
        return manager.wifiTargets(head);
    };
    auto provider = [weak = weak_from_this(), opened, own, read]() {
        return sessionWifiTargets(weak, opened, own, read);
    };
    SessionLinkDialer::Parts parts{.dialer = dialer_,
                                   .pinned = *pin,
                                   .usb = usb_,
                                   .wifiTargets = std::move(provider),
                                   .sleeper = sleeper_,
                                   .stagger = 250ms,
                                   .executor = executor_,
                                   .log = log_.child("links")};
    auto links = LinkManager::create(executor_, std::make_shared<SessionLinkDialer>(std::move(parts)),
                                     deviceClock_, sleeper_, random_, LinkPolicy(), log_);

    std::shared_ptr<ResumableStream> control;
    // Noted in the handler and acted on after it, as co_await is not allowed inside a catch block.
    bool legacy = false;
    try {
        // Set before the stream is opened: with just one kind of link available, the control
        // stream can only open over the route being tried.
        co_await links->setUSBPreferred(!usbPreferred_ || usbPreferred_());
        co_await links->setAvailable(v1::USB, overUsb);
        co_await links->setAvailable(v1::WIFI, !overUsb);
        co_await applyBulkPolicy(links);
        control = co_await links->openStream(true);
    } catch (const LinkError& error) {
        legacy = error.kind() == LinkError::Kind::legacyPhone;
        if (!legacy) log_.info("session.link_failed", LogField::id("kind", static_cast<int>(error.kind())));
    } catch (...) {
        if (!isCancellation(std::current_exception())) absorbFailure(log_, "session.link_failed");
    }
    const bool cancelled = isCancelled(co_await asio::this_coro::cancellation_state);
    if (!control) {
        // Shielded, since a cancelled attempt still has to close its links; the direct attempt
        // below starts after this close has ended.
        co_await shielded(links->close());
        if (legacy && !cancelled) co_return co_await connectDirect(std::move(target), route);
        if (cancelled) co_return AttemptResult::failed();
        // Makes the last address doubtful, which lets multicastHint raise its hint. A cancelled
        // attempt has already returned and does not count against the address.
        if (route == Route::lastKnownAddress) lastAddressFailed_ = true;
        co_return AttemptResult::of(Kind::failedOpeningLink);
    }

    // Has to come before Wi-Fi is made available: a dial that read false here would get the
    // attempt's target alone, and over USB no target at all.
    opened->store(true);
    try {
        co_await links->setAvailable(v1::WIFI, true);
        if (usb_) co_await links->setAvailable(v1::USB, usb_->isUsable(*pin));
    } catch (...) {
        // The control stream is already open, so a failure to add the other link is logged and the
        // hello goes ahead.
        if (!isCancellation(std::current_exception())) absorbFailure(log_, "session.link_failed");
    }

    const bool cancelledLate = isCancelled(co_await asio::this_coro::cancellation_state);
    // Several attempts may get this far, and the first to claim the hello wins. No co_await lies
    // between this check and the claim, so another attempt on the same strand cannot slip in.
    if (helloClaimed_ || cancelledLate) {
        control->close();
        co_await shielded(links->close());
        co_return AttemptResult::failed();
    }
    helloClaimed_ = true;
    auto result = co_await exchangeHello(control, std::move(target), route, links);
    // Gives the claim back so that another attempt can try; a connected result keeps the claim and
    // leaves the links open for the session.
    if (result.kind != Kind::connected) {
        helloClaimed_ = false;
        co_await shielded(links->close());
    }
    co_return result;
}

Awaitable<void> SessionManager::applyBulkPolicy(std::shared_ptr<LinkManager> links) {
    const auto pin = phone_.pinned();
    std::optional<UsbLinkSpeed> speed;
    if (usb_ && pin) speed = usb_->linkSpeed(*pin);
    std::optional<double> rate;
    if (speed && wifiRate_) rate = wifiRate_->txMbps();
    const bool wifi = BulkLinkPolicy::prefersWifi(speed, rate);
    // The bound 9.0e18 lies below the largest int64, about 9.22e18, beyond which the conversion is
    // undefined. A rate of 866.7 is logged as 866; the policy was given the unrounded value.
    std::int64_t wifiMbps = 0;
    // A rate that is no number or beyond the range is logged as 0.
    if (rate && std::isfinite(*rate) && *rate > 0 && *rate < 9.0e18)
        wifiMbps = static_cast<std::int64_t>(*rate);
    log_.info("link.bulk_policy", LogField::flag("wifi", wifi),
              LogField::count("usbMbps", speed ? static_cast<int>(*speed) : 0),
              LogField::count("wifiMbps", wifiMbps));
    co_await links->setBulkPrefersWifi(wifi);
}

void SessionManager::followLinks(const std::shared_ptr<PhoneSession>& session, const PhoneInfo& info) {
    auto links = session->links();
    if (!links) return;
    std::weak_ptr<SessionManager> weak = weak_from_this();
    // The control stream's active link goes into the status while it shows this session connected.
    auto updates = std::make_shared<AsyncStream<std::optional<VLLinkKind>>>(links->activeLinkUpdates());
    sessionTasks_.push_back(Task::spawnOn(strand(), [weak, updates, info]() -> Awaitable<void> {
        // An empty outer optional means the stream has ended; an empty inner one means no link is
        // active and is passed over.
        while (auto link = co_await updates->next()) {
            if (!*link) continue;
            auto self = weak.lock();
            if (!self) continue;
            if (!self->status_.value().state.is<ConnectionState::Connected>()) continue;
            auto now = info;
            now.link = *link;
            self->status_.publish(ConnectionStatus{ConnectionState::connected(std::move(now)), false});
        }
    }));
    const auto pin = phone_.pinned();
    if (usb_ && pin) {
        auto usable = std::make_shared<AsyncStream<bool>>(usb_->usableUpdates(*pin));
        sessionTasks_.push_back(Task::spawnOn(strand(), [weak, usable, links]() -> Awaitable<void> {
            while (auto up = co_await usable->next()) {
                // Needs the links alone, so it goes ahead even when the manager is gone. The
                // policy is applied again because the speed may differ after a replug.
                co_await links->setAvailable(v1::USB, *up);
                if (auto self = weak.lock()) co_await self->applyBulkPolicy(links);
            }
        }));
    }
    auto changes = std::make_shared<AsyncStream<NetworkChange>>(network_->changes());
    sessionTasks_.push_back(Task::spawnOn(strand(), [weak, changes, links]() -> Awaitable<void> {
        while (auto change = co_await changes->next()) {
            // The content of the change is not looked at: any change is a reason to try Wi-Fi
            // again and to compare the rates anew.
            co_await links->setAvailable(v1::WIFI, true);
            if (auto self = weak.lock()) co_await self->applyBulkPolicy(links);
        }
    }));
}

Awaitable<void> SessionManager::usbPreferenceChanged() {
    auto self = shared_from_this();
    return onActor([self]() -> Awaitable<void> {
        // The local copy keeps the session alive across the co_await. Later attempts read the
        // preference themselves in connectOverLinks.
        auto session = self->sessions_.value();
        if (!session || !session->links()) co_return;
        co_await session->links()->setUSBPreferred(!self->usbPreferred_ || self->usbPreferred_());
    });
}

} // namespace velmora
