#pragma once

// One decoded camera picture into the virtual webcam's YUYV buffer. Header-only on purpose: the
// desktop client links no decoder, and only the webcam output, which links VelmoraFFmpeg, includes
// it.

#include "VelmoraDesktop/YUYV.h"
#include "VelmoraFFmpeg/FFmpegPicture.h"

#include <cstdint>
#include <span>

namespace velmora {

struct PictureYUYV {
    /// Converts `picture` into `into`, a `width` × `height` YUYV buffer: a plain packing when the
    /// picture has exactly that size and the orientation neither turns nor mirrors, otherwise the fit
    /// with black bars, rotation and mirroring. Returns false, writing nothing, for a picture it
    /// cannot read: an empty size, a plane missing for its layout (three for planar 4:2:0, two for
    /// NV12), a stride shorter than its row, or an `into` shorter than width × height × 2 bytes.
    /// Any thread.
    static bool write(const FFmpegPicture& picture, CameraOrientation orientation,
                      std::span<std::uint8_t> into, int width, int height);
};

inline bool PictureYUYV::write(const FFmpegPicture& picture, CameraOrientation orientation,
                               std::span<std::uint8_t> into, int width, int height) {
    const int pictureWidth = picture.width();
    const int pictureHeight = picture.height();
    if (pictureWidth < 1 || pictureHeight < 1 || width < 1 || height < 1 ||
        into.size() < YUYV::bytes(width, height))
        return false;
    const bool nv12 = picture.format() == FFmpegPicture::Format::nv12;
    const auto planes = picture.planes();
    if (planes.size() != (nv12 ? 2u : 3u)) return false;

    // The decoder allocated each plane for the picture's own rows; a plane is seen as exactly
    // those bytes.
    const std::int64_t chromaRows = (static_cast<std::int64_t>(pictureHeight) + 1) / 2;
    const std::int64_t chromaWidth = (static_cast<std::int64_t>(pictureWidth) + 1) / 2;
    auto bytesOf = [](const FFmpegPicture::Plane& plane, std::int64_t rows, std::int64_t rowBytes) {
        return std::span<const std::uint8_t>(plane.base,
                                             static_cast<std::size_t>((rows - 1) * plane.stride + rowBytes));
    };
    auto readable = [](const FFmpegPicture::Plane& plane, std::int64_t rowBytes) {
        return plane.base != nullptr && plane.stride >= rowBytes;
    };
    const CameraOrientation turn(orientation.rotation, orientation.mirrored);
    const bool fitting = pictureWidth != width || pictureHeight != height || !turn.isIdentity();

    if (nv12) {
        if (!readable(planes[0], pictureWidth) || !readable(planes[1], 2 * chromaWidth)) return false;
        const auto y = bytesOf(planes[0], pictureHeight, pictureWidth);
        const auto uv = bytesOf(planes[1], chromaRows, 2 * chromaWidth);
        if (fitting)
            YUYV::fitNV12(pictureWidth, pictureHeight, y, planes[0].stride, uv, planes[1].stride, width,
                          height, into, turn);
        else
            YUYV::fromNV12(width, height, y, planes[0].stride, uv, planes[1].stride, into);
        return true;
    }
    if (!readable(planes[0], pictureWidth) || !readable(planes[1], chromaWidth) ||
        !readable(planes[2], chromaWidth))
        return false;
    const auto y = bytesOf(planes[0], pictureHeight, pictureWidth);
    const auto u = bytesOf(planes[1], chromaRows, chromaWidth);
    const auto v = bytesOf(planes[2], chromaRows, chromaWidth);
    if (fitting)
        YUYV::fitI420(pictureWidth, pictureHeight, y, planes[0].stride, u, planes[1].stride, v,
                      planes[2].stride, width, height, into, turn);
    else
        YUYV::fromI420(width, height, y, planes[0].stride, u, planes[1].stride, v, planes[2].stride, into);
    return true;
}

} // namespace velmora
