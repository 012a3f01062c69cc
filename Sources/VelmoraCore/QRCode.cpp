/*
 * Turns text into a QR symbol at error-correction level M, in byte mode, using the smallest
 * version that holds it. The bytes become padded data codewords, which are split into blocks,
 * given Reed-Solomon codewords and interleaved. The function patterns are drawn first and mark
 * their modules reserved; codeword placement and masking then touch only the unreserved ones, so
 * that order matters. Unless the caller fixes a mask, all eight are tried on copies and the one
 * with the lowest penalty is kept. Text too long for the largest version gives no symbol.
 */
#include "VelmoraCore/QRCode.h"

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace velmora {

namespace {

// Level-M rows of the standard's error-correction characteristics, indexed by version (entry 0 unused).
constexpr std::array<int, 21> kEccPerBlock = {0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26,
                                              30, 22, 22, 24, 24, 28, 28, 26, 26, 26};
// Number of blocks the codewords are split into, with the same index. Both tables end at version
// 20, so a larger maxVersion would need more entries in each.
constexpr std::array<int, 21> kBlocks = {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16};

constexpr int kByteModeIndicator = 0b0100;

// Modules left for data and error correction once every function pattern of the version is drawn.
constexpr int rawDataModules(int version) {
    // Version 1 gives (16 + 128) · 1 + 64 = 208 modules, or 26 codewords. Version 7 starts at
    // 1744, loses 140 to alignment patterns and 36 to its two version blocks, and keeps 1568, or
    // 196 codewords.
    int modules = (16 * version + 128) * version + 64;
    if (version >= 2) {
        const int alignments = version / 7 + 2;
        modules -= (25 * alignments - 10) * alignments - 55;
        if (version >= 7) modules -= 36;
    }
    return modules;
}

constexpr int rawCodewords(int version) {
    // The division drops leftover modules that cannot fill a codeword: version 2 has 359 modules,
    // so 44 codewords and 7 modules over.
    return rawDataModules(version) / 8;
}

constexpr int dataCodewordCount(int version) {
    return rawCodewords(version) -
           kEccPerBlock[static_cast<std::size_t>(version)] * kBlocks[static_cast<std::size_t>(version)];
}

constexpr int countFieldBits(int version) {
    return version <= 9 ? 8 : 16;
}

// Whether `byteCount` bytes fit `version`: the count fits its field, and mode, count and bytes fit the
// data capacity.
bool fits(std::size_t byteCount, int version) {
    const int c = countFieldBits(version);
    // Version 1 has 16 data codewords, 128 bits; the mode and count take 12, so 14 bytes fit and
    // 15 do not.
    return byteCount < (std::size_t{1} << c) && 4 + static_cast<std::size_t>(c) + 8 * byteCount <=
                                                    8 * static_cast<std::size_t>(dataCodewordCount(version));
}

std::optional<int> versionFor(std::size_t byteCount) {
    // Searches each version in turn instead of computing one, because the wider count field from
    // version 10 on changes the overhead.
    for (int v = QRCode::minVersion; v <= QRCode::maxVersion; ++v) {
        if (fits(byteCount, v)) return v;
    }
    return std::nullopt;
}

// Product in GF(256) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1.
std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0;
    unsigned shifted = a;
    // Shift-and-add multiplication in which XOR stands for addition. Whenever the shifted operand
    // reaches bit 8 it is reduced at once, so it stays within a byte: 0x80 times 2 becomes 0x100,
    // then 0x100 ^ 0x11D = 0x1D.
    for (unsigned rest = b; rest != 0; rest >>= 1) {
        if (rest & 1) product ^= shifted;
        shifted <<= 1;
        if (shifted & 0x100) shifted ^= 0x11D;
    }
    return static_cast<std::uint8_t>(product);
}

// The generator polynomial (x - α^0)(x - α^1)…(x - α^(degree-1)), highest degree first, without its
// leading coefficient (which is always 1).
std::vector<std::uint8_t> generatorPolynomial(int degree) {
    // For degree 2 the list grows from {1} to {1, 1} to {1, 3, 2}, and {3, 2} is returned.
    std::vector<std::uint8_t> poly = {1};
    std::uint8_t root = 1;
    for (int i = 0; i < degree; ++i) {
        // poly × (x + root); subtraction is addition in GF(2^8).
        std::vector<std::uint8_t> next(poly.size() + 1, 0);
        for (std::size_t k = 0; k < poly.size(); ++k) {
            next[k] ^= poly[k];
            next[k + 1] ^= gfMultiply(poly[k], root);
        }
        poly = std::move(next);
        root = gfMultiply(root, 2);
    }
    poly.erase(poly.begin());
    return poly;
}

// The remainder of data(x) × x^degree divided by the generator: the block's error-correction codewords.
std::vector<std::uint8_t> reedSolomonRemainder(ByteView data, const std::vector<std::uint8_t>& generator) {
    // Long division done as a shift register: each codeword is added to the leading term, the
    // register moves up one place, and the generator times that sum is subtracted. The generator's
    // implied leading 1 cancels the term shifted out, which is why it is not stored. The generator
    // must not be empty, since front() is read for each codeword.
    std::vector<std::uint8_t> remainder(generator.size(), 0);
    for (std::uint8_t codeword : data) {
        const std::uint8_t factor = codeword ^ remainder.front();
        remainder.erase(remainder.begin());
        remainder.push_back(0);
        for (std::size_t k = 0; k < remainder.size(); ++k)
            remainder[k] ^= gfMultiply(generator[k], factor);
    }
    return remainder;
}

// Whether the mask inverts the module in column x and row y. Any number outside 0 to 6 is handled
// as mask 7, so callers check the range first.
bool maskCondition(int mask, int x, int y) {
    switch (mask) {
    case 0:
        return (x + y) % 2 == 0;
    case 1:
        return y % 2 == 0;
    case 2:
        return x % 3 == 0;
    case 3:
        return (x + y) % 3 == 0;
    case 4:
        return (y / 2 + x / 3) % 2 == 0;
    case 5:
        return x * y % 2 + x * y % 3 == 0;
    case 6:
        return (x * y % 2 + x * y % 3) % 2 == 0;
    default:
        return ((x + y) % 2 + x * y % 3) % 2 == 0;
    }
}

// Runs and finder-like patterns of one line (a row or a column), read through `at(i)`.
template <typename At>
int linePenalty(int size, At at) {
    constexpr unsigned kFinderLike = 0b10111010000;
    constexpr unsigned kFinderLikeMirrored = 0b00001011101;
    int penalty = 0;
    int runLength = 0;
    bool runColour = false;
    unsigned window = 0;
    for (int i = 0; i < size; ++i) {
        const bool dark = at(i);
        if (i > 0 && dark == runColour) {
            ++runLength;
        } else {
            // A run is scored only when it ends: five modules cost 3, six cost 4. The last run has
            // no colour change after it, so it is scored after the loop.
            if (runLength >= 5) penalty += runLength - 2;
            runColour = dark;
            runLength = 1;
        }
        window = ((window << 1) | (dark ? 1u : 0u)) & 0x7FF;
        // The window starts out as zeros, which look like light modules. Waiting until eleven real
        // modules have been read keeps a line that begins 1011101 from matching the mirrored
        // pattern at its seventh module.
        if (i >= 10 && (window == kFinderLike || window == kFinderLikeMirrored)) penalty += 40;
    }
    if (runLength >= 5) penalty += runLength - 2;
    return penalty;
}

} // namespace

// Starts with every module light and unreserved; version 1 is 21 modules wide. The size must be
// declared before the modules, and those before the reserved flags, because each initialiser reads
// the member before it.
QRCode::QRCode(int version)
    : version_(version), size_(4 * version + 17),
      modules_(static_cast<std::size_t>(size_) * static_cast<std::size_t>(size_), 0),
      reserved_(modules_.size(), 0) {}

std::optional<QRCode> QRCode::encode(std::string_view text) {
    return build(text, std::nullopt);
}

std::optional<QRCode> QRCode::encode(std::string_view text, int mask) {
    if (mask < 0 || mask > 7) return std::nullopt;
    return build(text, mask);
}

std::optional<QRCode> QRCode::build(std::string_view text, std::optional<int> forcedMask) {
    const ByteView data = asBytes(text);
    const auto version = versionFor(data.size());
    if (!version) return std::nullopt;

    QRCode code(*version);
    code.drawFunctionPatterns();
    code.drawCodewords(addErrorCorrection(dataCodewords(data, *version), *version));

    int best = 0;
    if (forcedMask) {
        best = *forcedMask;
    } else {
        // Lowest penalty wins; on a tie the lower-numbered mask stays.
        int bestPenalty = 0;
        for (int mask = 0; mask < 8; ++mask) {
            // Masking flips modules in place, so each trial needs a fresh copy. The format bits
            // are drawn before scoring because they differ by mask and count towards the penalty.
            QRCode candidate = code;
            candidate.apply(mask);
            candidate.drawFormatBits(mask);
            const int penalty = candidate.penalty();
            if (mask == 0 || penalty < bestPenalty) {
                best = mask;
                bestPenalty = penalty;
            }
        }
    }
    code.apply(best);
    code.drawFormatBits(best);
    return code;
}

int QRCode::formatBits(int mask) {
    // Level M's two indicator bits are 00, so the five data bits are just the mask number.
    const int data = mask & 7;
    // Ten shift-and-reduce steps leave the BCH check bits of the five data bits, and the final XOR
    // keeps mask 0 from giving all zeros. For mask 1 the remainder is 0x137, so the result is
    // 0x537 ^ 0x5412 = 0x5125.
    int remainder = data;
    for (int i = 0; i < 10; ++i)
        remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
    return ((data << 10) | remainder) ^ 0x5412;
}

Bytes QRCode::dataCodewords(ByteView data, int version) {
    if (version < minVersion || version > maxVersion) throw std::invalid_argument("QR version out of range");
    if (!fits(data.size(), version)) throw std::invalid_argument("data does not fit the QR version");
    // The single letter "A" in version 1 becomes 0x40 0x14 0x10: mode 0100, count 00000001, byte
    // 0x41 and four terminator bits. Thirteen pad codewords then fill the capacity of 16.
    const std::size_t capacityBits = 8 * static_cast<std::size_t>(dataCodewordCount(version));
    std::vector<bool> bits;
    bits.reserve(capacityBits);
    auto append = [&bits](std::uint32_t value, int width) {
        for (int i = width - 1; i >= 0; --i)
            bits.push_back(((value >> i) & 1) != 0);
    };
    append(kByteModeIndicator, 4);
    append(static_cast<std::uint32_t>(data.size()), countFieldBits(version));
    for (std::uint8_t byte : data)
        append(byte, 8);
    append(0, static_cast<int>(std::min<std::size_t>(4, capacityBits - std::min(capacityBits, bits.size()))));
    while (bits.size() % 8 != 0)
        bits.push_back(false);

    Bytes codewords(bits.size() / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) codewords[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    // XOR with 0xEC ^ 0x11 switches the pad between the two values, so padding alternates and
    // starts with 0xEC.
    for (std::uint8_t pad = 0xEC; codewords.size() < capacityBits / 8; pad ^= 0xEC ^ 0x11)
        codewords.push_back(pad);
    return codewords;
}

Bytes QRCode::addErrorCorrection(ByteView data, int version) {
    if (version < minVersion || version > maxVersion) throw std::invalid_argument("QR version out of range");
    if (data.size() != static_cast<std::size_t>(dataCodewordCount(version)))
        throw std::invalid_argument("wrong number of data codewords for the QR version");
    const auto blockCount = static_cast<std::size_t>(kBlocks[static_cast<std::size_t>(version)]);
    const auto eccLength = static_cast<std::size_t>(kEccPerBlock[static_cast<std::size_t>(version)]);
    const auto raw = static_cast<std::size_t>(rawCodewords(version));
    // When the codewords do not divide evenly, the last blocks carry one extra data codeword.
    // Version 8 has 242 in 4 blocks: two short blocks of 60 and two of 61, holding 38 and 39 data
    // codewords beside 22 for error correction.
    const std::size_t shortBlocks = blockCount - raw % blockCount;
    const std::size_t shortLength = raw / blockCount; // data plus error correction of a short block

    const auto generator = generatorPolynomial(static_cast<int>(eccLength));
    std::vector<Bytes> blocks;
    blocks.reserve(blockCount);
    std::size_t offset = 0;
    for (std::size_t b = 0; b < blockCount; ++b) {
        const std::size_t dataLength = shortLength - eccLength + (b < shortBlocks ? 0 : 1);
        const ByteView blockData = data.subspan(offset, dataLength);
        offset += dataLength;
        Bytes block(blockData.begin(), blockData.end());
        const auto ecc = reedSolomonRemainder(blockData, generator);
        // A dummy codeword keeps every block the same length; interleaving skips it.
        if (b < shortBlocks) block.push_back(0);
        block.insert(block.end(), ecc.begin(), ecc.end());
        blocks.push_back(std::move(block));
    }

    Bytes result;
    result.reserve(raw);
    // Takes one codeword from each block in turn, data first and then error correction. The
    // skipped index is where short blocks hold their dummy, 38 in version 8, so exactly `raw`
    // codewords come out.
    for (std::size_t i = 0; i <= shortLength; ++i) {
        for (std::size_t b = 0; b < blockCount; ++b) {
            if (i == shortLength - eccLength && b < shortBlocks) continue;
            result.push_back(blocks[b][i]);
        }
    }
    return result;
}

int QRCode::penalty() const {
    int penalty = 0;
    for (int y = 0; y < size_; ++y)
        penalty += linePenalty(size_, [&](int x) { return (*this)(x, y); });
    for (int x = 0; x < size_; ++x)
        penalty += linePenalty(size_, [&](int y) { return (*this)(x, y); });

    for (int y = 0; y + 1 < size_; ++y) {
        for (int x = 0; x + 1 < size_; ++x) {
            const bool colour = (*this)(x, y);
            // The squares overlap, so a 3 by 3 area of one colour counts four times and costs 12.
            if (colour == (*this)(x + 1, y) && colour == (*this)(x, y + 1) && colour == (*this)(x + 1, y + 1))
                penalty += 3;
        }
    }

    long dark = 0;
    for (std::uint8_t module : modules_)
        dark += module;
    const long total = static_cast<long>(size_) * size_;
    // The smallest k ≥ 0 with (45 − 5k)% ≤ dark/total ≤ (55 + 5k)%.
    const long k = (std::labs(20 * dark - 10 * total) + total - 1) / total - 1;
    penalty += static_cast<int>(10 * k);
    return penalty;
}

// Sets a module and reserves it, which keeps drawCodewords and apply away from it. Drawing the
// same module again simply replaces its colour.
void QRCode::setFunctionModule(int x, int y, bool dark) {
    modules_[index(x, y)] = dark ? 1 : 0;
    reserved_[index(x, y)] = 1;
}

void QRCode::drawFunctionPatterns() {
    // The timing lines run the full width and height; the finder patterns drawn next overwrite
    // their ends.
    for (int i = 0; i < size_; ++i) {
        setFunctionModule(6, i, i % 2 == 0);
        setFunctionModule(i, 6, i % 2 == 0);
    }

    drawFinderPattern(3, 3);
    drawFinderPattern(size_ - 4, 3);
    drawFinderPattern(3, size_ - 4);

    if (version_ >= 2) {
        const int count = version_ / 7 + 2;
        // Dividing before doubling makes the step even, so the centres are even too and patterns
        // lying on a timing line agree with its alternation. Version 7 has a step of 16 and
        // centres at 6, 22 and 38.
        const int step = (4 * version_ + 2 * count + 1) / (2 * count - 2) * 2;
        std::vector<int> positions(static_cast<std::size_t>(count));
        positions.front() = 6;
        for (int i = 1; i < count; ++i)
            positions[static_cast<std::size_t>(i)] = size_ - 7 - (count - 1 - i) * step;
        for (int i = 0; i < count; ++i) {
            for (int j = 0; j < count; ++j) {
                const bool first = i == 0, last = i == count - 1;
                const bool rowFirst = j == 0, rowLast = j == count - 1;
                // The three corners held by finder patterns.
                if ((first && rowFirst) || (first && rowLast) || (last && rowFirst)) continue;
                drawAlignmentPattern(positions[static_cast<std::size_t>(i)],
                                     positions[static_cast<std::size_t>(j)]);
            }
        }
    }

    // A placeholder that reserves both format areas and sets the dark module; the real mask's
    // information replaces it at the end.
    drawFormatBits(0);
    drawVersion();
}

void QRCode::drawFinderPattern(int centerX, int centerY) {
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            const int x = centerX + dx, y = centerY + dy;
            if (x < 0 || y < 0 || x >= size_ || y >= size_) continue;
            // Distance in square rings: 0 and 1 form the dark core, 2 a light ring, 3 the dark
            // border and 4 the light separator, which is clipped where it leaves the symbol.
            const int distance = std::max(std::abs(dx), std::abs(dy));
            setFunctionModule(x, y, distance != 2 && distance != 4);
        }
    }
}

void QRCode::drawAlignmentPattern(int centerX, int centerY) {
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx)
            setFunctionModule(centerX + dx, centerY + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
}

void QRCode::drawFormatBits(int mask) {
    const int bits = formatBits(mask);
    auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };

    // First copy, around the top-left finder pattern. Bits 6 to 8 are placed singly to step over
    // the timing lines in row 6 and column 6.
    for (int i = 0; i <= 5; ++i)
        setFunctionModule(8, i, bit(i));
    setFunctionModule(8, 7, bit(6));
    setFunctionModule(8, 8, bit(7));
    setFunctionModule(7, 8, bit(8));
    for (int i = 9; i < 15; ++i)
        setFunctionModule(14 - i, 8, bit(i));

    // Second copy, split in two: bits 0 to 7 run left from the right edge along row 8, and bits 8
    // to 14 run down column 8 to the bottom edge.
    for (int i = 0; i < 8; ++i)
        setFunctionModule(size_ - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i)
        setFunctionModule(8, size_ - 15 + i, bit(i));

    setFunctionModule(8, size_ - 8, true);
}

void QRCode::drawVersion() {
    if (version_ < 7) return;
    // Twelve BCH check bits follow the six version bits; version 7 gives 0x7C94. The two copies
    // are transposes of each other, beside the top-right and bottom-left finder patterns.
    int remainder = version_;
    for (int i = 0; i < 12; ++i)
        remainder = (remainder << 1) ^ ((remainder >> 11) * 0x1F25);
    const long bits = static_cast<long>(version_) << 12 | remainder;
    for (int i = 0; i < 18; ++i) {
        const bool dark = ((bits >> i) & 1) != 0;
        const int a = size_ - 11 + i % 3, b = i / 3;
        setFunctionModule(a, b, dark);
        setFunctionModule(b, a, dark);
    }
}

void QRCode::drawCodewords(const Bytes& codewords) {
    const std::size_t totalBits = codewords.size() * 8;
    std::size_t next = 0;
    for (int right = size_ - 1; right >= 1; right -= 2) {
        // The vertical timing pattern's column is never part of a pair.
        if (right == 6) right = 5;
        // Column pairs alternate in direction, beginning upwards at the right edge: in version 1,
        // right = 20 goes up and 18 goes down. The move from 6 to 5 keeps the alternation intact.
        const bool upward = ((right + 1) & 2) == 0;
        for (int step = 0; step < size_; ++step) {
            const int y = upward ? size_ - 1 - step : step;
            for (int x = right; x >= right - 1; --x) {
                // Bits go in most significant first. Modules left after the last bit, seven in
                // version 2, stay light here but are still masked later.
                if (reserved_[index(x, y)] || next >= totalBits) continue;
                modules_[index(x, y)] = (codewords[next / 8] >> (7 - next % 8)) & 1;
                ++next;
            }
        }
    }
}

// XOR makes this its own inverse: applying the same mask twice restores the modules. Reserved
// modules are left alone.
void QRCode::apply(int mask) {
    for (int y = 0; y < size_; ++y) {
        for (int x = 0; x < size_; ++x) {
            if (!reserved_[index(x, y)] && maskCondition(mask, x, y)) modules_[index(x, y)] ^= 1;
        }
    }
}

} // namespace velmora
