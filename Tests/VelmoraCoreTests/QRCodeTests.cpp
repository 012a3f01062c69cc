/*
 * Tests the QR encoder against facts it does not supply itself: capacity, format and version
 * tables, a separate field arithmetic, a plainly written penalty count and the zbarimg reader. The
 * first tests take the work apart: version choice, fixed patterns, data codewords, error
 * correction, interleaving and mask choice. The last ones render whole symbols to image files and
 * compare the bytes zbarimg reads with the text that went in. Generated texts are the same on
 * every run, so a failure can be repeated.
 */
#include "VelmoraCore/QRCode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace velmora;

namespace {

// Byte-mode capacities of versions 1 to 20 at level M (index 0 unused).
constexpr std::array<std::size_t, 21> kCapacity = {0,   14,  26,  42,  62,  84,  106, 122, 152, 180, 213,
                                                   251, 287, 331, 362, 412, 450, 504, 560, 624, 666};

// Printable ASCII of the given length, different for every length and the same on every run.
std::string asciiText(std::size_t length) {
    std::string text;
    text.reserve(length);
    std::uint32_t state = 0x9E3779B9u ^ static_cast<std::uint32_t>(length);
    for (std::size_t i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top eight bits choose one of 95 characters, from space (0x20) to "~" (0x7E). The low
        // bits of such a generator repeat after short periods, so they are left out.
        text += static_cast<char>(0x20 + (state >> 24) % 95);
    }
    return text;
}

std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// Collects the 15 format bits, the module for bit i going into bit i of the result. The first copy
// bends around the top-left finder: down column 8, then left along row 8. It steps over row 6 and
// column 6, which hold the timing patterns, so i = 6 reads (8, 7) and i = 9 reads (5, 8).
int readFormatCopy(const QRCode& code, bool second) {
    const int size = code.size();
    int bits = 0;
    for (int i = 0; i < 15; ++i) {
        int x, y;
        if (!second) {
            if (i <= 5)
                x = 8, y = i;
            else if (i == 6)
                x = 8, y = 7;
            else if (i == 7)
                x = 8, y = 8;
            else if (i == 8)
                x = 7, y = 8;
            else
                x = 14 - i, y = 8;
        } else {
            // The second copy is split: bits 0 to 7 run left from the right edge, bits 8 to 14 run
            // down to the bottom edge. In a symbol of size 21, i = 7 reads (13, 8) and i = 8 reads
            // (8, 14), just below the dark module at (8, 13).
            if (i <= 7)
                x = size - 1 - i, y = 8;
            else
                x = 8, y = size - 15 + i;
        }
        bits |= (code(x, y) ? 1 : 0) << i;
    }
    return bits;
}

// The version block above the bottom-left finder (transposed = false) or left of the top-right one.
int readVersionBlock(const QRCode& code, bool transposed) {
    int bits = 0;
    for (int i = 0; i < 18; ++i) {
        // The block is three modules by six: a takes the values size - 11 to size - 9, b the
        // values 0 to 5. In version 7, of size 45, bit 4 has a = 35 and b = 1. The two copies
        // mirror each other across the diagonal, so swapping the coordinates reads the other one.
        const int a = code.size() - 11 + i % 3, b = i / 3;
        bits |= ((transposed ? code(b, a) : code(a, b)) ? 1 : 0) << i;
    }
    return bits;
}

// GF(256) with 0x11D through log and antilog tables, so that the syndrome check below does not share
// the encoder's arithmetic.
struct GaloisField {
    // Zero has no logarithm, and its entry merely stays 0. That is why multiply deals with zero
    // before it looks anything up.
    std::array<int, 256> log{};
    std::array<int, 255> exp{};
    GaloisField() {
        int x = 1;
        // Walks through the powers of 2. When doubling passes 255, the XOR brings the value back
        // to eight bits: 128 becomes 256, then 256 ^ 0x11D = 29. The 255 steps meet each nonzero
        // value once, so both tables are complete.
        for (int i = 0; i < 255; ++i) {
            exp[i] = x;
            log[x] = i;
            x <<= 1;
            if (x & 0x100) x ^= 0x11D;
        }
    }
    int multiply(int a, int b) const {
        if (a == 0 || b == 0) return 0;
        // Multiplying adds the logarithms, modulo the cycle length of 255: 2 times 128 is exp[1 +
        // 7] = 29.
        return exp[(log[a] + log[b]) % 255];
    }
    // The codeword (first = highest degree) evaluated at α^power.
    int evaluate(const std::vector<int>& codeword, int power) const {
        // Horner's rule, with XOR as the field's addition: the value so far is multiplied by the
        // point, then the next codeword is added. Leading zeros therefore change nothing.
        int value = 0;
        for (int c : codeword)
            value = multiply(value, exp[power % 255]) ^ c;
        return value;
    }
};

// The penalty rules written out plainly, straight from their definitions.
int referencePenalty(const QRCode& code) {
    const int n = code.size();
    // Holds every row and every column as text, so the run and pattern rules below cover both
    // directions with one loop.
    std::vector<std::string> lines;
    for (int y = 0; y < n; ++y) {
        std::string row, column;
        for (int x = 0; x < n; ++x) {
            row += code(x, y) ? '1' : '0';
            column += code(y, x) ? '1' : '0';
        }
        lines.push_back(row);
        lines.push_back(column);
    }
    int penalty = 0;
    for (const auto& line : lines) {
        for (std::size_t start = 0; start < line.size();) {
            std::size_t end = start;
            while (end < line.size() && line[end] == line[start])
                ++end;
            // A run of five costs 3 and each further module one more, so a run of seven costs 5.
            if (end - start >= 5) penalty += static_cast<int>(end - start) - 2;
            start = end;
        }
        for (const char* pattern : {"10111010000", "00001011101"}) {
            // Goes on from at + 1 and not from the end of the match, so overlapping matches count
            // too. Only modules of the symbol are searched; the light margin around it does not
            // complete a pattern.
            for (auto at = line.find(pattern); at != std::string::npos; at = line.find(pattern, at + 1))
                penalty += 40;
        }
    }
    for (int y = 0; y + 1 < n; ++y) {
        for (int x = 0; x + 1 < n; ++x) {
            // Squares may overlap: a 3 by 3 area of one colour holds four of them and costs 12.
            if (code(x, y) == code(x + 1, y) && code(x, y) == code(x, y + 1) &&
                code(x, y) == code(x + 1, y + 1))
                penalty += 3;
        }
    }
    long dark = 0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x)
            dark += code(x, y) ? 1 : 0;
    }
    const long total = static_cast<long>(n) * n;
    int k = 0;
    // Looks for the smallest k with the dark share between 45 - 5k and 55 + 5k percent, ends
    // included, in whole numbers to avoid rounding. With 57 percent dark, k = 1 widens the band to
    // 40 to 60 and adds 10. The loop ends at k = 9 at the latest, where the band is 0 to 100.
    while (!((45 - 5 * k) * total <= 100 * dark && 100 * dark <= (55 + 5 * k) * total))
        ++k;
    return penalty + 10 * k;
}

} // namespace

TEST(QRCode, ChoosesTheSmallestVersionThatFits) {
    struct Case {
        std::string text;
        std::optional<int> version;
    };
    std::vector<Case> cases = {
        {"", 1},
        {asciiText(14), 1},
        {asciiText(15), 2},
        {asciiText(180), 9},
        {asciiText(181), 10}, // the count field grows to 16 bits here
        {asciiText(666), 20},
        {asciiText(667), std::nullopt},
        {asciiText(5000), std::nullopt},
        {repeated("\xC3\xA9", 333), 20}, // two UTF-8 bytes each
        {repeated("\xC3\xA9", 334), std::nullopt},
        {repeated("\xE2\x82\xAC", 222), 20},
    };
    for (int v = 1; v <= 20; ++v) {
        // Covers both sides of each boundary: the longest text that fits version v, and one byte
        // more. Version 20 has no successor; its overflow is the 667-byte case above.
        cases.push_back({asciiText(kCapacity[v]), v});
        if (v < 20) cases.push_back({asciiText(kCapacity[v] + 1), v + 1});
    }
    for (const auto& c : cases) {
        const auto code = QRCode::encode(c.text);
        ASSERT_EQ(code.has_value(), c.version.has_value()) << c.text.size() << " bytes";
        if (!code) continue;
        EXPECT_EQ(code->version(), *c.version) << c.text.size() << " bytes";
        // Gives 21 modules a side for version 1 and 97 for version 20.
        EXPECT_EQ(code->size(), 4 * *c.version + 17);
    }
}

TEST(QRCode, FormatBitsMatchTheLevelMTable) {
    const std::array<int, 8> expected = {0x5412, 0x5125, 0x5E7C, 0x5B4B, 0x45F9, 0x40CE, 0x4F97, 0x4AA0};
    for (int mask = 0; mask < 8; ++mask)
        EXPECT_EQ(QRCode::formatBits(mask), expected[mask]) << mask;
}

TEST(QRCode, DrawsFormatVersionAndDarkModule) {
    // Version information of versions 7 to 20 as the standard tabulates it.
    const std::array<int, 21> versionInfo = {0,       0,       0,       0,       0,       0,       0,
                                             0x07C94, 0x085BC, 0x09A99, 0x0A4D3, 0x0BBF6, 0x0C762, 0x0D847,
                                             0x0E60D, 0x0F928, 0x10B78, 0x1145D, 0x12A17, 0x13532, 0x149A6};
    for (int v = 1; v <= 20; ++v) {
        // encode picks the version itself, so a text of full length is used to get a symbol of
        // version v.
        const auto code = QRCode::encode(asciiText(kCapacity[v]));
        ASSERT_TRUE(code);
        ASSERT_EQ(code->version(), v);
        const int size = code->size();
        EXPECT_TRUE((*code)(8, size - 8)) << "dark module, version " << v;

        const int format = readFormatCopy(*code, false);
        EXPECT_EQ(readFormatCopy(*code, true), format) << "version " << v;
        int masks = 0;
        // Which mask encode picks depends on the penalties, so the test asks only that the drawn
        // bits belong to exactly one of the eight.
        for (int mask = 0; mask < 8; ++mask)
            masks += QRCode::formatBits(mask) == format ? 1 : 0;
        EXPECT_EQ(masks, 1) << "format information of a level-M mask, version " << v;

        // Symbols below version 7 have no version block, hence the zeros in the table.
        if (v >= 7) {
            EXPECT_EQ(readVersionBlock(*code, false), versionInfo[v]) << "version " << v;
            EXPECT_EQ(readVersionBlock(*code, true), versionInfo[v]) << "version " << v;
        }
    }
}

TEST(QRCode, DrawsFinderTimingAndAlignmentPatterns) {
    struct Case {
        int version;
        std::vector<int> alignment;
    };
    const Case cases[] = {
        {1, {}}, {2, {6, 18}}, {7, {6, 22, 38}}, {14, {6, 26, 46, 66}}, {20, {6, 34, 62, 90}}};
    for (const auto& c : cases) {
        const auto code = QRCode::encode(asciiText(kCapacity[c.version]));
        ASSERT_TRUE(code);
        ASSERT_EQ(code->version(), c.version);
        const int size = code->size();
        // The centres of the three finders. Offsets of -4 to 4 also take in the light separator
        // around each 7 by 7 pattern, and the part of it that falls off the symbol is skipped.
        for (auto [cx, cy] : {std::pair{3, 3}, std::pair{size - 4, 3}, std::pair{3, size - 4}}) {
            for (int dy = -4; dy <= 4; ++dy) {
                for (int dx = -4; dx <= 4; ++dx) {
                    const int x = cx + dx, y = cy + dy;
                    if (x < 0 || y < 0 || x >= size || y >= size) continue;
                    // Numbers the square rings around the centre: 0, 1 and 3 are dark, while 2 and
                    // the separator, ring 4, are light.
                    const int ring = std::max(std::abs(dx), std::abs(dy));
                    EXPECT_EQ((*code)(x, y), ring != 2 && ring != 4) << "finder at " << x << "," << y;
                }
            }
        }
        // The finders and their separators take up the first and last eight modules; between them
        // the timing lines alternate, dark at even positions.
        for (int i = 8; i < size - 8; ++i) {
            EXPECT_EQ((*code)(6, i), i % 2 == 0);
            EXPECT_EQ((*code)(i, 6), i % 2 == 0);
        }
        const auto& p = c.alignment;
        // Centres lie at all pairs of the listed positions, except the three corners that finders
        // occupy. Version 7 has three positions and so 9 - 3 = 6 patterns; version 1 has none and
        // skips the loop.
        for (std::size_t i = 0; i < p.size(); ++i) {
            for (std::size_t j = 0; j < p.size(); ++j) {
                const bool finderCorner =
                    (i == 0 && j == 0) || (i == 0 && j + 1 == p.size()) || (i + 1 == p.size() && j == 0);
                if (finderCorner) continue;
                // A 5 by 5 pattern: a dark centre, a light ring, then a dark ring.
                for (int dy = -2; dy <= 2; ++dy) {
                    for (int dx = -2; dx <= 2; ++dx)
                        EXPECT_EQ((*code)(p[i] + dx, p[j] + dy), std::max(std::abs(dx), std::abs(dy)) != 1)
                            << "alignment at " << p[i] << "," << p[j] << ", version " << c.version;
                }
            }
        }
    }
}

TEST(QRCode, EmptyTextDataCodewords) {
    // The mode 0100, eight count bits of zero and the 4-bit terminator make up 0x40 0x00. The pad
    // bytes 0xEC and 0x11 then alternate through the other 14 of the 16 codewords.
    const Bytes expected = {0x40, 0x00, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11,
                            0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
    EXPECT_EQ(QRCode::dataCodewords({}, 1), expected);
}

TEST(QRCode, DataCodewordsOfAFullSymbolHaveNoTerminatorOrPadding) {
    // 14 bytes fill version 1 exactly: 4 + 8 + 112 = 124 bits, then a 4-bit terminator.
    const std::string text = "ABCDEFGHIJKLMN";
    const Bytes codewords = QRCode::dataCodewords(asBytes(text), 1);
    ASSERT_EQ(codewords.size(), 16u);
    EXPECT_EQ(codewords[0], 0x40);
    // The E is the low half of the count, the 4 the high half of "A" (0x41).
    EXPECT_EQ(codewords[1], 0xE4);  // count 14 = 0000 1110 straddles the first two codewords
    EXPECT_EQ(codewords[15], 0xE0); // the last "N" nibble and the terminator
    // Version 10 writes the count in 16 bits.
    const Bytes wide = QRCode::dataCodewords(asBytes("A"), 10);
    // The same four-bit shift with a longer count: 0100, then 0000 0000 0000 0001, then 0x41, then
    // the terminator, which fills the low half of 0x10.
    EXPECT_EQ((Bytes{wide[0], wide[1], wide[2], wide[3]}), (Bytes{0x40, 0x00, 0x14, 0x10}));
}

TEST(QRCode, BuildingBlocksRejectInputThatDoesNotFit) {
    // Version 1 holds 14 bytes of text and exactly 16 data codewords. One byte of text too many is
    // refused, and so are 15 and 17 codewords: the block has to be full, not merely fit. Versions
    // outside 1 to 20 are refused too.
    EXPECT_THROW(QRCode::dataCodewords(asBytes(asciiText(15)), 1), std::invalid_argument);
    EXPECT_THROW(QRCode::dataCodewords({}, 0), std::invalid_argument);
    EXPECT_THROW(QRCode::dataCodewords({}, 21), std::invalid_argument);
    EXPECT_THROW(QRCode::addErrorCorrection(Bytes(15), 1), std::invalid_argument);
    EXPECT_THROW(QRCode::addErrorCorrection(Bytes(17), 1), std::invalid_argument);
    EXPECT_THROW(QRCode::addErrorCorrection(Bytes(16), 21), std::invalid_argument);
}

TEST(QRCode, ErrorCorrectionOfTheStandardsExample) {
    // The worked example of ISO/IEC 18004 ("01234567", version 1-M).
    const Bytes data = {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11,
                        0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11};
    Bytes expected = data;
    // Version 1-M is a single block, so nothing is interleaved and the ten error-correction bytes
    // simply follow the unchanged data.
    for (int b : {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55})
        expected.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(QRCode::addErrorCorrection(data, 1), expected);
}

TEST(QRCode, InterleavesShortAndLongBlocks) {
    // Version 8-M: 242 codewords in 4 blocks of 22 error-correction codewords; two short blocks of 38
    // data codewords, then two long ones of 39.
    const GaloisField gf;
    // 2 * 38 + 2 * 39 = 154 data codewords. The factor 7 below is odd, so all 154 bytes differ and
    // a misplaced one is noticed.
    Bytes data(154);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes all = QRCode::addErrorCorrection(data, 8);
    ASSERT_EQ(all.size(), 242u);

    const std::array<std::size_t, 4> dataLength = {38, 38, 39, 39};
    std::array<std::vector<int>, 4> blocks;
    std::size_t at = 0;
    // Undoes the interleaving by dealing one codeword to each block in turn. At i = 38 the short
    // blocks are already full, so this round deals only two.
    for (std::size_t i = 0; i < 39; ++i) {
        for (std::size_t b = 0; b < 4; ++b) {
            if (i < dataLength[b]) blocks[b].push_back(all[at++]);
        }
    }
    // Error correction has the same length in all the blocks, so these rounds have no gaps. They
    // take at from 154 to 242.
    for (std::size_t i = 0; i < 22; ++i) {
        for (std::size_t b = 0; b < 4; ++b)
            blocks[b].push_back(all[at++]);
    }
    // The blocks take the input in consecutive pieces, which start at 0, 38, 76 and 115.
    std::size_t offset = 0;
    for (std::size_t b = 0; b < 4; ++b) {
        for (std::size_t i = 0; i < dataLength[b]; ++i)
            EXPECT_EQ(blocks[b][i], data[offset + i]) << "block " << b;
        offset += dataLength[b];
        // A valid Reed-Solomon codeword vanishes at the generator's roots α^0 … α^21.
        for (int power = 0; power < 22; ++power)
            EXPECT_EQ(gf.evaluate(blocks[b], power), 0) << "block " << b;
    }
}

TEST(QRCode, ChoosesTheMaskWithTheLowestPenalty) {
    const std::vector<std::string> texts = {
        "", "hello", asciiText(100), repeated("A", 62), repeated("\x00", 180), asciiText(400),
    };
    for (const auto& text : texts) {
        const auto chosen = QRCode::encode(text);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(QRCode::encode(text), chosen) << "deterministic";
        int best = -1, bestPenalty = 0;
        for (int mask = 0; mask < 8; ++mask) {
            const auto masked = QRCode::encode(text, mask);
            ASSERT_TRUE(masked);
            EXPECT_EQ(readFormatCopy(*masked, false), QRCode::formatBits(mask));
            const int penalty = referencePenalty(*masked);
            EXPECT_EQ(masked->penalty(), penalty) << "mask " << mask << ", " << text.size() << " bytes";
            // The strict comparison keeps the first of several equal penalties, so on a tie encode
            // has to choose the lowest mask number.
            if (best < 0 || penalty < bestPenalty) best = mask, bestPenalty = penalty;
        }
        EXPECT_EQ(chosen, QRCode::encode(text, best)) << text.size() << " bytes";
    }
    // A mask outside 0 to 7 gives no code, where the building blocks tested above throw.
    EXPECT_FALSE(QRCode::encode("x", -1));
    EXPECT_FALSE(QRCode::encode("x", 8));
}

TEST(QRCode, ReadsOutsideTheSymbolAsLight) {
    const auto code = QRCode::encode("x");
    ASSERT_TRUE(code);
    // render relies on this: for its quiet zone it reads coordinates from -4 to size + 3 and
    // expects them to be light.
    EXPECT_FALSE((*code)(-1, 0));
    EXPECT_FALSE((*code)(0, code->size()));
    EXPECT_TRUE((*code)(0, 0));
}

// Decoding with zbarimg, an independent reader, proves the symbols are readable as a scanner sees them.
class QRCodeDecodeTest : public ::testing::Test {
protected:
    // A fatal failure leaves SetUp at once and the test body is not run. TearDown still is, which
    // is why it checks for an empty folder_.
    void SetUp() override {
        if (!onPath("zbarimg"))
            GTEST_FAIL() << "zbarimg is required for this test: install zbar-tools (scripts/install-deps)";
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-qr-XXXXXX").string();
        // mkdtemp writes the real name over the six X, so it needs a writable string. folder_ is
        // set only after success, so TearDown removes nothing but a folder made here.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    static bool onPath(const std::string& program) {
        const char* path = std::getenv("PATH");
        if (path == nullptr) return false;
        std::string_view rest = path;
        // Takes PATH apart at its colons. For the last entry find gives npos and substr returns
        // all that is left. The break is then essential: npos + 1 wraps to 0, nothing would be
        // removed and the loop would never end.
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::filesystem::path dir(std::string(rest.substr(0, colon)));
            if (access((dir / program).c_str(), X_OK) == 0) return true;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return false;
    }

    // A binary PBM with a four-module quiet zone, `scale` pixels per module.
    std::filesystem::path render(const QRCode& code, const std::string& name, int scale = 4) const {
        constexpr int quiet = 4;
        const int side = (code.size() + 2 * quiet) * scale;
        const std::filesystem::path file = folder_ / (name + ".pbm");
        std::ofstream out(file, std::ios::binary);
        out << "P4\n" << side << " " << side << "\n";
        // Rows of this format are padded to whole bytes. Version 1 at scale 4 is (21 + 8) * 4 =
        // 116 pixels wide, which takes 15 bytes with four bits unused.
        std::vector<char> row(static_cast<std::size_t>((side + 7) / 8));
        for (int py = 0; py < side; ++py) {
            std::fill(row.begin(), row.end(), 0);
            for (int px = 0; px < side; ++px) {
                // Turns a pixel back into a module: at scale 4, pixels 0 to 15 give -4 to -1, the
                // quiet zone. A set bit is black, and the highest bit of a byte is its leftmost
                // pixel.
                if (code(px / scale - quiet, py / scale - quiet))
                    row[px / 8] |= static_cast<char>(0x80 >> (px % 8));
            }
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
        // The stream is closed as it goes out of scope here, so the image is complete on disk
        // before the caller starts zbarimg.
        return file;
    }

    // The bytes zbarimg reads from the image; nullopt when it finds nothing. "-Sbinary" makes it hand
    // back the byte-mode bytes as they are: without it, zbar guesses a character set for non-ASCII
    // bytes and converts them, and appends a newline.
    static std::optional<std::string> decode(const std::filesystem::path& image) {
        // The path stands in single quotes for the shell, so neither the folder nor the name given
        // to render may contain one.
        const std::string command = "zbarimg --raw -q -Sbinary '" + image.string() + "' 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return std::nullopt;
        std::string output;
        char buffer[4096];
        // Appends by count and not as a C string, so zero bytes in the output are kept. fread
        // returns 0 at the end of the output or on an error, which ends the loop.
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        const int status = pclose(pipe);
        // Output counts only if the reader ended by itself with status 0; what it printed before
        // being killed by a signal is dropped.
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return output;
    }

    // The ASSERT lines leave only this helper, so a loop that calls it goes on with the next text.
    // The name is also the image's file name, and using it twice in a test overwrites the earlier
    // image.
    void expectRoundTrip(const std::string& text, const std::string& name) {
        const auto code = QRCode::encode(text);
        ASSERT_TRUE(code) << name;
        const auto decoded = decode(render(*code, name));
        ASSERT_TRUE(decoded) << "zbarimg found no symbol: " << name << ", version " << code->version();
        EXPECT_EQ(*decoded, text) << name << ", version " << code->version();
    }

    std::filesystem::path folder_;
};

TEST_F(QRCodeDecodeTest, FirstAndLastLengthOfEveryVersion) {
    for (int v = 1; v <= 20; ++v) {
        // The empty text has nothing for a reader to report, so version 1 starts at one byte.
        const std::size_t shortest = std::max<std::size_t>(1, kCapacity[v - 1] + 1);
        // For version 10 the two lengths are 181, one more than version 9 holds, and 213.
        const std::size_t longest = kCapacity[v];
        for (std::size_t length : {shortest, longest}) {
            const std::string text = asciiText(length);
            ASSERT_EQ(QRCode::encode(text)->version(), v);
            expectRoundTrip(text, "v" + std::to_string(v) + "-" + std::to_string(length));
        }
    }
}

TEST_F(QRCodeDecodeTest, PairingLink) {
    // The percent escapes and plus signs have to come back as written and not decoded, since the
    // symbol carries plain bytes.
    const std::string link = "velmora://pair?v=1&n=Ana%E2%80%99s+Workstation+%28office%29"
                             "&fp=q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k"
                             "&s=3q2-796tvu_erb7v3q2-7w"
                             "&sid=0f1e2d3c4b5a6978";
    expectRoundTrip(link, "pairing-link");
}

TEST_F(QRCodeDecodeTest, Utf8TextComesBackByteForByte) {
    // The literal is split because a hex escape takes in every hex digit that follows it, and the
    // "c" of "ck" is one.
    expectRoundTrip("p\xC3\xA4"
                    "ck \xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC",
                    "utf8-mixed");
    // Two bytes a character: 7 of them make 14 bytes and 333 make 666, the full capacity of
    // versions 1 and 20.
    expectRoundTrip(repeated("\xC3\xA9", 7), "utf8-v1-full");
    expectRoundTrip(repeated("\xC3\xA9", 333), "utf8-v20-full");
}
