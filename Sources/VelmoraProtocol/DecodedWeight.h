#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstddef>

namespace velmora {

/// What a protocol-buffers message costs once decoded, approximately: its bytes plus a fixed
/// overhead for every field (a string or a message object each), with the length-delimited fields
/// that read as messages themselves counted the same way, down to `decodedWeightMaxDepth` levels, so
/// that many tiny repeated entries weigh what their objects will hold rather than their few bytes.
///
/// Walks outside bytes without trusting them: never throws, never reads past `encoded`, costs time
/// linear in its size times the depth. An unknown wire type, a bad tag or a length past the end stops
/// the walk, and the rest weighs as its bytes. The weight is never less than `encoded.size()`.
std::size_t decodedWeight(ByteView encoded);

/// The fixed overhead added per field.
inline constexpr std::size_t decodedWeightPerField = 48;
/// How many levels of nested messages are walked below the top; deeper bodies weigh as their bytes.
inline constexpr int decodedWeightMaxDepth = 6;

} // namespace velmora
