// The YUYV conversions: the plain packing of I420 and NV12, the fit with its bars, turns, mirroring
// and nearest-neighbour scaling, the RGBA conversion's colours, odd and tiny sizes, and sizes that do
// not fit their buffers (nothing written, nothing read or written outside them).

#include "VelmoraDesktop/YUYV.h"

#include "YUYVTesting.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::test;

namespace {

using Rows = std::vector<std::vector<std::uint8_t>>;

// Picture420 holds the same chroma samples both as separate planes and interleaved, so a test can
// run both layouts against one set of expected bytes.
enum class Layout { i420, nv12 };

std::string nameOf(Layout layout) {
    return layout == Layout::i420 ? "I420" : "NV12";
}

// Takes the size from the picture and not from `out`, so callers must build `out` at the picture's
// own size.
void pack(Layout layout, const Picture420& p, Packed& out) {
    if (layout == Layout::i420)
        YUYV::fromI420(p.width, p.height, p.y, p.yStride, p.u, p.chromaStride, p.v, p.chromaStride,
                       out.bytes);
    else
        YUYV::fromNV12(p.width, p.height, p.y, p.yStride, p.uv, 2 * p.chromaStride, out.bytes);
}

// Here the output size comes from `out` and may differ from the picture's, which is what brings in
// scaling and bars.
void fit(Layout layout, const Picture420& p, Packed& out, CameraOrientation orientation) {
    if (layout == Layout::i420)
        YUYV::fitI420(p.width, p.height, p.y, p.yStride, p.u, p.chromaStride, p.v, p.chromaStride, out.width,
                      out.height, out.bytes, orientation);
    else
        YUYV::fitNV12(p.width, p.height, p.y, p.yStride, p.uv, 2 * p.chromaStride, out.width, out.height,
                      out.bytes, orientation);
}

// Splits at width * 2 bytes for odd widths too: at width 5 a row is 10 bytes, with the unwritten
// last column included.
Rows rowsOf(const Packed& out) {
    Rows rows;
    for (int r = 0; r < out.height; ++r)
        rows.emplace_back(out.bytes.begin() + r * out.width * 2, out.bytes.begin() + (r + 1) * out.width * 2);
    return rows;
}

// Drops the chroma bytes, so that a test on geometry can list one number per pixel.
Rows lumaOf(const Packed& out) {
    Rows rows;
    for (int r = 0; r < out.height; ++r)
        rows.push_back(out.lumaRow(r));
    return rows;
}

// Every pixel of a fit of a numbered picture shows the source pixel its luma names, and carries the
// U (even column) or V (odd column) of that pixel's 2 × 2 block.
void expectChromaFollowsLuma(const Picture420& p, const Packed& out) {
    // Relies on the numbering of Picture420::numbered, which can be undone: in a 4 × 2 picture
    // luma 26 gives n = 6, so source column 2 of row 1, whose block has U 31 and V 151.
    for (int r = 0; r < out.height; ++r)
        for (int x = 0; x < out.width; ++x) {
            // Bar pixels and unwritten bytes name no source pixel. The largest numbered picture
            // used here, 6 × 4, has lumas 20 to 43, clear of both values. A skipped pixel is not a
            // failure, so callers check separately that something was written.
            if (out.lumaAt(x, r) == YUYV::blackLuma || out.lumaAt(x, r) == untouched) continue;
            const int n = out.lumaAt(x, r) - 20;
            // The range is checked before n is used as an index. ASSERT leaves just this helper,
            // so the calling test goes on.
            ASSERT_GE(n, 0);
            ASSERT_LT(n, p.width * p.height);
            const int sx = n % p.width;
            const int sr = n / p.width;
            // U or V is chosen by the output column, not the source column. The two bytes of a
            // pair may therefore come from different blocks once the picture is mirrored or
            // scaled.
            EXPECT_EQ(out.chromaAt(x, r), x % 2 == 0 ? p.uAt(sx, sr) : p.vAt(sx, sr))
                << "output pixel " << x << "," << r << " from source pixel " << sx << "," << sr;
        }
}

// Sets the fields directly, so angles such as -90 or 450 are stored unreduced.
CameraOrientation turned(int rotation, bool mirrored = false) {
    CameraOrientation o;
    o.rotation = rotation;
    o.mirrored = mirrored;
    return o;
}

} // namespace

// --- plain packing ---

TEST(YUYVPackTest, CopiesTheSamplesAsTheyAreOneChromaRowPerTwoRows) {
    const auto p = Picture420::numbered(4, 5); // an odd height: the last chroma row serves one row
    // Each pair reads Y0, U, Y1, V. The chroma planes are 2 × 3 here, so rows 2 and 3 both take
    // chroma row 1 (U 32 and 33, V 152 and 153), and row 4 has chroma row 2 to itself.
    const Rows expected = {{20, 30, 21, 150, 22, 31, 23, 151},
                           {24, 30, 25, 150, 26, 31, 27, 151},
                           {28, 32, 29, 152, 30, 33, 31, 153},
                           {32, 32, 33, 152, 34, 33, 35, 153},
                           {36, 34, 37, 154, 38, 35, 39, 155}};
    for (auto layout : {Layout::i420, Layout::nv12}) {
        Packed out(4, 5);
        pack(layout, p, out);
        EXPECT_EQ(rowsOf(out), expected) << nameOf(layout);
    }
}

TEST(YUYVPackTest, AnOddWidthLeavesTheLastColumnUnwrittenAndKeepsTheRowPitch) {
    const auto p = Picture420::numbered(5, 2);
    // Width 5 holds two whole pairs, 8 bytes, and the row still spans 10. Row 1 must therefore
    // start at byte 10; a pitch of 8 would put it into the gap.
    const Rows expected = {{20, 30, 21, 150, 22, 31, 23, 151, untouched, untouched},
                           {25, 30, 26, 150, 27, 31, 28, 151, untouched, untouched}};
    for (auto layout : {Layout::i420, Layout::nv12}) {
        Packed out(5, 2);
        pack(layout, p, out);
        EXPECT_EQ(rowsOf(out), expected) << nameOf(layout);

        // One column is half a pair, so all 6 bytes of the 1 × 3 buffer keep their starting value.
        const auto narrow = Picture420::numbered(1, 3);
        Packed none(1, 3);
        pack(layout, narrow, none);
        EXPECT_TRUE(none.allUntouched()) << nameOf(layout) << ": a width of 1 has no pair to write";
    }
}

namespace {

// The arguments of one plain packing, as a bad-input case changes them.
struct PackCall {
    // Holds the arguments of both layouts, so one change can spoil either call. The planes are
    // spans: shortening one alters what the conversion is told, not the picture behind it.
    int width, height;
    std::span<const std::uint8_t> y, u, v, uv;
    int yStride, chromaStride, uvStride;
    // A view of the test's buffer. Even when a case shortens it, the buffer behind stays whole, so
    // a write just past the view still shows.
    std::span<std::uint8_t> into;
};

// One way to spoil a call, applied to a copy of the arguments that the test makes for it.
struct BadInput {
    const char* name;
    void (*change)(PackCall&);
    // Empty means both layouts. A case that shortens a plane one layout does not read must name
    // the other, or the unaffected conversion would rightly write its output and fail the check.
    std::optional<Layout> only = {}; // a plane of one layout only
};

// The numbers fit the 6 × 4 picture of the test below: luma stride 9, so the luma plane is 3 * 9 +
// 6 = 33 bytes. Two more columns would need 3 * 9 + 8 = 35 although the stride still covers the
// row, so it is the plane's length that must be checked.
const BadInput badPackings[] = {
    {"zero width", [](PackCall& c) { c.width = 0; }},
    {"zero height", [](PackCall& c) { c.height = 0; }},
    {"negative width", [](PackCall& c) { c.width = -4; }},
    {"negative height", [](PackCall& c) { c.height = -1; }},
    {"a wider picture than its planes", [](PackCall& c) { c.width += 2; }},
    {"a taller picture than its planes", [](PackCall& c) { c.height += 1; }},
    {"sizes whose byte counts overflow an int", [](PackCall& c) { c.width = c.height = INT_MAX; }},
    {"luma one byte short", [](PackCall& c) { c.y = c.y.first(c.y.size() - 1); }},
    {"U one byte short", [](PackCall& c) { c.u = c.u.first(c.u.size() - 1); }, Layout::i420},
    {"V one byte short", [](PackCall& c) { c.v = c.v.first(c.v.size() - 1); }, Layout::i420},
    {"interleaved chroma one byte short", [](PackCall& c) { c.uv = c.uv.first(c.uv.size() - 1); },
     Layout::nv12},
    {"no planes", [](PackCall& c) { c.y = c.u = c.v = c.uv = {}; }},
    {"luma stride shorter than a row", [](PackCall& c) { c.yStride = c.width - 1; }},
    {"chroma strides shorter than a row", [](PackCall& c) { c.chromaStride = c.uvStride = 1; }},
    {"negative strides", [](PackCall& c) { c.yStride = c.chromaStride = c.uvStride = -c.yStride; }},
    {"output one byte short", [](PackCall& c) { c.into = c.into.first(c.into.size() - 1); }},
    {"no output", [](PackCall& c) { c.into = {}; }},
};

} // namespace

// A conversion returns nothing, so a refusal shows only in the buffer, which must keep its
// starting bytes throughout.
TEST(YUYVPackTest, SizesThatDoNotFitTheBuffersWriteNothing) {
    const auto p = Picture420::patterned(6, 4);
    for (const auto& bad : badPackings)
        for (auto layout : {Layout::i420, Layout::nv12}) {
            if (bad.only && *bad.only != layout) continue;
            Packed out(6, 4);
            // Built anew for each case and layout because the change alters it in place. The
            // values follow the order of the fields.
            PackCall c{p.width,        p.height,           p.y,      p.u, p.v, p.uv, p.yStride,
                       p.chromaStride, 2 * p.chromaStride, out.bytes};
            bad.change(c);
            if (layout == Layout::i420)
                YUYV::fromI420(c.width, c.height, c.y, c.yStride, c.u, c.chromaStride, c.v, c.chromaStride,
                               c.into);
            else
                YUYV::fromNV12(c.width, c.height, c.y, c.yStride, c.uv, c.uvStride, c.into);
            // Looks at the whole buffer and not at `c.into`, which the case may have shortened or
            // emptied.
            EXPECT_TRUE(out.allUntouched()) << bad.name << ", " << nameOf(layout);
        }
}

// --- the fit ---

namespace {

// The output size is swapped for the quarter turns, so the turned picture fills it and each
// expected number is one source pixel.
struct OrientationCase {
    int rotation;
    bool mirrored;
    int outWidth, outHeight;
    Rows luma;
};

// A 4 × 2 picture numbered 20 to 27 row by row, turned clockwise and flipped left to right after the
// turn, at its own size (no scaling).
const OrientationCase orientations[] = {
    {0, false, 4, 2, {{20, 21, 22, 23}, {24, 25, 26, 27}}},
    {90, false, 2, 4, {{24, 20}, {25, 21}, {26, 22}, {27, 23}}},
    {180, false, 4, 2, {{27, 26, 25, 24}, {23, 22, 21, 20}}},
    {270, false, 2, 4, {{23, 27}, {22, 26}, {21, 25}, {20, 24}}},
    {0, true, 4, 2, {{23, 22, 21, 20}, {27, 26, 25, 24}}},
    {90, true, 2, 4, {{20, 24}, {21, 25}, {22, 26}, {23, 27}}},
    {180, true, 4, 2, {{24, 25, 26, 27}, {20, 21, 22, 23}}},
    {270, true, 2, 4, {{27, 23}, {26, 22}, {25, 21}, {24, 20}}},
};

} // namespace

// Turned by 90, the left source column, 20 above 24, becomes the top row 24, 20, and mirroring
// then gives 20, 24. Mirroring before the turn would give 27, 23 instead, so the table fixes the
// order of the two steps.
TEST(YUYVFitTest, TurnsClockwiseAndMirrorsAfterTheTurn) {
    const auto p = Picture420::numbered(4, 2);
    for (const auto& c : orientations)
        for (auto layout : {Layout::i420, Layout::nv12}) {
            SCOPED_TRACE(testing::Message()
                         << "rotation " << c.rotation << (c.mirrored ? " mirrored " : " ") << nameOf(layout));
            Packed out(c.outWidth, c.outHeight);
            fit(layout, p, out, turned(c.rotation, c.mirrored));
            EXPECT_EQ(lumaOf(out), c.luma);
            // The luma table says nothing about colour, so this checks that U and V came from the
            // same source pixels.
            expectChromaFollowsLuma(p, out);
        }
}

// Numbered lumas are all different, so blending would show. Halving 4 × 4 must give 20 for the
// first pixel, the top left of its block, where an average of 20, 21, 24 and 25 would not.
TEST(YUYVFitTest, ScalesByNearestNeighbourWithoutInterpolation) {
    struct Case {
        const char* name;
        int width, height, outWidth, outHeight, rotation;
        Rows luma;
    } const cases[] = {
        {"doubled",
         4,
         2,
         8,
         4,
         0,
         {{20, 20, 21, 21, 22, 22, 23, 23},
          {20, 20, 21, 21, 22, 22, 23, 23},
          {24, 24, 25, 25, 26, 26, 27, 27},
          {24, 24, 25, 25, 26, 26, 27, 27}}},
        {"halved", 4, 4, 2, 2, 0, {{20, 22}, {28, 30}}},
        // 6 × 4 turned is 4 × 6; halved, the output's columns take source rows 3 and 1 and its rows
        // source columns 0, 2 and 4.
        {"halved while turned", 6, 4, 2, 3, 90, {{38, 26}, {40, 28}, {42, 30}}},
    };
    for (const auto& c : cases)
        for (auto layout : {Layout::i420, Layout::nv12}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << nameOf(layout));
            const auto p = Picture420::numbered(c.width, c.height);
            Packed out(c.outWidth, c.outHeight);
            fit(layout, p, out, turned(c.rotation));
            // The expected rows are for the output after the turn, so the turned case lists three
            // rows of two.
            EXPECT_EQ(lumaOf(out), c.luma);
            expectChromaFollowsLuma(p, out);
        }
}

// Fits one side exactly, rounds the other down and centres it. 1280 × 720 into 1080 × 1920 gives
// 1080 * 720 / 1280 = 607.5, so 607 rows. Of the 1313 left over, 656 go above and 657 below.
TEST(YUYVFitTest, KeepsTheAspectBetweenBlackBarsWithTheOddBarOnTheRightOrAtTheBottom) {
    struct Case {
        const char* name;
        int width, height, outWidth, outHeight, rotation;
        // For a quarter turn these follow the turned picture: 1920 × 1080 at 90 counts as 1080 ×
        // 1920, so it is 607 columns wide in a landscape output.
        int x0, fw, y0, fh; // the picture's columns and rows in the output
    } const cases[] = {
        {"landscape into portrait", 1280, 720, 1080, 1920, 0, 0, 1080, 656, 607},
        {"turned into landscape", 1920, 1080, 1920, 1080, 90, 656, 607, 0, 1080},
        {"portrait into landscape", 1080, 1920, 1920, 1080, 0, 656, 607, 0, 1080},
        {"turned to fill portrait", 1920, 1080, 1080, 1920, 270, 0, 1080, 0, 1920},
        {"odd remainder of rows", 4, 2, 4, 5, 0, 0, 4, 1, 2},
        {"odd remainder of columns", 2, 2, 6, 3, 0, 1, 3, 0, 3},
        {"upside down, bars left and right", 4, 4, 8, 4, 180, 2, 4, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The numbering has room for 230 distinct lumas from 20 up. Larger pictures use the
        // repeating pattern, whose lumas run from 17 to 246 and so cannot pass for a bar either.
        const bool small = c.width * c.height <= 230;
        const auto p =
            small ? Picture420::numbered(c.width, c.height) : Picture420::patterned(c.width, c.height);
        Packed out(c.outWidth, c.outHeight);
        fit(Layout::i420, p, out, turned(c.rotation));
        int wrong = 0;
        for (int r = 0; r < c.outHeight; ++r)
            for (int x = 0; x < c.outWidth; ++x) {
                const bool inside = x >= c.x0 && x < c.x0 + c.fw && r >= c.y0 && r < c.y0 + c.fh;
                // Both bytes must match. Since no source luma is 16, a picture pixel cannot be
                // taken for a bar, whatever its chroma.
                const bool black =
                    out.lumaAt(x, r) == YUYV::blackLuma && out.chromaAt(x, r) == YUYV::blackChroma;
                // `inside == black` is the mismatch: a black pixel in the picture or a coloured
                // one in a bar. The counter rises on every mismatch, but only the first five are
                // reported, as a wrong offset can spoil a great many pixels.
                if (inside == black && ++wrong <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << r << (inside ? " is black" : " is not black");
            }
        EXPECT_EQ(wrong, 0);
        // Tracing chroma back needs distinct lumas, so the patterned pictures are left out.
        if (small) expectChromaFollowsLuma(p, out);
    }
}

// U belongs to the even column of a pair and V to the odd one, so at the edge of the picture one
// pair can carry a bar's chroma and a colour side by side.
TEST(YUYVFitTest, APairAcrossTheBarsEdgeTakesBlackForItsBarColumnOnly) {
    // 2 × 2 into 6 × 3: the picture takes columns 1 to 3, so the first pair holds a bar column and a
    // picture column.
    const auto p = Picture420::numbered(2, 2);
    // Columns 1 to 3 show source columns 0, 0 and 1, hence lumas 20, 20, 21. The first pair takes
    // U 128 from its bar column and V 150 from the picture column. Rows 0 and 1 show source row 0,
    // and row 2 shows row 1.
    const Rows expected = {{16, 128, 20, 150, 20, 30, 21, 150, 16, 128, 16, 128},
                           {16, 128, 20, 150, 20, 30, 21, 150, 16, 128, 16, 128},
                           {16, 128, 22, 150, 22, 30, 23, 150, 16, 128, 16, 128}};
    for (auto layout : {Layout::i420, Layout::nv12}) {
        Packed out(6, 3);
        fit(layout, p, out, {});
        EXPECT_EQ(rowsOf(out), expected) << nameOf(layout);
    }
}

// The picture leaves one column over, and half of one rounds down to 0 on the left, so the spare
// column lies on the right, outside the last whole pair.
TEST(YUYVFitTest, AnOddOutputWidthLeavesTheLastColumnUnwrittenAndAWidthOfOneWritesNothing) {
    const auto p = Picture420::numbered(4, 2);
    Packed out(5, 2); // the picture fills columns 0 to 3; column 4 is the bar nobody writes
    fit(Layout::i420, p, out, {});
    // The last two bytes of a row keep their starting value instead of turning into 16 and 128,
    // just as in the plain packing.
    EXPECT_EQ(rowsOf(out), (Rows{{20, 30, 21, 150, 22, 31, 23, 151, untouched, untouched},
                                 {24, 30, 25, 150, 26, 31, 27, 151, untouched, untouched}}));

    Packed narrow(1, 4);
    fit(Layout::i420, p, narrow, {});
    EXPECT_TRUE(narrow.allUntouched());
}

// Angles come down to the quarter turn below them after whole turns are taken off: 100 becomes 90,
// and -1 counts as 359 and becomes 270. Each result is compared with a fit at the reduced angle.
TEST(YUYVFitTest, ARotationOutsideTheFourTurnsIsReducedFirst) {
    const auto p = Picture420::numbered(4, 2);
    struct Case {
        int rotation, as;
    } const cases[] = {{360, 0}, {450, 90}, {100, 90}, {-90, 270}, {-1, 270}, {540, 180}, {-720, 0}};
    for (const auto& c : cases) {
        // Upright cases get a 4 × 2 output and quarter turns 2 × 4, so the picture fills it and a
        // wrong turn cannot hide behind scaling or bars.
        const int side = c.as % 180 == 0 ? 4 : 2;
        Packed got(side, 6 - side);
        Packed expected(side, 6 - side);
        fit(Layout::i420, p, got, turned(c.rotation, true));
        fit(Layout::i420, p, expected, turned(c.as, true));
        EXPECT_EQ(got.bytes, expected.bytes) << c.rotation;
    }
}

namespace {

// Carries an output size apart from `into`, so a case can ask for more output than the buffer
// holds.
struct FitCall {
    int width, height, outWidth, outHeight;
    std::span<const std::uint8_t> y, u, v, uv;
    int yStride, chromaStride, uvStride;
    std::span<std::uint8_t> into;
};

// Works on a FitCall as BadInput does on a PackCall, with the same rule for `only`.
struct BadFit {
    const char* name;
    void (*change)(FitCall&);
    std::optional<Layout> only = {}; // a plane of one layout only
};

// The numbers fit a 7 × 5 picture and a 6 × 4 output. One more column needs 4 * 10 + 8 = 48 luma
// bytes where the plane has 47, while the chroma width stays at 4, so the luma length alone gives
// it away. One more output row needs 60 bytes of the 48 there are.
const BadFit badFits[] = {
    {"zero width", [](FitCall& c) { c.width = 0; }},
    {"zero height", [](FitCall& c) { c.height = 0; }},
    {"zero output width", [](FitCall& c) { c.outWidth = 0; }},
    {"zero output height", [](FitCall& c) { c.outHeight = 0; }},
    {"negative sizes", [](FitCall& c) { c.width = c.outHeight = -2; }},
    {"a wider picture than its planes", [](FitCall& c) { c.width += 1; }},
    {"a taller picture than its planes", [](FitCall& c) { c.height += 2; }},
    {"picture sizes whose byte counts overflow an int", [](FitCall& c) { c.width = c.height = INT_MAX; }},
    {"output sizes whose byte counts overflow an int",
     [](FitCall& c) { c.outWidth = c.outHeight = INT_MAX; }},
    {"luma one byte short", [](FitCall& c) { c.y = c.y.first(c.y.size() - 1); }},
    {"U one byte short", [](FitCall& c) { c.u = c.u.first(c.u.size() - 1); }, Layout::i420},
    {"V one byte short", [](FitCall& c) { c.v = c.v.first(c.v.size() - 1); }, Layout::i420},
    {"interleaved chroma one byte short", [](FitCall& c) { c.uv = c.uv.first(c.uv.size() - 1); },
     Layout::nv12},
    {"no planes", [](FitCall& c) { c.y = c.u = c.v = c.uv = {}; }},
    {"luma stride shorter than a row", [](FitCall& c) { c.yStride = c.width - 1; }},
    {"chroma strides shorter than a row", [](FitCall& c) { c.chromaStride = c.uvStride = 2; }},
    {"negative strides", [](FitCall& c) { c.yStride = c.chromaStride = c.uvStride = -c.yStride; }},
    {"output one byte short", [](FitCall& c) { c.into = c.into.first(c.into.size() - 1); }},
    {"a larger output than its buffer", [](FitCall& c) { c.outHeight += 1; }},
};

} // namespace

// Runs each bad call upright and turned, since a quarter turn swaps which source side is measured
// against which output side and the checks must hold both ways.
TEST(YUYVFitTest, SizesThatDoNotFitTheBuffersWriteNothing) {
    const auto p = Picture420::patterned(7, 5);
    for (const auto& bad : badFits)
        for (auto layout : {Layout::i420, Layout::nv12})
            for (int rotation : {0, 90}) {
                if (bad.only && *bad.only != layout) continue;
                Packed out(6, 4);
                // A fresh call for every rotation too, or changes such as `width += 1` would add
                // up.
                FitCall c{p.width, p.height,  out.width,      out.height,         p.y,      p.u, p.v,
                          p.uv,    p.yStride, p.chromaStride, 2 * p.chromaStride, out.bytes};
                bad.change(c);
                if (layout == Layout::i420)
                    YUYV::fitI420(c.width, c.height, c.y, c.yStride, c.u, c.chromaStride, c.v, c.chromaStride,
                                  c.outWidth, c.outHeight, c.into, turned(rotation));
                else
                    YUYV::fitNV12(c.width, c.height, c.y, c.yStride, c.uv, c.uvStride, c.outWidth,
                                  c.outHeight, c.into, turned(rotation));
                EXPECT_TRUE(out.allUntouched())
                    << bad.name << ", " << nameOf(layout) << ", rotation " << rotation;
            }
}

// Covers sizes where a chroma sample serves less than a full 2 × 2 block, in all turns, mirrored
// and not. For a 5 × 3 picture the last column and the last row have half blocks.
TEST(YUYVFitTest, TinyAndOddPicturesStayInsideTheirPlanes) {
    // Planes end right after their last sample: AddressSanitizer sees any read past them.
    for (int w : {1, 2, 3, 5})
        for (int h : {1, 2, 3})
            for (int rotation : {0, 90, 180, 270})
                for (bool mirrored : {false, true}) {
                    SCOPED_TRACE(testing::Message() << w << "x" << h << " rotation " << rotation
                                                    << (mirrored ? " mirrored" : ""));
                    const auto p = Picture420::numbered(w, h);
                    // Wide, tall and square outputs, and 7 × 3 for an odd width.
                    for (auto [ow, oh] : {std::pair{2, 2}, {4, 2}, {2, 6}, {7, 3}}) {
                        Packed out(ow, oh);
                        fit(Layout::nv12, p, out, turned(rotation, mirrored));
                        // The chroma check below skips untouched pixels and would pass on an empty
                        // output, so this first makes sure that each row was written.
                        for (int r = 0; r < oh; ++r)
                            EXPECT_NE(out.lumaAt(0, r), untouched);
                        expectChromaFollowsLuma(p, out);
                    }
                }
}

// --- RGBA ---

TEST(YUYVFromRGBATest, ConvertsColourPairsWithStudioRangeBT601) {
    // A pair has two lumas but one U and one V, so the table needs both equal pairs, which pin the
    // colour values, and mixed ones, which pin how chroma is shared.
    struct Case {
        const char* name;
        std::uint8_t left[4], right[4]; // R, G, B, A
        // For red then blue each pixel keeps its luma, 81 and 41, while chroma is the mean of the
        // two: U (90 + 240) / 2 = 165 and V (240 + 110) / 2 = 175.
        std::uint8_t pair[4];           // Y0, U, Y1, V
    } const cases[] = {
        {"white", {255, 255, 255, 255}, {255, 255, 255, 255}, {235, 128, 235, 128}},
        {"black", {0, 0, 0, 255}, {0, 0, 0, 255}, {16, 128, 16, 128}},
        {"red", {255, 0, 0, 255}, {255, 0, 0, 255}, {81, 90, 81, 240}},
        {"green", {0, 255, 0, 255}, {0, 255, 0, 255}, {145, 54, 145, 34}},
        {"blue", {0, 0, 255, 255}, {0, 0, 255, 255}, {41, 240, 41, 110}},
        {"red then blue", {255, 0, 0, 255}, {0, 0, 255, 255}, {81, 165, 41, 175}},
        {"alpha ignored", {255, 0, 0, 0}, {0, 0, 255, 13}, {81, 165, 41, 175}},
    };
    for (const auto& c : cases) {
        // Joins the two pixels into one row of 8 bytes, which is also the stride passed below.
        std::vector<std::uint8_t> rgba(c.left, c.left + 4);
        rgba.insert(rgba.end(), c.right, c.right + 4);
        Packed out(2, 1);
        YUYV::fromRGBA(2, 1, rgba, 8, out.bytes);
        EXPECT_EQ(out.bytes, std::vector<std::uint8_t>(c.pair, c.pair + 4)) << c.name;
    }
}

TEST(YUYVFromRGBATest, ReadsRowsAtTheStrideAndLeavesAnOddLastColumnUnwritten) {
    // 3 × 2 with 5 bytes of padding a row (green, which must not show); the last row ends at its
    // last pixel.
    const int stride = 3 * 4 + 5;
    // One full stride of 17 bytes and then 12 for the last row, 29 in all. Asking for a whole
    // stride on the last row as well would wrongly refuse this buffer.
    std::vector<std::uint8_t> rgba(stride + 3 * 4, 0);
    // Leaves alpha at 0, which must not change the colours.
    auto set = [&](int x, int r, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        std::uint8_t* p = &rgba[r * stride + x * 4];
        p[0] = red, p[1] = green, p[2] = blue;
    };
    // Bytes 12 to 15 read as a pixel would be pure green, with 255 at byte 13. Rows taken 12 bytes
    // apart would start row 1 there and give luma 145 instead of 41.
    for (int i = 3 * 4; i < stride; ++i)
        rgba[i] = i % 4 == 1 ? 255 : 0;
    set(0, 0, 255, 0, 0), set(1, 0, 0, 0, 255), set(2, 0, 255, 255, 255);
    set(0, 1, 0, 0, 255), set(1, 1, 0, 0, 255), set(2, 1, 255, 255, 255);
    Packed out(3, 2);
    YUYV::fromRGBA(3, 2, rgba, stride, out.bytes);
    // The white third column has no partner, so it must neither be written nor tint the pair
    // before it.
    EXPECT_EQ(rowsOf(out),
              (Rows{{81, 165, 41, 175, untouched, untouched}, {41, 240, 41, 110, untouched, untouched}}));
}

// The full call is 4 × 2 at stride 16: 32 bytes in and 4 * 2 * 2 = 16 out. Each case departs from
// that.
TEST(YUYVFromRGBATest, SizesThatDoNotFitTheBuffersWriteNothing) {
    // A light grey whose converted bytes differ from the starting value of the output, so any
    // write would show.
    const std::vector<std::uint8_t> rgba(4 * 4 * 2, 200);
    struct Case {
        const char* name;
        int width, height, stride;
        // The pixels are cut by a shorter view, while the output is allocated at exactly this
        // size.
        std::size_t rgbaBytes, outBytes;
    } const cases[] = {
        {"zero width", 0, 2, 16, 32, 16},
        {"zero height", 4, 0, 16, 32, 16},
        {"negative size", -4, 2, 16, 32, 16},
        {"stride shorter than a row", 4, 2, 12, 32, 16},
        {"negative stride", 4, 2, -16, 32, 16},
        {"pixels one byte short", 4, 2, 16, 31, 16},
        {"output one byte short", 4, 2, 16, 32, 15},
        {"sizes whose byte counts overflow an int", INT_MAX, INT_MAX, INT_MAX, 32, 16},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(c.outBytes, untouched);
        YUYV::fromRGBA(c.width, c.height, std::span(rgba).first(c.rgbaBytes), c.stride, out);
        // Compares against a buffer of the same length, so the case with 15 bytes is checked in
        // full as well.
        EXPECT_EQ(out, std::vector<std::uint8_t>(c.outBytes, untouched)) << c.name;
    }
}
