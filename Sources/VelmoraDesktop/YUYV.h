#pragma once

// Conversions into packed YUYV 4:2:2, the one format the virtual webcam writes: from the decoder's
// planar I420 and semi-planar NV12 4:2:0 pictures, and from the RGBA placeholder pictures of the
// desktop application.
//
// A YUYV buffer holds rows of width × 2 bytes with no padding; each pair of pixels is the four
// bytes Y0, U, Y1, V. Widths are even in practice: given an odd width, a function converts
// width / 2 pairs a row, leaves the last column unwritten and still advances rows by width × 2
// bytes.
//
// Pure functions: they never allocate the output, keep no state and take no lock, so they run on any
// thread. Every buffer comes with its length, and a function whose sizes do not fit its buffers
// writes nothing at all: a negative or zero size, a stride shorter than the row it must hold or a
// plane or output too short for the rows the sizes ask for. The caller's buffer then keeps its old
// bytes.

#include "FeatureCamera/CameraOrientation.h"

#include <cstdint>
#include <span>

namespace velmora::YUYV {

/// Black as the bars around a fitted picture show it.
inline constexpr std::uint8_t blackLuma = 16;
inline constexpr std::uint8_t blackChroma = 128;

/// The bytes of a YUYV picture of `width` × `height` (0 for sizes below 1).
std::size_t bytes(int width, int height);

/// Packs an I420 picture of exactly `width` × `height` into `into` (at least width × height × 2
/// bytes): the decoder's samples are copied as they are, without scaling or range conversion, each
/// chroma sample serving the two pixels of a pair and two rows.
void fromI420(int width, int height, std::span<const std::uint8_t> y, int yStride,
              std::span<const std::uint8_t> u, int uStride, std::span<const std::uint8_t> v, int vStride,
              std::span<std::uint8_t> into);

/// The same for an NV12 picture, whose chroma plane interleaves U and V.
void fromNV12(int width, int height, std::span<const std::uint8_t> y, int yStride,
              std::span<const std::uint8_t> uv, int uvStride, std::span<std::uint8_t> into);

/// Fits an I420 picture of `width` × `height` into `outWidth` × `outHeight` (`into` holds at least
/// outWidth × outHeight × 2 bytes): turned clockwise by the orientation's rotation, flipped left to
/// right when mirrored, scaled by nearest neighbour with its aspect kept and centred between black
/// bars on two opposite sides (an odd remainder puts the extra bar column or row on the right or at
/// the bottom). U comes from the even pixel of each output pair and V from the odd one. A rotation
/// that is not one of 0, 90, 180 and 270 is first brought into 0 to 359 and down to a multiple of 90.
void fitI420(int width, int height, std::span<const std::uint8_t> y, int yStride,
             std::span<const std::uint8_t> u, int uStride, std::span<const std::uint8_t> v, int vStride,
             int outWidth, int outHeight, std::span<std::uint8_t> into, CameraOrientation orientation);

/// The same for an NV12 picture.
void fitNV12(int width, int height, std::span<const std::uint8_t> y, int yStride,
             std::span<const std::uint8_t> uv, int uvStride, int outWidth, int outHeight,
             std::span<std::uint8_t> into, CameraOrientation orientation);

/// Converts an RGBA picture (4 bytes a pixel: red, green, blue, alpha; alpha ignored; `stride`
/// bytes from row to row) with the studio-range BT.601 coefficients. Each pair's U and V are the
/// means of its two pixels' values; results round to the nearest integer, halves away from zero,
/// within 0 to 255.
void fromRGBA(int width, int height, std::span<const std::uint8_t> rgba, int stride,
              std::span<std::uint8_t> into);

} // namespace velmora::YUYV
