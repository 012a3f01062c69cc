#pragma once

// What the computer puts into the session messages and how it reads the phone's: the Hello that opens
// every control session, the tests of the phone's capabilities and services, the ports of its
// HelloAck, the clock-sync reply, the bulk attach envelope and the meaning of a Bye.

#include "VelmoraCore/Bytes.h"
#include "VelmoraProtocol/Envelope.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The computer's own description for its Hello: `device` as configured, with a kind of 0 replaced by
/// COMPUTER and a platform of 0 by LINUX; any other value, unknown numbers included, stays.
VLDeviceInfo localDeviceInfo(VLDeviceInfo device);

/// The description of this desktop: its name, the model "Computer", every other text empty.
VLDeviceInfo desktopDeviceInfo(std::string_view displayName);

/// What goes into the computer's Hello.
struct HelloOptions {
    /// The computer's description (see `localDeviceInfo`).
    VLDeviceInfo device;
    /// Capabilities configured for the session manager, announced first (none on this desktop).
    std::vector<std::string> capabilities;
    /// Whether the session runs with a link manager that offers resumable links.
    bool offersLinkResume = false;
    /// The 32 random bytes drawn for this connection attempt.
    Bytes sessionNonce;
};

/// The opening request of a control session: the supported protocol versions, the normalised device,
/// the configured capabilities followed by "peers.multi" and "clip.order" (each unless already
/// listed) and "link.resume" when offered, the nonce, role PRIMARY, and the one service "clipboard".
VLHello makeHello(const HelloOptions& options);

/// Whether the phone offers `service`: true when its list of services is empty (it offers all), else
/// whether the list holds the name exactly.
bool serves(const VLHelloAck& ack, std::string_view service);

/// Whether the phone announces the capability word `capability` (exact, case-sensitive).
bool hasCapability(const VLHelloAck& ack, std::string_view capability);

/// Whether a feature that needs both the capability and the service may run with this phone.
bool offersFeature(const VLHelloAck& ack, std::string_view capability, std::string_view service);

/// A port of a HelloAck (realtime, bulk or control) as a port: none for 0 (not offered) and for a
/// number above 65535, which names no port. Every port the phone reports is read this one way.
std::optional<std::uint16_t> offeredPort(std::uint32_t port);

/// The answer to the phone's clock-sync request: its `t0_us` unchanged and the computer's two
/// monotonic readings in microseconds.
VLClockSyncReply makeClockSyncReply(const VLClockSyncRequest& request, std::uint64_t t1Us,
                                    std::uint64_t t2Us);

/// The one envelope written first on a new bulk connection: id 1, no reply_to, body `bulk_attach`
/// with the session token of the HelloAck, the purpose and the computer's session nonce.
VLEnvelope makeBulkAttachEnvelope(ByteView sessionToken, VLBulkAttach::Purpose purpose,
                                  ByteView sessionNonce);

/// How a Bye ends the session: only reason SWITCHED means the phone has switched to another computer;
/// every other reason, unknown numbers and UNPAIRED included, is a dropped session.
bool byeMeansSwitchedAway(const VLBye& bye);

} // namespace velmora
