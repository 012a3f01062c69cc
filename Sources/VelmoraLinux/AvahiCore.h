#pragma once

#include "VelmoraCore/AsyncStream.h"
#include "VelmoraSession/Discovery.h"
#include "VelmoraSession/HostPort.h"

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiStringList;
struct AvahiThreadedPoll;
struct AvahiTimeout;

namespace velmora {

struct AvahiCallbacks;

/// The state shared between the callers of AvahiDiscovery and the Avahi callbacks: the table of
/// resolved service instances, the open browse streams, and the Avahi poll thread, client and browser.
///
/// Every Avahi callback runs on the poll thread, including the creation of each client, so nothing here
/// blocks the thread that constructs the discovery or calls it. `mutex_` guards the table and the
/// subscribers; each change of the table and the yield of the resulting list to every subscriber
/// happen in one holding of it, so all subscribers see the lists in the order of the changes.
class AvahiCore : public std::enable_shared_from_this<AvahiCore> {
public:
    /// One resolved instance per interface and per mDNS family that reported it.
    struct Key {
        std::int32_t interface = 0;
        /// The family of the browse event (0 IPv4, 1 IPv6), not of the address.
        std::int32_t proto = 0;
        std::string name;

        auto operator<=>(const Key&) const = default;
    };

    struct Entry {
        std::map<std::string, std::string> txt;
        HostPort address;
        /// An IPv6 link-local address whose host text carries "%" and the interface name.
        bool linkLocal = false;
        bool ipv4 = false;
    };

    /// Where a resolved address leads: its host text and how it ranks.
    struct ResolvedHost {
        std::string host;
        bool linkLocal = false;
        bool ipv4 = false;

        bool operator==(const ResolvedHost&) const = default;
    };

    /// Any host on the local network can announce instances, so the table holds at most this many;
    /// instances announced beyond it are ignored until others go away.
    static constexpr std::size_t maxEntries = 128;

    /// `retryDelay` is how long to wait before creating the client again after it could not be
    /// created or failed for another reason than losing the daemon.
    explicit AvahiCore(std::chrono::milliseconds retryDelay);
    ~AvahiCore();

    AvahiCore(const AvahiCore&) = delete;
    AvahiCore& operator=(const AvahiCore&) = delete;

    /// Creates the poll thread and has it create the client. When the poll cannot be created nothing
    /// else happens and the table stays empty.
    void start();
    /// Stops the poll thread (waiting for a callback in progress) and frees the client, its browser and
    /// resolvers, and the poll. Open streams are not finished. Safe to call more than once.
    void shutdown();

    /// A new stream of service lists; its first element is the current list, yielded at once.
    AsyncStream<std::vector<DiscoveredService>> browse();

    /// The addresses of the instances named exactly `name`, IPv4 first, then other IPv6, then IPv6
    /// link-local, without repeats. Answers from the table at once; never waits for the network.
    std::vector<HostPort> addresses(std::string_view name) const;

    /// Stores or replaces an instance and publishes the list (even when it did not change).
    void store(Key key, Entry entry);
    /// Forgets an instance, if known, and publishes the list (even when nothing was removed).
    void remove(const Key& key);
    /// Forgets every instance and publishes the (empty) list.
    void forgetAll();

    /// The current list: one service per name, sorted by name, each with the TXT pairs of its
    /// instances merged (the instance met first wins a key).
    std::vector<DiscoveredService> services() const;

    /// The TXT record as a map: each item's bytes decoded as UTF-8 (invalid sequences become U+FFFD),
    /// split at the first "="; an item without "=" is a key with an empty value; items with an empty
    /// key are skipped; a later item replaces an earlier one with the same key.
    static std::map<std::string, std::string> dictionary(const AvahiStringList* txt);

    /// The bytes of a buffer up to its first zero byte (all of them without one), as UTF-8 with
    /// invalid sequences replaced by U+FFFD.
    static std::string string(std::span<const char> buffer);

    /// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
    static std::string decodeUTF8(std::string_view bytes);

    /// The host text of a resolved address: IPv4 as printed; an IPv6 address beginning with "fe80:"
    /// (any case) gets "%" and the name of `interface`, and is dropped when that index has no name;
    /// any other IPv6 address as printed.
    static std::optional<ResolvedHost> resolvedHost(const std::string& addressText, bool ipv4,
                                                    std::int32_t interface);

private:
    friend struct AvahiCallbacks;

    std::vector<DiscoveredService> servicesLocked() const;
    void publishLocked();

    // Poll-thread side.
    void connect();
    void scheduleReconnect(std::chrono::milliseconds delay);

    const std::chrono::milliseconds retryDelay_;

    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
    std::map<std::uint64_t, AsyncStream<std::vector<DiscoveredService>>::Continuation> subscribers_;
    std::uint64_t nextSubscriber_ = 0;

    // Touched only before the poll thread starts, on the poll thread, and after it has stopped.
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    AvahiTimeout* reconnectTimer_ = nullptr;
    bool started_ = false;
};

} // namespace velmora
