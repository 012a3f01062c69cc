#include "VelmoraDesktop/YUYV.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace velmora::YUYV {
namespace {

using Source = std::span<const std::uint8_t>;
using Output = std::span<std::uint8_t>;

// Whether `plane` holds `rows` rows of `rowBytes` bytes, `stride` bytes apart. Nothing to hold
// always fits. In 64 bits: the sizes are ints, so no product overflows.
bool holds(Source plane, int stride, std::int64_t rows, std::int64_t rowBytes) {
    if (rows <= 0 || rowBytes <= 0) return true;
    if (stride < rowBytes) return false;
    return static_cast<std::uint64_t>((rows - 1) * stride + rowBytes) <= plane.size();
}

bool outputHolds(Output into, int width, int height) {
    return width > 0 && height > 0 && bytes(width, height) <= into.size();
}

// `count` pairs of one row: the luma row, the chroma rows with their samples `chromaStep` bytes
// apart (1 for the planes of I420, 2 for the interleaved plane of NV12) and the output row, which
// never overlaps a source (it is the caller's own buffer).
template <int chromaStep>
void packPairs(const std::uint8_t* __restrict y, const std::uint8_t* __restrict u,
               const std::uint8_t* __restrict v, std::uint8_t* __restrict o, int count) {
    for (int k = 0; k < count; ++k) {
        o[4 * k] = y[2 * k];
        o[4 * k + 1] = u[chromaStep * k];
        o[4 * k + 2] = y[2 * k + 1];
        o[4 * k + 3] = v[chromaStep * k];
    }
}

// The plain packing of a 4:2:0 picture. A row goes in blocks of a fixed number of pairs, whose
// loop the compiler vectorises at -O2, and the pairs left over one by one.
template <int chromaStep>
void pack(int width, int height, const std::uint8_t* y, int yStride, const std::uint8_t* u, int uStride,
          const std::uint8_t* v, int vStride, std::uint8_t* out) {
    constexpr int block = 16;
    const int pairs = width / 2;
    const std::size_t outStride = static_cast<std::size_t>(width) * 2;
    for (int r = 0; r < height; ++r) {
        const std::uint8_t* yRow = y + static_cast<std::ptrdiff_t>(r) * yStride;
        const std::uint8_t* uRow = u + static_cast<std::ptrdiff_t>(r / 2) * uStride;
        const std::uint8_t* vRow = v + static_cast<std::ptrdiff_t>(r / 2) * vStride;
        std::uint8_t* o = out + r * outStride;
        int k = 0;
        for (; k + block <= pairs; k += block)
            packPairs<chromaStep>(yRow + 2 * k, uRow + chromaStep * k, vRow + chromaStep * k, o + 4 * k,
                                  block);
        packPairs<chromaStep>(yRow + 2 * k, uRow + chromaStep * k, vRow + chromaStep * k, o + 4 * k,
                              pairs - k);
    }
}

// One source plane as the fit reads it.
struct Plane {
    Source bytes;
    int stride = 0;
    // A picture coordinate is shifted right by this many bits to index the plane (0 for luma, 1
    // for 4:2:0 chroma, on both axes).
    int shift = 0;
    // Bytes from one sample to the next within a row (2 for the interleaved chroma of NV12).
    int step = 1;

    // Whether the plane holds every sample of a `width` × `height` picture.
    bool holdsPicture(int width, int height) const {
        return holds(bytes, stride, ((height - 1) >> shift) + 1,
                     static_cast<std::int64_t>((width - 1) >> shift) * step + 1);
    }
};

void fillBlack(std::uint8_t* o, int pairs) {
    for (int k = 0; k < pairs; ++k) {
        o[4 * k] = blackLuma;
        o[4 * k + 1] = blackChroma;
        o[4 * k + 2] = blackLuma;
        o[4 * k + 3] = blackChroma;
    }
}

// `count` pairs of an output row inside the picture, each from its four source offsets. The
// output never overlaps the sources or the offsets, so nothing is reloaded after a store.
void gatherPairs(const std::uint8_t* __restrict yRow, const std::uint8_t* __restrict uRow,
                 const std::uint8_t* __restrict vRow, const std::ptrdiff_t* __restrict at,
                 std::uint8_t* __restrict o, int count) {
    for (int k = 0; k < count; ++k) {
        o[4 * k] = yRow[at[4 * k]];
        o[4 * k + 1] = uRow[at[4 * k + 1]];
        o[4 * k + 2] = yRow[at[4 * k + 2]];
        o[4 * k + 3] = vRow[at[4 * k + 3]];
    }
}

// The nearest-neighbour fit behind fitI420 and fitNV12. The maps from output columns and rows to
// source offsets are built once per call, so the per-pixel loop only adds two offsets and copies a
// byte. Every offset stays inside the plane: a mapped column or row never leaves 0 to width - 1
// (height - 1), and holdsPicture checked the planes for the whole picture.
void fit(int width, int height, int outWidth, int outHeight, CameraOrientation orientation, Output into,
         const Plane& y, const Plane& u, const Plane& v) {
    if (width < 1 || height < 1 || !outputHolds(into, outWidth, outHeight)) return;
    if (!y.holdsPicture(width, height) || !u.holdsPicture(width, height) || !v.holdsPicture(width, height))
        return;
    const CameraOrientation turn(orientation.rotation, orientation.mirrored);
    const int rotation = turn.rotation;
    const bool sideways = rotation == 90 || rotation == 270;
    const std::int64_t rw = sideways ? height : width;
    const std::int64_t rh = sideways ? width : height;
    const int fw = static_cast<int>(std::min<std::int64_t>(rw * outHeight / rh, outWidth));
    const int fh = static_cast<int>(std::min<std::int64_t>(rh * outWidth / rw, outHeight));
    const int x0 = (outWidth - fw) / 2;
    const int y0 = (outHeight - fh) / 2;

    // Output column -> source column (source row when sideways), -1 in the bars.
    std::vector<int> columns(static_cast<std::size_t>(outWidth), -1);
    for (int i = 0; i < fw; ++i) {
        auto s = static_cast<int>(i * rw / fw);
        if (turn.mirrored) s = static_cast<int>(rw) - 1 - s;
        columns[x0 + i] = rotation == 180 ? width - 1 - s : rotation == 90 ? height - 1 - s : s;
    }
    // Output row -> source row (source column when sideways), -1 in the bars.
    std::vector<int> rows(static_cast<std::size_t>(outHeight), -1);
    for (int j = 0; j < fh; ++j) {
        const auto s = static_cast<int>(j * rh / fh);
        rows[y0 + j] = rotation == 270 || rotation == 180 ? static_cast<int>(rh) - 1 - s : s;
    }

    auto columnOffset = [&](const Plane& p, int x) {
        return static_cast<std::ptrdiff_t>(columns[x] >> p.shift) * (sideways ? p.stride : p.step);
    };
    auto rowOffset = [&](const Plane& p, int row) {
        return static_cast<std::ptrdiff_t>(row >> p.shift) * (sideways ? p.step : p.stride);
    };
    // Per output pair, the four source offsets of its bytes: the luma and U of its even column, the
    // luma and V of its odd one, side by side so that a row reads one array front to back. Entries of
    // bar columns are never read.
    const int pairs = outWidth / 2;
    std::vector<std::ptrdiff_t> pairColumns(static_cast<std::size_t>(pairs) * 4, 0);
    for (int k = 0; k < pairs; ++k) {
        if (columns[2 * k] >= 0) {
            pairColumns[4 * k] = columnOffset(y, 2 * k);
            pairColumns[4 * k + 1] = columnOffset(u, 2 * k);
        }
        if (columns[2 * k + 1] >= 0) {
            pairColumns[4 * k + 2] = columnOffset(y, 2 * k + 1);
            pairColumns[4 * k + 3] = columnOffset(v, 2 * k + 1);
        }
    }
    // The pairs whose two columns both show the picture; the pairs outside [inFirst, inEnd) are in or
    // next to the bars and take the column-by-column path.
    const int inFirst = std::min((x0 + 1) / 2, pairs);
    const int inEnd = std::clamp((x0 + fw) / 2, inFirst, pairs);

    const std::size_t outStride = static_cast<std::size_t>(outWidth) * 2;
    for (int r = 0; r < outHeight; ++r) {
        std::uint8_t* o = into.data() + r * outStride;
        if (rows[r] < 0) {
            fillBlack(o, pairs);
            continue;
        }
        const std::uint8_t* yRow = y.bytes.data() + rowOffset(y, rows[r]);
        const std::uint8_t* uRow = u.bytes.data() + rowOffset(u, rows[r]);
        const std::uint8_t* vRow = v.bytes.data() + rowOffset(v, rows[r]);
        auto edgePair = [&](int k) {
            const bool left = columns[2 * k] >= 0;
            const bool right = columns[2 * k + 1] >= 0;
            const std::ptrdiff_t* at = &pairColumns[4 * static_cast<std::size_t>(k)];
            o[4 * k] = left ? yRow[at[0]] : blackLuma;
            o[4 * k + 1] = left ? uRow[at[1]] : blackChroma;
            o[4 * k + 2] = right ? yRow[at[2]] : blackLuma;
            o[4 * k + 3] = right ? vRow[at[3]] : blackChroma;
        };
        for (int k = 0; k < inFirst; ++k)
            edgePair(k);
        gatherPairs(yRow, uRow, vRow, pairColumns.data() + 4 * static_cast<std::size_t>(inFirst),
                    o + 4 * static_cast<std::size_t>(inFirst), inEnd - inFirst);
        for (int k = inEnd; k < pairs; ++k)
            edgePair(k);
    }
}

// Studio-range BT.601, grouped as the reference computes it, so that every result rounds the same.
double lumaOf(const std::uint8_t* p) {
    return ((65.481 * p[0] + 128.553 * p[1]) + 24.966 * p[2]) / 255 + 16;
}
double blueDifferenceOf(const std::uint8_t* p) {
    return ((-37.797 * p[0] - 74.203 * p[1]) + 112 * p[2]) / 255 + 128;
}
double redDifferenceOf(const std::uint8_t* p) {
    return ((112 * p[0] - 93.786 * p[1]) - 18.214 * p[2]) / 255 + 128;
}

// Nearest integer, halves away from zero, within 0 to 255.
std::uint8_t quantised(double x) {
    if (!(x > 0)) return 0;
    return static_cast<std::uint8_t>(std::min(std::round(x), 255.0));
}

} // namespace

std::size_t bytes(int width, int height) {
    if (width < 1 || height < 1) return 0;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2;
}

void fromI420(int width, int height, Source y, int yStride, Source u, int uStride, Source v, int vStride,
              Output into) {
    if (!outputHolds(into, width, height)) return;
    const std::int64_t pairs = width / 2;
    const std::int64_t chromaRows = (height + 1) / 2;
    if (!holds(y, yStride, height, 2 * pairs) || !holds(u, uStride, chromaRows, pairs) ||
        !holds(v, vStride, chromaRows, pairs))
        return;
    if (pairs == 0) return;
    pack<1>(width, height, y.data(), yStride, u.data(), uStride, v.data(), vStride, into.data());
}

void fromNV12(int width, int height, Source y, int yStride, Source uv, int uvStride, Output into) {
    if (!outputHolds(into, width, height)) return;
    const std::int64_t pairs = width / 2;
    if (!holds(y, yStride, height, 2 * pairs) || !holds(uv, uvStride, (height + 1) / 2, 2 * pairs)) return;
    if (pairs == 0) return;
    pack<2>(width, height, y.data(), yStride, uv.data(), uvStride, uv.data() + 1, uvStride, into.data());
}

void fitI420(int width, int height, Source y, int yStride, Source u, int uStride, Source v, int vStride,
             int outWidth, int outHeight, Output into, CameraOrientation orientation) {
    fit(width, height, outWidth, outHeight, orientation, into, Plane{y, yStride, 0, 1},
        Plane{u, uStride, 1, 1}, Plane{v, vStride, 1, 1});
}

void fitNV12(int width, int height, Source y, int yStride, Source uv, int uvStride, int outWidth,
             int outHeight, Output into, CameraOrientation orientation) {
    // The V samples are the odd bytes of the interleaved plane: the plane seen from its second byte.
    const Source v = uv.empty() ? uv : uv.subspan(1);
    fit(width, height, outWidth, outHeight, orientation, into, Plane{y, yStride, 0, 1},
        Plane{uv, uvStride, 1, 2}, Plane{v, uvStride, 1, 2});
}

void fromRGBA(int width, int height, Source rgba, int stride, Output into) {
    if (!outputHolds(into, width, height)) return;
    const int pairs = width / 2;
    if (!holds(rgba, stride, height, static_cast<std::int64_t>(pairs) * 8) || pairs == 0) return;
    const std::size_t outStride = static_cast<std::size_t>(width) * 2;
    for (int r = 0; r < height; ++r) {
        const std::uint8_t* row = rgba.data() + static_cast<std::ptrdiff_t>(r) * stride;
        std::uint8_t* o = into.data() + r * outStride;
        for (int k = 0; k < pairs; ++k) {
            const std::uint8_t* p0 = row + 8 * k;
            const std::uint8_t* p1 = p0 + 4;
            o[4 * k] = quantised(lumaOf(p0));
            o[4 * k + 1] = quantised((blueDifferenceOf(p0) + blueDifferenceOf(p1)) * 0.5);
            o[4 * k + 2] = quantised(lumaOf(p1));
            o[4 * k + 3] = quantised((redDifferenceOf(p0) + redDifferenceOf(p1)) * 0.5);
        }
    }
}

} // namespace velmora::YUYV
