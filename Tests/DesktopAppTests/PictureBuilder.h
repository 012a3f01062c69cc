#pragma once

// Pictures in the library's frame layout, built by the tests.

#include "velmora.h"

#include <cstdint>
#include <vector>

// A picture in the library's layout whose every byte says where it is: plane * 64 + row * 8 +
// column (modulo 256), with rows padded to `pad` bytes beyond what they hold.
struct Picture {
    velmora_frame frame{};
    std::vector<uint8_t> planes[3];

    Picture(velmora_frame_format format, int width, int height, int pad = 3, uint32_t id = 1) {
        frame.format = format;
        frame.width = width;
        frame.height = height;
        frame.frame_id = id;
        frame.capture_us = 1000u * id;
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        const int count = format == VELMORA_FRAME_NV12 ? 2 : 3;
        for (int p = 0; p < count; ++p) {
            const int rowBytes =
                p == 0 ? width : (format == VELMORA_FRAME_NV12 ? 2 * chromaWidth : chromaWidth);
            const int rows = p == 0 ? height : chromaHeight;
            const int stride = rowBytes + pad;
            planes[p].assign(static_cast<std::size_t>(stride * rows), 0xee);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < rowBytes; ++c)
                    planes[p][static_cast<std::size_t>(r * stride + c)] = value(p, r, c);
            frame.planes[p] = planes[p].data();
            frame.strides[p] = stride;
        }
    }
    static uint8_t value(int plane, int row, int column) {
        return static_cast<uint8_t>(plane * 64 + row * 8 + column);
    }
};
