#pragma once

// Pictures for the YUYV conversion tests: 4:2:0 pictures whose strides are wider than their rows
// and whose planes end right after their last sample (so that AddressSanitizer sees a read past a
// plane), and readers of packed YUYV output.

#include <cstdint>
#include <functional>
#include <vector>

namespace velmora::test {

/// Bytes a YUYV buffer starts with, to see which bytes a conversion wrote.
inline constexpr std::uint8_t untouched = 0xEE;

struct Picture420 {
    int width = 0;
    int height = 0;
    int yStride = 0;
    int chromaStride = 0; // of each I420 chroma plane; the NV12 plane's is twice as wide
    std::vector<std::uint8_t> y, u, v, uv;

    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
    std::uint8_t lumaAt(int x, int row) const { return y[row * yStride + x]; }
    std::uint8_t uAt(int x, int row) const { return u[(row / 2) * chromaStride + x / 2]; }
    std::uint8_t vAt(int x, int row) const { return v[(row / 2) * chromaStride + x / 2]; }

    using Sample = std::function<std::uint8_t(int x, int row)>;
    /// `luma` per pixel, `cb` and `cr` per chroma sample (chroma coordinates), rows `padding` bytes
    /// wider than the samples.
    static Picture420 make(int width, int height, const Sample& luma, const Sample& cb, const Sample& cr,
                           int padding = 3) {
        Picture420 p{width, height, width + padding, (width + 1) / 2 + padding, {}, {}, {}, {}};
        const int cw = p.chromaWidth();
        const int ch = p.chromaHeight();
        p.y.assign(static_cast<std::size_t>((height - 1) * p.yStride + width), 0);
        p.u.assign(static_cast<std::size_t>((ch - 1) * p.chromaStride + cw), 0);
        p.v.assign(p.u.size(), 0);
        p.uv.assign(static_cast<std::size_t>((ch - 1) * 2 * p.chromaStride + 2 * cw), 0);
        for (int r = 0; r < height; ++r)
            for (int x = 0; x < width; ++x)
                p.y[r * p.yStride + x] = luma(x, r);
        for (int r = 0; r < ch; ++r)
            for (int x = 0; x < cw; ++x) {
                p.u[r * p.chromaStride + x] = cb(x, r);
                p.v[r * p.chromaStride + x] = cr(x, r);
                p.uv[r * 2 * p.chromaStride + 2 * x] = cb(x, r);
                p.uv[r * 2 * p.chromaStride + 2 * x + 1] = cr(x, r);
            }
        return p;
    }

    /// Every pixel its own luma (20 and up, so never the bars' 16) and every 2 × 2 block its own U
    /// and V: a pixel of the output tells which source pixel it shows. At most 230 pixels.
    static Picture420 numbered(int width, int height) {
        const int cw = (width + 1) / 2;
        return make(
            width, height, [=](int x, int r) { return static_cast<std::uint8_t>(20 + r * width + x); },
            [=](int x, int r) { return static_cast<std::uint8_t>(30 + r * cw + x); },
            [=](int x, int r) { return static_cast<std::uint8_t>(150 + r * cw + x); });
    }

    /// A large picture whose luma is never 16.
    static Picture420 patterned(int width, int height) {
        return make(
            width, height, [](int x, int r) { return static_cast<std::uint8_t>(17 + (7 * x + 3 * r) % 230); },
            [](int x, int r) { return static_cast<std::uint8_t>(40 + (x + r) % 60); },
            [](int x, int r) { return static_cast<std::uint8_t>(160 + (x + 2 * r) % 60); });
    }
};

/// A YUYV picture as a conversion left it.
struct Packed {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;

    explicit Packed(int w, int h)
        : width(w), height(h),
          bytes(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 2, untouched) {}

    std::uint8_t lumaAt(int x, int row) const {
        return bytes[(static_cast<std::size_t>(row) * width + x) * 2];
    }
    /// U for an even column, V for an odd one.
    std::uint8_t chromaAt(int x, int row) const {
        return bytes[(static_cast<std::size_t>(row) * width + x) * 2 + 1];
    }
    std::vector<std::uint8_t> lumaRow(int row) const {
        std::vector<std::uint8_t> luma;
        for (int x = 0; x < width; ++x)
            luma.push_back(lumaAt(x, row));
        return luma;
    }
    bool allUntouched() const {
        for (auto b : bytes)
            if (b != untouched) return false;
        return true;
    }
};

} // namespace velmora::test
