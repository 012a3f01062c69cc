#pragma once

namespace velmora {

/// The picture size of a camera output, in pixels. A plain value.
struct CameraSize {
    int width = 0;
    int height = 0;

    /// 1920 x 1080.
    static const CameraSize landscape;

    /// Taller than wide; a square is not portrait.
    constexpr bool isPortrait() const { return width < height; }

    /// `camera` turned to match a picture: portrait (the smaller side as width) for a portrait
    /// picture, else landscape (the larger side as width), squares included.
    static CameraSize forPicture(int pictureWidth, int pictureHeight, CameraSize camera = landscape);
    /// The output size to use: `wanted` while nobody reads the output, else `current`, so that the
    /// format never changes under a reader.
    static CameraSize next(CameraSize current, CameraSize wanted, int readers);

    friend constexpr bool operator==(const CameraSize&, const CameraSize&) = default;
};
inline constexpr CameraSize CameraSize::landscape{1920, 1080};

} // namespace velmora
