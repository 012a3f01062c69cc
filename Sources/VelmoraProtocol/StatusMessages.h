#pragma once

// The system-status messages under the names the rest of the system uses, the request the desktop
// sends and the reading of the phone's answer.

#include "VelmoraProtocol/Envelope.h"
#include "VelmoraProtocol/Generated/status.pb.h"
#include "VelmoraProtocol/WireEnum.h"

#include <optional>

namespace velmora {

using VLSystemStatusRequest = v1::SystemStatusRequest;
using VLBatteryStatus = v1::BatteryStatus;
using VLWifiStatus = v1::WifiStatus;
using VLCellularStatus = v1::CellularStatus;
using VLSystemStatus = v1::SystemStatus;

/// An envelope whose body is the (empty) status request; the RPC session gives it its id.
VLEnvelope makeSystemStatusRequestEnvelope();

/// The reading that answers a status request: present only when the answer's body is `system_status`.
/// Each reading is complete and replaces the previous one as a whole.
std::optional<VLSystemStatus> systemStatusFromAnswer(const VLEnvelope& answer);

} // namespace velmora

VELMORA_WIRE_ENUM(::velmora::v1::BatteryStatus::State);
VELMORA_WIRE_ENUM(::velmora::v1::BatteryStatus::PowerSource);
VELMORA_WIRE_ENUM(::velmora::v1::CellularStatus::Generation);
VELMORA_WIRE_ENUM(::velmora::v1::SystemStatus::Bluetooth);
VELMORA_WIRE_ENUM(::velmora::v1::SystemStatus::CpuMeasure);
