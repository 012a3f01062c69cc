/*
 * Builds the desktop's session messages and answers questions about what the phone's
 * acknowledgement offers. A hello starts from the caller's options, and this code fills in the
 * supported protocol range, missing device fields, the capabilities it requires and the clipboard
 * service. On the answering side, capabilities and services are separate lists, and a feature
 * counts as offered only when both name it. The functions keep no state between calls.
 */
#include "VelmoraProtocol/SessionMessages.h"

#include "VelmoraProtocol/SessionVocabulary.h"

#include <algorithm>
#include <limits>

namespace velmora {

namespace {

template <class Names>
bool lists(const Names& names, std::string_view word) {
    return std::ranges::any_of(names, [&](const std::string& entry) { return entry == word; });
}

} // namespace

// Works on its own copy and fills only fields left unspecified, so a kind or platform the caller
// has set survives.
VLDeviceInfo localDeviceInfo(VLDeviceInfo device) {
    if (device.kind() == VLDeviceInfo::KIND_UNSPECIFIED) device.set_kind(VLDeviceInfo::COMPUTER);
    if (device.platform() == VLDeviceInfo::PLATFORM_UNSPECIFIED) device.set_platform(VLDeviceInfo::LINUX);
    return device;
}

VLDeviceInfo desktopDeviceInfo(std::string_view displayName) {
    VLDeviceInfo device;
    device.set_display_name(std::string(displayName));
    device.set_model("Computer");
    return localDeviceInfo(std::move(device));
}

VLHello makeHello(const HelloOptions& options) {
    VLHello hello;
    hello.set_protocol_min(ProtocolVersions::supported.lower);
    hello.set_protocol_max(ProtocolVersions::supported.upper);
    *hello.mutable_device() = localDeviceInfo(options.device);
    for (const auto& capability : options.capabilities)
        hello.add_capabilities(capability);
    // These two words go into every hello, but only once: if the options already list clipOrder,
    // just peersMulti is appended. The check reads the hello's own list, which by now holds the
    // caller's entries.
    for (const auto word : {Capabilities::peersMulti, Capabilities::clipOrder})
        if (!lists(hello.capabilities(), word)) hello.add_capabilities(std::string(word));
    if (options.offersLinkResume) hello.add_capabilities(std::string(Capabilities::linkResume));
    hello.set_session_nonce(std::string(asText(options.sessionNonce)));
    hello.set_role(VLHello::PRIMARY);
    hello.add_serves(std::string(PeerServices::clipboard));
    return hello;
}

bool serves(const VLHelloAck& ack, std::string_view service) {
    return helloAckServes(ack.serves(), service);
}

bool hasCapability(const VLHelloAck& ack, std::string_view capability) {
    return lists(ack.capabilities(), capability);
}

// A capability without its service, or a service without its capability, gives false.
bool offersFeature(const VLHelloAck& ack, std::string_view capability, std::string_view service) {
    return hasCapability(ack, capability) && serves(ack, service);
}

std::optional<std::uint16_t> offeredPort(std::uint32_t port) {
    // The range check must come before the cast, which would turn 65536 into 0 and 65537 into port
    // 1. The highest port accepted is 65535, and 0 means no port is offered.
    if (port == 0 || port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// The request's t0 goes back unchanged, so the requester can match the two local times to its own
// sending time. All three are in microseconds.
VLClockSyncReply makeClockSyncReply(const VLClockSyncRequest& request, std::uint64_t t1Us,
                                    std::uint64_t t2Us) {
    VLClockSyncReply reply;
    reply.set_t0_us(request.t0_us());
    reply.set_t1_us(t1Us);
    reply.set_t2_us(t2Us);
    return reply;
}

// The envelope id is fixed at 1 for each attach, so it cannot tell one attach from another; the
// token, purpose and nonce in the body carry that information.
VLEnvelope makeBulkAttachEnvelope(ByteView sessionToken, VLBulkAttach::Purpose purpose,
                                  ByteView sessionNonce) {
    VLEnvelope envelope;
    envelope.set_id(1);
    auto& attach = *envelope.mutable_bulk_attach();
    attach.set_session_token(std::string(asText(sessionToken)));
    attach.set_purpose(purpose);
    attach.set_session_nonce(std::string(asText(sessionNonce)));
    return envelope;
}

bool byeMeansSwitchedAway(const VLBye& bye) {
    return bye.reason() == VLBye::SWITCHED;
}

} // namespace velmora
