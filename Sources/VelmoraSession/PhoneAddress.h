#pragma once

#include "VelmoraSession/HostPort.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::PhoneAddress {

/// The phone's control port when an address names none.
inline constexpr std::uint16_t defaultPort = 47390;

/// A typed phone address: host, host:port, [IPv6]:port, [IPv6] or a bare IPv6 address (with an
/// optional zone). Spaces and tabs around it are ignored; any other white space, an empty host, or a
/// port that is not 1–65535 gives nothing.
std::optional<HostPort> parse(std::string_view text);

/// `text` without white space at either end: spaces, tabs and the Unicode space separators, and
/// with `lineBreaks` line breaks too.
std::string_view trimSpace(std::string_view text, bool lineBreaks);

/// Whether the address belongs to a Tailscale network: a *.ts.net name, an IPv4 address in
/// 100.64.0.0/10, or an IPv6 address in fd7a:115c:a1e0::/48.
bool isTailscale(std::string_view address);

} // namespace velmora::PhoneAddress
