#pragma once

#include "VelmoraCore/Bytes.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora {

/// The module matrix of a QR Code Model 2 symbol (ISO/IEC 18004) holding a text: byte mode,
/// error-correction level M, versions 1 to 20, mask chosen by the penalty rules. No quiet zone.
class QRCode {
public:
    static constexpr int minVersion = 1;
    static constexpr int maxVersion = 20;

    /// Encodes the text's UTF-8 bytes as they are (no normalisation, no ECI). No value when they do not
    /// fit a version-20 symbol at level M (more than 666 bytes).
    static std::optional<QRCode> encode(std::string_view text);
    /// As encode(text), but with the given mask (0 to 7) instead of the one with the lowest penalty;
    /// no value for any other mask number. For comparing the symbols of all masks.
    static std::optional<QRCode> encode(std::string_view text, int mask);

    /// Symbol version, 1 to 20.
    int version() const { return version_; }
    /// Modules per side, 4 × version + 17.
    int size() const { return size_; }
    /// The module in column x, row y; true is dark. Anything outside the symbol reads as light.
    bool operator()(int x, int y) const {
        if (x < 0 || y < 0 || x >= size_ || y >= size_) return false;
        return modules_[index(x, y)] != 0;
    }

    /// The 15-bit format information for level M and `mask` (0 to 7; only the low three bits count).
    static int formatBits(int mask);

    /// The data codewords of `version` for `data`: mode, count, bytes, terminator and padding. Throws
    /// std::invalid_argument when the version is outside 1 to 20 or the data does not fit it.
    static Bytes dataCodewords(ByteView data, int version);
    /// The data codewords split into blocks, each followed by its error-correction codewords, and
    /// interleaved into the final codeword sequence. Throws std::invalid_argument when the version is
    /// outside 1 to 20 or `data` is not exactly that version's number of data codewords.
    static Bytes addErrorCorrection(ByteView data, int version);
    /// The mask-selection penalty of the symbol as it stands (runs, 2 × 2 blocks, finder-like
    /// patterns and dark/light balance), function patterns included.
    int penalty() const;

    bool operator==(const QRCode&) const = default;

private:
    explicit QRCode(int version);
    static std::optional<QRCode> build(std::string_view text, std::optional<int> forcedMask);

    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(size_) + static_cast<std::size_t>(x);
    }
    void setFunctionModule(int x, int y, bool dark);
    void drawFunctionPatterns();
    void drawFinderPattern(int centerX, int centerY);
    void drawAlignmentPattern(int centerX, int centerY);
    void drawFormatBits(int mask);
    void drawVersion();
    void drawCodewords(const Bytes& codewords);
    void apply(int mask);

    int version_;
    int size_;
    std::vector<std::uint8_t> modules_;
    std::vector<std::uint8_t> reserved_;
};

} // namespace velmora
