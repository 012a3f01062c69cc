/*
 * Keeps a live table of network services found through the Avahi daemon and offers it as
 * snapshots, streams and address lists. A poll thread runs every library callback: a timer creates
 * the client, a running client creates the browser, each sighting starts a resolver, and its
 * answer is cleaned and stored. The poll thread alone touches the client, browser and timer while
 * it runs, so these need no lock; start and shutdown touch them only before it begins or after it
 * has stopped. The entry table and the subscriber map are shared with callers and guarded by the
 * mutex. Each store, removal or reset that is carried out sends the whole merged list to all
 * subscribers.
 */
#include "VelmoraLinux/AvahiCore.h"

#include "VelmoraLinux/AvahiDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>

namespace velmora {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// from 0x80 up become where char is signed.
std::string lowercase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// The C callbacks of the Avahi client library; all run on the poll thread.
struct AvahiCallbacks {
    // Can run inside avahi_client_new, before connect() has assigned client_, so it works with the
    // client argument instead of core->client_.
    static void client(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* core = static_cast<AvahiCore*>(userdata);
        if (core == nullptr) return;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // The running state can be reported more than once for one client; the null check
            // keeps a single browser.
            if (core->browser_ == nullptr && client != nullptr) {
                const std::string type(AvahiDiscovery::serviceType);
                core->browser_ = avahi_service_browser_new(
                    client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                    static_cast<AvahiLookupFlags>(0), &AvahiCallbacks::browse, core);
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            core->browser_ = nullptr; // belongs to the client, which frees it
            // Entries learned through the lost connection can no longer be withdrawn by remove
            // events, so subscribers get an empty list until the new browser finds the services
            // again.
            core->forgetAll();
            break;
        case AVAHI_CLIENT_FAILURE:
            core->browser_ = nullptr;
            core->forgetAll();
            if (client != nullptr) {
                // The failed client is freed and replaced from a timer, never inside its own callback:
                // at once when the daemon went away (the new client waits for it to come back), after
                // the retry delay for any other failure.
                const bool disconnected = avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED;
                core->scheduleReconnect(disconnected ? std::chrono::milliseconds(0) : core->retryDelay_);
            }
            break;
        default:
            break;
        }
    }

    static void browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* userdata) {
        auto* core = static_cast<AvahiCore*>(userdata);
        // Events that concern no single service, such as the end of the initial batch, carry no
        // name and stop here.
        if (core == nullptr || name == nullptr) return;
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            AvahiClient* client = browser != nullptr ? avahi_service_browser_get_client(browser) : nullptr;
            if (client == nullptr) return;
            // The resolver is not kept: its callback frees it. A null one is ignored.
            avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                       static_cast<AvahiLookupFlags>(0), &AvahiCallbacks::resolve, core);
            break;
        }
        case AVAHI_BROWSER_REMOVE:
            // The key must be built exactly as in resolved(), with the same decoding of the name,
            // or the erase would miss the stored entry.
            core->remove(AvahiCore::Key{interface, protocol, AvahiCore::decodeUTF8(name)});
            break;
        default:
            break;
        }
    }

    static void resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                        const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                        AvahiLookupResultFlags, void* userdata) {
        auto* core = static_cast<AvahiCore*>(userdata);
        if (core != nullptr && event == AVAHI_RESOLVER_FOUND && name != nullptr && address != nullptr)
            resolved(*core, interface, protocol, name, *address, port, txt);
        // Runs for failures as well as finds, since nobody else holds the resolver. It comes last
        // because name, address and txt belong to the library and are read by resolved() before
        // this.
        if (resolver != nullptr) avahi_service_resolver_free(resolver);
    }

    static void resolved(AvahiCore& core, AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                         const AvahiAddress& address, std::uint16_t port, const AvahiStringList* txt) {
        char buffer[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(buffer, sizeof buffer, &address);
        auto host =
            AvahiCore::resolvedHost(AvahiCore::string(buffer), address.proto == AVAHI_PROTO_INET, interface);
        // A link-local address without a usable interface name cannot be connected to, so it never
        // enters the table.
        if (!host) return;
        AvahiCore::Entry entry{AvahiCore::dictionary(txt), HostPort{std::move(host->host), port},
                               host->linkLocal, host->ipv4};
        core.store(AvahiCore::Key{interface, protocol, AvahiCore::decodeUTF8(name)}, std::move(entry));
    }

    // Timer callback for the first connection as well as later ones; on the first, client_ is
    // still null. Running from the timer means no client callback is on the stack, so freeing the
    // client is allowed.
    static void reconnect(AvahiTimeout*, void* userdata) {
        auto* core = static_cast<AvahiCore*>(userdata);
        if (core == nullptr) return;
        if (core->client_ != nullptr) avahi_client_free(core->client_); // with its browser and resolvers
        core->client_ = nullptr;
        core->browser_ = nullptr;
        core->connect();
    }
};

AvahiCore::AvahiCore(std::chrono::milliseconds retryDelay) : retryDelay_(retryDelay) {}

AvahiCore::~AvahiCore() {
    shutdown();
}

void AvahiCore::start() {
    // The flag is never reset, so a core starts once: a call after shutdown(), or after a failed
    // poll creation, does nothing.
    if (started_) return;
    started_ = true;
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return;
    // The client is created on the poll thread, from a timer due at once: creating it can block for as
    // long as the system bus takes to answer.
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    timeval due{};
    avahi_elapse_time(&due, 0, 0);
    reconnectTimer_ = api->timeout_new(api, &due, &AvahiCallbacks::reconnect, this);
    // Without a timer the client is created here on the caller's thread, which is still fine
    // because the poll thread has not started. scheduleReconnect() then has nothing to arm, so
    // there are no retries.
    if (reconnectTimer_ == nullptr) connect();
    avahi_threaded_poll_start(poll_);
}

void AvahiCore::shutdown() {
    if (poll_ == nullptr) return;
    // Stopping joins the poll thread, so no callback can run during the frees below; for the same
    // reason this must not be called from that thread. The client and the timer are registered
    // with the poll object and so must go before it.
    avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    browser_ = nullptr;
    if (reconnectTimer_ != nullptr) avahi_threaded_poll_get(poll_)->timeout_free(reconnectTimer_);
    reconnectTimer_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
}

void AvahiCore::connect() {
    int error = 0;
    // The no-fail flag lets the client exist while the daemon is absent: it reports the connecting
    // state and waits. A null result therefore means another failure, which is retried after the
    // delay.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiCallbacks::client,
                               this, &error);
    if (client_ == nullptr) scheduleReconnect(retryDelay_);
}

void AvahiCore::scheduleReconnect(std::chrono::milliseconds delay) {
    if (reconnectTimer_ == nullptr || poll_ == nullptr) return;
    timeval due{};
    // A negative delay is clamped before the unsigned cast; -1 would otherwise become a wait of
    // about 49 days. Updating the one timer replaces any earlier due time, so reconnects do not
    // pile up.
    avahi_elapse_time(&due, static_cast<unsigned>(std::max<std::int64_t>(0, delay.count())), 0);
    avahi_threaded_poll_get(poll_)->timeout_update(reconnectTimer_, &due);
}

AsyncStream<std::vector<DiscoveredService>> AvahiCore::browse() {
    auto [stream, continuation] = AsyncStream<std::vector<DiscoveredService>>::make(Buffering::unbounded());
    std::uint64_t id = 0;
    {
        // Registering and sending the first snapshot under one lock means no change can fall
        // between them: the subscriber starts with the current list and then receives every later
        // one.
        std::lock_guard lock(mutex_);
        id = nextSubscriber_++;
        subscribers_.emplace(id, continuation);
        continuation.yield(servicesLocked());
    }
    // The handler holds only a weak pointer, so an open stream does not keep the core alive. This
    // needs the core to be owned by a shared_ptr; otherwise the pointer is empty and the
    // subscriber is never erased.
    std::weak_ptr<AvahiCore> weak = weak_from_this();
    continuation.onTermination([weak, id](StreamTermination) {
        if (auto core = weak.lock()) {
            std::lock_guard lock(core->mutex_);
            core->subscribers_.erase(id);
        }
    });
    return std::move(stream);
}

std::vector<HostPort> AvahiCore::addresses(std::string_view name) const {
    std::vector<Entry> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : entries_)
            if (key.name == name) matching.push_back(entry);
    }
    // IPv4 comes first, then other IPv6, then link-local IPv6. The stable sort keeps table order
    // within a rank, so ranks 2, 0, 1, 0 become 0, 0, 1, 2 with the two IPv4 entries in their
    // former order.
    auto rank = [](const Entry& entry) { return entry.ipv4 ? 0 : entry.linkLocal ? 2 : 1; };
    std::stable_sort(matching.begin(), matching.end(),
                     [&](const Entry& a, const Entry& b) { return rank(a) < rank(b); });
    std::vector<HostPort> result;
    for (auto& entry : matching) {
        // The same host and port can be found through several interfaces; only the best-ranked
        // occurrence is kept.
        if (std::find(result.begin(), result.end(), entry.address) == result.end())
            result.push_back(std::move(entry.address));
    }
    return result;
}

void AvahiCore::store(Key key, Entry entry) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        found->second = std::move(entry);
    } else {
        // The limit applies to new keys only, so known services are still updated when the table
        // is full. A refused entry changes nothing and is not published.
        if (entries_.size() >= maxEntries) return;
        entries_.emplace(std::move(key), std::move(entry));
    }
    publishLocked();
}

void AvahiCore::remove(const Key& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
    publishLocked();
}

void AvahiCore::forgetAll() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    publishLocked();
}

std::vector<DiscoveredService> AvahiCore::services() const {
    std::lock_guard lock(mutex_);
    return servicesLocked();
}

// The caller must hold mutex_. A service seen on two interfaces, or over both IPv4 and IPv6, has
// several entries but appears once in the result.
std::vector<DiscoveredService> AvahiCore::servicesLocked() const {
    // Names are valid UTF-8, so ordering their bytes orders their code points.
    std::map<std::string, std::map<std::string, std::string>> merged;
    for (const auto& [key, entry] : entries_) {
        // Creates the name even when the entry has no TXT pairs, so such a service is still
        // listed.
        auto& txt = merged[key.name];
        for (const auto& [k, v] : entry.txt)
            txt.emplace(k, v); // a key already present keeps the value met first
    }
    std::vector<DiscoveredService> list;
    list.reserve(merged.size());
    for (auto& [name, txt] : merged)
        list.push_back(DiscoveredService{name, std::move(txt)});
    return list;
}

void AvahiCore::publishLocked() {
    // Built once for all subscribers. Because the caller holds mutex_, lists are sent in the order
    // of the changes.
    const auto list = servicesLocked();
    for (const auto& [id, continuation] : subscribers_)
        continuation.yield(list);
}

std::map<std::string, std::string> AvahiCore::dictionary(const AvahiStringList* txt) {
    std::map<std::string, std::string> result;
    // The cast is there only because the library's accessors take a non-const pointer; the list is
    // not modified.
    for (auto* item = const_cast<AvahiStringList*>(txt); item != nullptr;
         item = avahi_string_list_get_next(item)) {
        const std::uint8_t* text = avahi_string_list_get_text(item);
        if (text == nullptr) continue;
        const std::string decoded = decodeUTF8(
            std::string_view(reinterpret_cast<const char*>(text), avahi_string_list_get_size(item)));
        // Splits at the first equals sign: "a=b=c" gives key "a" with value "b=c", "flag" gives an
        // empty value, and "=x" is skipped for its empty key. Decoding first cannot disturb the
        // split, since "=" is ASCII and never part of a longer sequence.
        const auto equals = decoded.find('=');
        std::string key = equals == std::string::npos ? decoded : decoded.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : decoded.substr(equals + 1);
        if (key.empty()) continue;
        // Within one list the item walked last wins, unlike the merge in servicesLocked(), where
        // the first value stays.
        result.insert_or_assign(std::move(key), std::move(value));
    }
    return result;
}

std::string AvahiCore::string(std::span<const char> buffer) {
    // A buffer with no NUL is taken whole, so the read never passes its end.
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return decodeUTF8(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.begin())));
}

// Returns valid UTF-8 for any input, which the ordering and name matching elsewhere rely on. Valid
// text passes unchanged; the result can be longer than the input, as one bad byte becomes a
// three-byte replacement.
std::string AvahiCore::decodeUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Well-formed sequences (Unicode, table 3-7): the number of continuation bytes and the range
        // allowed for the first of them.
        std::size_t needed = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2;
            // A lower second byte would encode a value under U+0800, which has a shorter form.
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            needed = 2;
        } else if (lead == 0xED) {
            needed = 2;
            // Keeps out the surrogates, which begin at ED A0. For ED A0 80 the lead fails at once
            // and the other two bytes are then bad leads, giving three replacements.
            high = 0x9F;
        } else if (lead == 0xF0) {
            needed = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3;
            // A higher second byte would pass U+10FFFF, the last code point.
            high = 0x8F;
        } else {
            // Reached by stray continuation bytes, by C0 and C1, and by F5 and above, none of
            // which can begin a sequence.
            out.append(replacementCharacter);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t taken = 0;
        while (taken < needed && j < bytes.size()) {
            const auto c = static_cast<std::uint8_t>(bytes[j]);
            if (c < low || c > high) break;
            // The narrowed range holds for the first continuation byte only; later ones may be
            // anything from 80 to BF.
            low = 0x80;
            high = 0xBF;
            ++j;
            ++taken;
        }
        if (taken == needed)
            out.append(bytes.substr(i, needed + 1));
        else
            out.append(replacementCharacter); // one replacement per maximal invalid subpart
        // Resumes at the byte that broke the sequence, so it is judged afresh: E2 82 41 yields one
        // replacement and then "A". As j is at least i + 1, the loop always advances.
        i = j;
    }
    return out;
}

std::optional<AvahiCore::ResolvedHost> AvahiCore::resolvedHost(const std::string& addressText, bool ipv4,
                                                               std::int32_t interface) {
    if (ipv4) return ResolvedHost{addressText, false, true};
    if (lowercase(addressText).starts_with("fe80:")) {
        // Avahi uses a negative index for an unspecified interface; it is rejected before the
        // unsigned cast. The lookup below also fails when the interface has gone.
        if (interface < 0) return std::nullopt;
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(static_cast<unsigned>(interface), name) == nullptr) return std::nullopt;
        const std::string interfaceName = string(name);
        if (interfaceName.empty()) return std::nullopt;
        // A link-local address is meaningful only together with its interface, so the name is
        // appended as a zone: on eth0 the text gains "%eth0".
        return ResolvedHost{addressText + "%" + interfaceName, true, false};
    }
    return ResolvedHost{addressText, false, false};
}

} // namespace velmora
