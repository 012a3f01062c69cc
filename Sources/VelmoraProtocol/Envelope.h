#pragma once

// The control envelope and the session and link messages that travel in it, under the names the rest
// of the system uses, with the two decode entry points for bytes that arrive on their own: a control
// frame's envelope and a bulk frame's chunk header.

#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/Generated/envelope.pb.h"
#include "VelmoraProtocol/WireEnum.h"
#include "VelmoraProtocol/WireMessage.h"

#include <expected>

namespace velmora {

using VLEnvelope = v1::Envelope;
using VLErrorReply = v1::ErrorReply;
using VLErrorCode = v1::ErrorCode;
using VLLinkKind = v1::LinkKind;
using VLDeviceInfo = v1::DeviceInfo;
using VLHello = v1::Hello;
using VLHelloAck = v1::HelloAck;
using VLPing = v1::Ping;
using VLPong = v1::Pong;
using VLBye = v1::Bye;
using VLClockSyncRequest = v1::ClockSyncRequest;
using VLClockSyncReply = v1::ClockSyncReply;
using VLFeatureResync = v1::FeatureResync;
using VLBulkAttach = v1::BulkAttach;
using VLBulkChunk = v1::BulkChunk;
using VLLinkOpen = v1::LinkOpen;
using VLLinkOpenAck = v1::LinkOpenAck;

/// One envelope from the bytes of a control frame.
std::expected<VLEnvelope, WireDecodeError> decodeEnvelope(ByteView bytes);
/// The bytes of one envelope, ready to be framed.
Bytes encodeEnvelope(const VLEnvelope& envelope);

/// `envelope` as one control frame (the length header, then its encoding), built in one buffer.
/// Refused when the encoding is larger than `ControlFraming::maxFrameBytes`.
std::expected<Bytes, FrameTooLarge> frameEnvelope(const VLEnvelope& envelope);

/// The chunk header at the front of a bulk frame.
std::expected<VLBulkChunk, WireDecodeError> decodeBulkChunk(ByteView bytes);

} // namespace velmora

VELMORA_WIRE_ENUM(::velmora::v1::ErrorCode);
VELMORA_WIRE_ENUM(::velmora::v1::LinkKind);
VELMORA_WIRE_ENUM(::velmora::v1::DeviceInfo::Kind);
VELMORA_WIRE_ENUM(::velmora::v1::DeviceInfo::Platform);
VELMORA_WIRE_ENUM(::velmora::v1::Hello::Role);
VELMORA_WIRE_ENUM(::velmora::v1::Bye::Reason);
VELMORA_WIRE_ENUM(::velmora::v1::BulkAttach::Purpose);
