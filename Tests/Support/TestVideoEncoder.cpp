/*
 * Turns a picture number into one compressed H.264 or HEVC access unit, and reads such a number
 * back from decoded luma. The constructor opens a libavcodec encoder and allocates one frame and
 * one packet, which encode reuses from call to call: draw paints the frame, the encoder takes it,
 * and the packet's bytes are copied out before the packet is released. Drawing and reading share
 * cellsFor, so they agree on where the cells lie as long as the picture keeps its size.
 */
#include "Support/TestVideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <stdexcept>
#include <string>

// libx265 (3.5, Debian's) does not free everything it allocates when an encoder is opened (its frame
// filters and copied parameter strings). LeakSanitizer reads this list from any executable that
// defines it; only the encoding library's own allocations are named.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace velmora::test {

namespace {

// The number's cells: two rows of 32 bits near the top, the second row inverted.
constexpr int bits = 32;

struct Cells {
    int width;
    int height;
    int top;
};

// In pixels. Sixteen cells span the width, so a row of 32 bits takes two lines. At 320x640 a cell
// is 20 wide and 16 high, and the four lines cover y 40 to 103.
Cells cellsFor(int width, int height) {
    return {width / 16, std::max(16, height / 40), height / 16};
}

} // namespace

TestVideoEncoder::TestVideoEncoder(Options options) : options_(options) {
    const char* name = options.codec == CodecKind::hevc ? "libx265" : "libx264";
    const AVCodec* encoder = avcodec_find_encoder_by_name(name);
    if (!encoder) throw std::runtime_error(std::string("no encoder ") + name);
    context_ = avcodec_alloc_context3(encoder);
    context_->width = options.width;
    context_->height = options.height;
    context_->time_base = AVRational{1, options.fps};
    context_->framerate = AVRational{options.fps, 1};
    context_->pix_fmt = options.tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    context_->max_b_frames = 0;
    context_->gop_size = 1'000'000; // key frames only when asked for
    context_->bit_rate = options.bitRate;
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    // Without this the encoder would buffer pictures for lookahead, and encode, which expects a
    // packet straight after each frame, would throw.
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context_->priv_data, "forced-idr", "1", 0);
    if (options.codec == CodecKind::hevc) {
        av_opt_set(context_->priv_data, "x265-params",
                   "bframes=0:repeat-headers=1:scenecut=0:open-gop=0:keyint=1000000:log-level=error", 0);
    } else {
        // x264 names its level "log" and takes a number (0: errors only); "log-level" is x265's.
        av_opt_set(context_->priv_data, "x264-params", "repeat-headers=1:scenecut=0:log=0", 0);
    }
    // The destructor does not run when a constructor throws, so the context is freed here.
    if (avcodec_open2(context_, encoder, nullptr) < 0) {
        avcodec_free_context(&context_);
        throw std::runtime_error(std::string("cannot open ") + name);
    }
    picture_ = av_frame_alloc();
    picture_->format = context_->pix_fmt;
    picture_->width = options.width;
    picture_->height = options.height;
    if (av_frame_get_buffer(picture_, 0) < 0) throw std::runtime_error("no picture buffer");
    packet_ = av_packet_alloc();
}

TestVideoEncoder::~TestVideoEncoder() {
    // Drained before closing, as an encoder should be.
    if (context_ && avcodec_send_frame(context_, nullptr) == 0) {
        // The null frame above starts draining; packets are taken until the encoder reports its
        // end.
        while (avcodec_receive_packet(context_, packet_) == 0)
            av_packet_unref(packet_);
    }
    av_packet_free(&packet_);
    av_frame_free(&picture_);
    avcodec_free_context(&context_);
}

void TestVideoEncoder::draw(std::uint32_t number) {
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame a
    // buffer of its own before it is painted over.
    av_frame_make_writable(picture_);
    const int w = options_.width, h = options_.height;
    const bool wide = options_.tenBit;
    auto put = [&](int plane, int x, int y, int value) {
        auto* row = picture_->data[plane] + static_cast<std::ptrdiff_t>(y) * picture_->linesize[plane];
        if (wide) {
            // linesize counts bytes but x counts samples, so the cast comes after the row is
            // found. Shifting scales 8-bit levels to 10 bits: 235 becomes 940.
            reinterpret_cast<std::uint16_t*>(row)[x] = static_cast<std::uint16_t>(value << 2);
        } else {
            row[x] = static_cast<std::uint8_t>(value);
        }
    };
    // A diagonal gradient that moves with the picture number, so that every picture differs.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            put(0, x, y, 48 + ((x + y + static_cast<int>(number) * 4) & 127));
    // 4:2:0 chroma planes have half the width and height. U stays within 128 to 159 and V within
    // 97 to 128.
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            put(1, x, y, 128 + ((x + static_cast<int>(number)) & 31));
            put(2, x, y, 128 - ((y + static_cast<int>(number)) & 31));
        }
    const auto cells = cellsFor(w, h);
    for (int row = 0; row < 2; ++row)
        for (int bit = 0; bit < bits; ++bit) {
            // Row 0 draws the bit as it is, row 1 its inverse.
            const bool set = ((number >> bit) & 1) != (row == 1);
            const int x0 = (bit % 16) * cells.width;
            // At 320x640, bit 17 of the inverted row starts at x 20, y 40 + 3 * 16 = 88.
            const int y0 = cells.top + (row * 2 + bit / 16) * cells.height;
            for (int y = y0; y < y0 + cells.height && y < h; ++y)
                for (int x = x0; x < x0 + cells.width && x < w; ++x)
                    put(0, x, y, set ? 235 : 16);
        }
}

TestVideoEncoder::Unit TestVideoEncoder::encode(std::uint32_t number, bool key) {
    draw(number);
    picture_->pts = number;
    const bool idr = key || first_;
    first_ = false;
    // The frame is reused, so the type must be set back to NONE, which leaves the choice to the
    // encoder, after a forced key picture.
    picture_->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    picture_->key_frame = idr ? 1 : 0;
    if (avcodec_send_frame(context_, picture_) < 0) throw std::runtime_error("encoder refused a picture");
    Unit unit;
    const int received = avcodec_receive_packet(context_, packet_);
    if (received < 0) throw std::runtime_error("encoder gave no unit for a picture");
    unit.data.assign(packet_->data, packet_->data + packet_->size);
    unit.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(packet_);
    return unit;
}

std::optional<std::uint32_t> TestVideoEncoder::readNumber(const std::uint8_t* luma, int stride, int width,
                                                          int height) {
    const auto cells = cellsFor(width, height);
    auto cell = [&](int row, int bit) {
        const int cx = (bit % 16) * cells.width + cells.width / 2;
        const int cy = cells.top + (row * 2 + bit / 16) * cells.height + cells.height / 2;
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                sum += luma[static_cast<std::ptrdiff_t>(cy + dy) * stride + cx + dx];
        // The mean of nine samples around the centre evens out compression noise and keeps clear
        // of blurred edges; 128 lies about midway between the drawn 16 and 235.
        return sum / 9 >= 128;
    };
    std::uint32_t number = 0;
    for (int bit = 0; bit < bits; ++bit) {
        const bool set = cell(0, bit);
        // The two copies must differ. Equal ones mean a damaged picture or one without a number,
        // so no number is returned rather than a wrong one.
        if (set == cell(1, bit)) return std::nullopt;
        if (set) number |= std::uint32_t{1} << bit;
    }
    return number;
}

} // namespace velmora::test
