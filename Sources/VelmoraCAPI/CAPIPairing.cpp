// Pairing, the phone list and the connection.

#include "VelmoraCAPI/CAPIFamilies.h"
#include "VelmoraCAPI/CClient.h"
#include "VelmoraCore/QRCode.h"
#include "VelmoraDesktop/DesktopShellTexts.h"
#include "VelmoraSession/PhoneAddress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace velmora;

namespace {

// Stops the connection, clipboard and QR-pairing watchers and declines a pending code comparison,
// on the caller's thread and before the desktop client is asked, so that what a disconnect
// publishes reaches no host. The watchers are cancelled, not awaited: one may be inside a host
// callback on another thread that waits for a lock its host holds around this very call.
void stopConnectionWatchers(CClient& self) {
    self.stopWatching();
}

// The task of `velmora_pair_with_code`: the pairing, then the paired or the failure event.
// `answering` is set once the comparison is asked, so that destruction lets the answer reach the
// phone before it cancels the task.
Awaitable<void> pairByCode(std::shared_ptr<CClient> owner, HostPort target,
                           std::shared_ptr<std::atomic<bool>> answering) {
    std::function<Awaitable<bool>(std::uint32_t)> confirm = [owner, answering](std::uint32_t code) {
        answering->store(true);
        return owner->ask(code);
    };
    std::exception_ptr failure;
    std::string paired;
    try {
        const PairedPhone phone = co_await owner->client->pairWithCode(target, confirm);
        paired = phone.deviceID + " " + phone.name;
    } catch (...) {
        failure = std::current_exception();
    }
    // A pairing ended by the handle's destruction says nothing more.
    if (failure && isCancellation(failure)) std::rethrow_exception(failure);
    if (failure) {
        owner->emit(VELMORA_EVENT_PAIRING_FAILED, DesktopShellTexts::reason(failure));
    } else {
        owner->emit(VELMORA_EVENT_PAIRED, paired);
    }
}

Awaitable<int64_t> countPhones(std::shared_ptr<DesktopClient> client) {
    co_return static_cast<int64_t>(client->pairedPhones().size());
}

// The task of `velmora_connect`.
Awaitable<int32_t> connectTo(std::shared_ptr<CClient> owner, std::optional<std::string> chosen) {
    std::string id;
    if (chosen) {
        id = *chosen;
    } else {
        const auto phones = owner->client->pairedPhones();
        if (phones.empty()) co_return -1;
        id = phones.front().deviceID;
    }
    // The watchers run before the client is asked, and keep running when it refuses.
    owner->watch();
    try {
        co_await owner->client->connect(id);
    } catch (const DesktopError& refusal) {
        // An expected refusal (a phone that is not paired), not a fault.
        owner->log.info("connect_refused", LogField::state("reason", refusal.code()));
        co_return -1;
    } catch (...) {
        absorbFailure(owner->log, "connect_failed");
        co_return -1;
    }
    co_return 0;
}

// The paired phone at `index` (registry order), read afresh; none out of range.
std::optional<PairedPhone> pairedAt(CClient& self, int64_t index) {
    if (index < 0) return std::nullopt;
    auto phones = self.blocking([client = self.client]() -> Awaitable<std::vector<PairedPhone>> {
        co_return client->pairedPhones();
    });
    if (static_cast<std::uint64_t>(index) >= phones.size()) return std::nullopt;
    return std::move(phones[static_cast<std::size_t>(index)]);
}

} // namespace

extern "C" {

int32_t velmora_pair_with_code(velmora_client* p, const char* address) {
    return entry("pair_with_code", p, -1, [address](CClient& self) {
        if (!address) return -1;
        // Host names are not resolved here; the dial does that.
        auto target = PhoneAddress::parse(textIn(address));
        if (!target) return -1;
        auto answering = std::make_shared<std::atomic<bool>>(false);
        auto body = [owner = self.shared_from_this(), target = std::move(*target), answering]() {
            return pairByCode(owner, target, answering);
        };
        return self.pairing(std::move(body), answering) ? 0 : -1;
    });
}

int32_t velmora_pair_with_qr(velmora_client* p) {
    return entry("pair_with_qr", p, -1, [](CClient& self) {
        auto phases = self.blocking([client = self.client]() { return client->startQRPairing(); });
        self.watchQRPairing(std::move(phases));
        return 0;
    });
}

void velmora_pair_cancel(velmora_client* p) {
    entry("pair_cancel", p, [](CClient& self) {
        // The watcher is stopped before the pairing, so the cancellation's own phases are not
        // reported; it is cancelled, not awaited (it may be inside a host callback).
        self.stopQRPairing();
        self.blocking([client = self.client]() { return client->cancelPairing(); });
    });
}

int32_t velmora_qr(const char* text, uint8_t** modules) {
    if (!text || !modules) return -1;
    try {
        const auto code = QRCode::encode(textIn(text));
        if (!code) return -1;
        const int n = code->size();
        auto* bytes =
            static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)));
        if (!bytes) return -1;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                bytes[y * n + x] = (*code)(x, y) ? 1 : 0;
        *modules = bytes;
        return n;
    } catch (...) {
        // Only running out of memory can end up here; there is no handle whose log could tell.
        return -1;
    }
}

void velmora_answer_code(velmora_client* p, int32_t match) {
    entry("answer_code", p, [match](CClient& self) {
        std::optional<Promise<bool>> pending;
        {
            std::lock_guard guard(self.lock);
            pending = std::exchange(self.code, std::nullopt);
        }
        if (pending) pending->resolve(match != 0);
    });
}

int64_t velmora_paired_count(velmora_client* p) {
    return entry("paired_count", p, int64_t{0}, [](CClient& self) {
        return self.blocking([client = self.client]() { return countPhones(client); });
    });
}

char* velmora_paired_id(velmora_client* p, int64_t index) {
    return entry("paired_id", p, static_cast<char*>(nullptr), [index](CClient& self) -> char* {
        const auto phone = pairedAt(self, index);
        return phone ? textOut(phone->deviceID) : nullptr;
    });
}

char* velmora_paired_name(velmora_client* p, int64_t index) {
    return entry("paired_name", p, static_cast<char*>(nullptr), [index](CClient& self) -> char* {
        const auto phone = pairedAt(self, index);
        return phone ? textOut(phone->name) : nullptr;
    });
}

int32_t velmora_connect(velmora_client* p, const char* deviceID) {
    return entry("connect", p, -1, [deviceID](CClient& self) {
        std::optional<std::string> chosen;
        if (deviceID) chosen = textIn(deviceID);
        return self.blocking(
            [owner = self.shared_from_this(), chosen]() { return connectTo(owner, chosen); });
    });
}

void velmora_disconnect(velmora_client* p) {
    entry("disconnect", p, [](CClient& self) {
        stopConnectionWatchers(self);
        self.blocking([client = self.client]() { return client->disconnect(); });
    });
}

void velmora_forget(velmora_client* p, const char* deviceID) {
    entry("forget", p, [deviceID](CClient& self) {
        // No id: the watchers and the session stay as they are.
        if (!deviceID) return;
        auto id = textIn(deviceID);
        stopConnectionWatchers(self);
        self.blocking([client = self.client, id]() { return client->forget(id); });
    });
}

int32_t velmora_set_phone_address(velmora_client* p, const char* address) {
    return entry("set_phone_address", p, -1, [address](CClient& self) {
        if (!address) return -1;
        auto text = textIn(address);
        const bool stored =
            self.blocking([client = self.client, text]() { return client->setPhoneAddress(text); });
        if (!stored) return -1;
        self.refreshConnection();
        return 0;
    });
}

} // extern "C"
