// The reduction engine: the chain it plans for each input kind and option,
// the ratios and prescales of the three methods, the palette cache and
// link-map files it reads, the hostile key values it refuses without
// touching the source, and whole chains run through the real filters.
#include "filters/ZrReduceImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filters/ZrBlockAverageFilter.h"
#include "filters/ZrBrightnessFilter.h"
#include "filters/ZrCropFilter.h"
#include "filters/ZrHDecimateFilter.h"
#include "filters/ZrLinkmapFilter.h"
#include "filters/ZrNullFilter.h"
#include "filters/ZrPadFilter.h"
#include "filters/ZrQuantizeFilter.h"
#include "filters/ZrResampleFilter.h"
#include "filters/ZrUnpackFilter.h"
#include "filters/ZrVDecimateFilter.h"
#include "filters/ZrWaterMarkFilter.h"
#include "image/ZrBlankProducer.h"
#include "image/ZrColorTable.h"
#include "image/ZrJPEGProducer.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RecordingConsumer.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrTrace.h"

namespace {

// ---- Sources: descriptions of the input kinds. ----

enum Kind { Bilevel, Grey8, Grey4, Grey2, RGB, CMYK, Mapped8, Mapped4 };

// Starts from values shared by all kinds and lets the switch set what differs, so a bilevel source
// is described as 1-bit grey. The defaults suit the plans under test: 300 dpi is high enough that
// reduce and decimate add no doubling, and 400 x 500 divides evenly by 4 into 100 x 125.
ZrImageParams source(Kind kind, int32_t width = 400, int32_t height = 500, double dpi = 300.0) {
    ZrImageParams p;
    p.Width = width;
    p.Height = height;
    // Both axes get the same resolution; a test that needs unequal axes overwrites YResolution on
    // the returned copy.
    p.XResolution = p.YResolution = dpi;
    p.SamplesPerPixel = 1;
    p.Encoding = ZrImageParams::EncodingGrey;
    switch (kind) {
        case Bilevel: p.BitsPerSample = 1; break;
        case Grey8: p.BitsPerSample = 8; break;
        case Grey4: p.BitsPerSample = 4; break;
        case Grey2: p.BitsPerSample = 2; break;
        case RGB:
            p.BitsPerSample = 8;
            p.SamplesPerPixel = 3;
            p.Encoding = ZrImageParams::EncodingRGB;
            break;
        case CMYK:
            p.BitsPerSample = 8;
            p.SamplesPerPixel = 4;
            p.Encoding = ZrImageParams::EncodingCMYK;
            break;
        case Mapped8:
        case Mapped4:
            // The two palette kinds differ in depth alone: one sample per pixel either way, with
            // the colours in the table. The 16 entries cover the indices 0 to 15 that a 4-bit
            // sample can hold.
            p.BitsPerSample = kind == Mapped8 ? 8 : 4;
            p.ColorMapped = 1;
            p.Encoding = ZrImageParams::EncodingPalette;
            p.ColorTable = ZrColorTablePtr(new ZrColorTable(16, 255, true));
            break;
    }
    // The row size follows from width, depth and samples per pixel, so it is worked out after the
    // switch has settled them. A test that changes one of these fields afterwards has to call it
    // again if the row size matters to it.
    p.updateBytesPerRow();
    return p;
}

// Takes the description by value, so the caller's copy stays without a name. The planner derives
// its side files from these two parameters: "/vol/a" and "p.tif" lead to /vol/a/map/p.txt for the
// link map and /vol/a/colormap/p.tif for the palette.
ZrImageParams named(ZrImageParams p, const std::string& dir, const std::string& file) {
    p.Parameters.setString("inputDir", dir.c_str());
    p.Parameters.setString("inputFile", file.c_str());
    return p;
}

// ---- Requests: text values, as a properties request brings them. ----

typedef std::vector<std::pair<std::string, std::string>> Keys;

// With rsize 0 the factor comes from the resolution alone: 300 / 80 + 0.5 = 4.25 gives 4. A 200
// dpi source is doubled first, and 400 / 80 + 0.5 = 5.5 gives 5.
const Keys decimate80 = {{"method", "decimate"}, {"dpi", "80"}, {"rsize", "0"}};
// The ratios are given outright here, so the source's resolution can add a prescale but does not
// change the 4.
const Keys reduce4 = {{"method", "reduce"}, {"xratio", "4"}, {"yratio", "4"}};

// Fills in brightness, docolormap and cachecolormap first, because a request lacking one of them
// is refused before its method is looked at. The method keys come next and the extras last, so a
// later value replaces an earlier one of the same name.
ZrParameterList request(const Keys& method, const Keys& extra = {}) {
    ZrParameterList list;
    list.setString("brightness", "0");
    list.setString("docolormap", "false");
    list.setString("cachecolormap", "false");
    for (const auto& k : method) list.setString(k.first.c_str(), k.second.c_str());
    for (const auto& k : extra) {
        if (k.second == "<none>")
            list.remove(k.first.c_str());
        else
            list.setString(k.first.c_str(), k.second.c_str());
    }
    return list;
}

// ---- Reading a plan back: "Kind(arg,arg) Kind ..." ----

const char* shortName(ZrChainStageKind k) {
    // Indexed by the numeric value of the enum, so the names must keep the enum's order and cover
    // every kind. A new stage kind needs its name at the matching position, or the plans of all
    // later kinds read back under wrong names.
    static const char* const names[] = {"Unpack",       "CropIn",     "Resample",  "HDecimate", "VDecimate",
                                        "BlockAverage", "Pad",        "CropOut",   "Pack",      "SetParams",
                                        "Linkmap",      "Brightness", "Watermark", "Quantize"};
    return names[static_cast<int>(k)];
}

// Turns a plan into one line that tests compare as a whole, so a stage too many, a swapped pair or
// a changed argument all show up in the same check. A stage without arguments is its bare name,
// which keeps "Linkmap(0)", a map with no rectangles, apart from a plan without that stage.
std::string describe(const ZrReductionPlan& plan) {
    std::string text;
    for (const ZrChainStage& s : plan.stages) {
        // The blank goes in front of each stage but the first, so the text has no trailing blank
        // to upset an exact comparison.
        if (!text.empty()) text += ' ';
        text += shortName(s.kind);
        if (s.args.empty()) continue;
        text += '(';
        for (size_t i = 0; i < s.args.size(); ++i) {
            char number[32];
            // %.10g drops needless decimals: 4.0 reads back as "4" and 2.5 as "2.5", the way the
            // expected chains are written. Ten digits with sign, point and exponent fit well
            // within the 32 bytes.
            std::snprintf(number, sizeof number, "%.10g", s.args[i]);
            text += (i ? "," : "");
            text += number;
        }
        text += ')';
    }
    return text;
}

std::string chainParam(const ZrReductionPlan& plan, const char* name) {
    const ZrParameter* p = plan.chainParams.find(name);
    return p ? p->GetValueAsString().c_str() : "<none>";
}

// Writes bytes to a file below dir, making its parent folder.
void writeBelow(const TempDir& dir, const std::string& name, const std::string& bytes) {
    // Creates one folder level, which is enough for names such as "map/p.txt". The result of mkdir
    // is ignored, so a parent that exists already is no error; if the parent could not be made,
    // the open that follows fails and the assertion reports it.
    const std::string full = dir.file(name);
    const size_t slash = full.rfind('/');
    mkdir(full.substr(0, slash).c_str(), 0755);
    FILE* f = std::fopen(full.c_str(), "wb");
    // A failed ASSERT leaves this helper but not the test that called it, and it needs a function
    // returning void. That is why the helper gives nothing back.
    ASSERT_NE(f, nullptr);
    // Writes by length rather than up to a terminator, since palettes and bitmaps contain zero
    // bytes.
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A producer whose description a test sets; it never sends anything.
ZrImageProducerPtr fakeProducer(const ZrImageParams& p) {
    // A plain producer with a description is enough for planning and for building a chain: the
    // engine can hang its filters on the consumer list, and the tests then inspect that list
    // without any pixels flowing.
    ZrImageProducerPtr producer(new ZrImageProducer());
    producer.get()->getImageParameters() = p;
    return producer;
}

// ---- decimationFactor ----

TEST(ZrReduceImageTest, DecimationFactorTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expected factors follow from resolution / dpi + 0.5, cut to a whole number, less rsize,
    // and held between 1 and 32. So 300 / 80 gives 4 and rsize -3 raises it to 7, while rsize 4
    // would give 0 and yields 1. A negative resolution and nan end at 1, infinity and a dpi of 0
    // at 32. The most negative 32-bit rsize has to end at 32 as well, so the subtraction must not
    // wrap.
    struct Case {
        double resolution, dpi;
        long rsize, factor;
    } cases[] = {
        {300, 80, 0, 4},        {400, 80, 0, 5},
        {300, 600, 1, 1},       {600, 10, 0, 32},
        {0, 80, 0, 1},          {300, 80, 2, 2},
        {300, 80, 4, 1},        {300, 80, -3, 7},
        {1e300, 1e-300, 0, 32}, {300, 80, -2147483647L - 1, 32},
        {nan, 80, 0, 1},        {inf, 80, 0, 32},
        {300, 0, 0, 32},        {-300, 80, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decimationFactor(c.resolution, c.dpi, c.rsize), c.factor)
            << c.resolution << " / " << c.dpi << " - " << c.rsize;
}

// ---- Ratios and prescales of reduce and decimate ----

TEST(ZrReduceImageTest, RatiosAndPrescalesOfReduceAndDecimate) {
    // The last four columns are the expected prescales and ratios per axis. Doubling looks at the
    // resolution after the caller's prescale: 300 dpi with xprescale 0.5 counts as 150, so both
    // axes double, giving prescales 1 and 2. The ratios then use 300 and 600 dpi: 300 / 80 gives 4
    // and 600 / 80 gives 8, less rsize 1 is 3 and 7. With dpi 0 the rsize is the ratio itself, and
    // neither doubling nor a prescale key applies.
    struct Case {
        double xres, yres;
        Keys keys;
        double px, py;
        int32_t rx, ry;
    } cases[] = {
        {300, 300, decimate80, 1, 1, 4, 4},
        {200, 200, decimate80, 2, 2, 5, 5},  // doubled first: 400 / 80 + 0.5
        {200, 200, {{"method", "decimate"}, {"dpi", "0"}, {"rsize", "3"}}, 1, 1, 3, 3},
        {300, 300, {{"method", "decimate"}, {"dpi", "0"}, {"rsize", "3"}, {"xprescale", "2"}}, 1, 1, 3, 3},
        {300, 300, {{"method", "decimate"}, {"dpi", "600"}, {"rsize", "1"}}, 1, 1, 1, 1},
        {600, 600, {{"method", "decimate"}, {"dpi", "10"}, {"rsize", "0"}}, 1, 1, 32, 32},
        {0, 0, decimate80, 2, 2, 1, 1},      // a resolution of 0 is doubled too
        {300, 200, decimate80, 2, 2, 8, 5},  // one axis below 250 doubles both
        {300, 300, {{"method", "decimate"}, {"dpi", "80"}, {"rsize", "1"}, {"xprescale", "0.5"}}, 1, 2, 3, 7},
        {200, 300, {{"method", "reduce"}, {"xratio", "3"}, {"yratio", "3"}}, 2, 2, 3, 3},
        {300, 300, {{"method", "reduce"}, {"xratio", "3"}, {"yratio", "2"}}, 1, 1, 3, 2},
        {300,
         300,
         {{"method", "reduce"}, {"xratio", "3"}, {"yratio", "3"}, {"yprescale", "0.5"}},
         2,
         1,
         3,
         3},
    };
    for (const Case& c : cases) {
        ZrImageParams p = source(Bilevel, 400, 500, c.xres);
        // source() gave both axes the x resolution, so the y value is put in afterwards for the
        // rows with unequal axes.
        p.YResolution = c.yres;
        const ZrReductionPlan plan = planReduction(p, request(c.keys));
        // Each key list starts with its method, so the first value names the method in a failure
        // message.
        const std::string what =
            std::to_string(c.xres) + "x" + std::to_string(c.yres) + " " + c.keys[0].second;
        EXPECT_EQ(plan.xprescale, c.px) << what;
        EXPECT_EQ(plan.yprescale, c.py) << what;
        EXPECT_EQ(plan.xratio, c.rx) << what;
        EXPECT_EQ(plan.yratio, c.ry) << what;
    }
}

// ---- Thumbnail fitting ----

TEST(ZrReduceImageTest, ThumbnailFitting) {
    // The ratio is the whole part of source width / thumbnail width, held between 1 and 32 for
    // bilevel: 2550 / 100 gives 25. Grey and colour are then resampled to exactly outwidth *
    // ratio, 2500 here. Bilevel needs more because decimation loses two output pixels: a width of
    // 2549 gives (2549 + 1) / 25 - 2 = 100.
    struct Case {
        Kind kind;
        int32_t width, outwidth;
        int32_t rx;
        double intermediate;  // the width the resampling must give
    } cases[] = {
        {Bilevel, 2550, 100, 25, 2549},  // (100 + 2) * 25 - 1
        {Bilevel, 2550, 50, 32, 1663},   // 51 bounded to 32: (50 + 2) * 32 - 1
        {Grey8, 2550, 100, 25, 2500},   {RGB, 2550, 100, 25, 2500},
        {Bilevel, 80, 100, 1, 100},  // enlarged: ratio 1 gives the size itself
        {Grey8, 80, 100, 1, 100},
    };
    for (const Case& c : cases) {
        // The height is the same small value in all rows, as the checks on ratio and expected size
        // look at the x axis.
        const Keys keys = {
            {"method", "thumbnail"}, {"outwidth", std::to_string(c.outwidth)}, {"outheight", "10"}};
        const ZrReductionPlan plan = planReduction(source(c.kind, c.width, 3300), request(keys));
        const std::string what = std::to_string(c.width) + " to " + std::to_string(c.outwidth);
        EXPECT_EQ(plan.xratio, c.rx) << what;
        // This compares doubles exactly. The quotient is formed in long double and rounded to
        // double at the end, so computing the prescale at another precision in the planner may
        // differ in the last bit and fail here.
        EXPECT_EQ(plan.xprescale, double((long double)c.intermediate / c.width)) << what;
        ASSERT_FALSE(plan.stages.empty());
        const ZrChainStage& first = plan.stages[0];
        // These sources have 1 or 8 bits and no crop is requested, so nothing stands before the
        // resampler and it must be the first stage. Its arguments have to be the plan's own
        // prescales, or the filter would give another size than the one planned.
        ASSERT_EQ(first.kind, ZrChainStageKind::Resample) << what;
        EXPECT_EQ(first.args[0], plan.xprescale) << what;
        EXPECT_EQ(first.args[1], plan.yprescale) << what;
    }
    // The prescale keys have no say in a thumbnail.
    const Keys keys = {
        {"method", "thumbnail"}, {"outwidth", "100"}, {"outheight", "100"}, {"xprescale", "3"}};
    // 2500 / 100 gives ratio 25, and 100 * 25 is the source width again, so the fitted prescale is
    // exactly 1. Any influence of the xprescale key of 3 would show.
    EXPECT_EQ(planReduction(source(Grey8, 2500, 2500), request(keys)).xprescale, 1.0);
}

// ---- Composition over input kinds and options ----

TEST(ZrReduceImageTest, CompositionMatrix) {
    // Each row gives a source, a request and the whole chain as describe() prints it. BlockAverage
    // shows x ratio, y ratio, bits and samples, so a 4-bit source reads as 8 bits once unpacked
    // and a colour-mapped one as 4 samples. The second number of Brightness is 0 when docolormap
    // is set and 1 otherwise, for bilevel too, although bilevel gets no Quantize stage.
    struct Case {
        const char* name;
        Kind kind;
        double dpi;
        Keys method;
        // The options may be given in any order; the position of a stage in the chain is fixed. An
        // input crop stands before the resampler, so its box is in source pixels, while an output
        // crop follows the padding and counts the padded pixels. Packing comes after both, since
        // the averaging and padding stages work on unpacked samples.
        Keys options;
        const char* chain;
    } cases[] = {
        {"bilevel, link map case without a file",
         Bilevel,
         300,
         decimate80,
         {},
         "HDecimate(4,8) VDecimate(4,4) SetParams(0) Brightness(0,1)"},
        {"bilevel, linkmap false",
         Bilevel,
         300,
         decimate80,
         {{"linkmap", "false"}},
         "HDecimate(4,8) VDecimate(4,4) SetParams(1,0) Brightness(0,1)"},
        {"bilevel never quantised",
         Bilevel,
         300,
         decimate80,
         {{"docolormap", "true"}},
         "HDecimate(4,8) VDecimate(4,4) SetParams(0) Brightness(0,0)"},
        {"bilevel at 200 dpi is doubled first",
         Bilevel,
         200,
         decimate80,
         {},
         "Resample(2,2) HDecimate(5,8) VDecimate(5,4) SetParams(0) Brightness(0,1)"},
        {"grey 8",
         Grey8,
         300,
         reduce4,
         {{"docolormap", "true"}, {"brightness", "2.5"}},
         "BlockAverage(4,4,8,1) SetParams(1,0) Brightness(2.5,0) Quantize(256)"},
        {"grey 4 unpacked and packed back",
         Grey4,
         300,
         reduce4,
         {},
         "Unpack BlockAverage(4,4,8,1) Pack(4) SetParams(1,0) Brightness(0,1)"},
        {"grey 2 unpacked and packed back",
         Grey2,
         300,
         reduce4,
         {},
         "Unpack BlockAverage(4,4,8,1) Pack(2) SetParams(1,0) Brightness(0,1)"},
        {"grey 8 with repackpixs",
         Grey8,
         300,
         reduce4,
         {{"repackpixs", "4"}},
         "BlockAverage(4,4,8,1) Pack(4) SetParams(1,0) Brightness(0,1)"},
        {"rgb",
         RGB,
         300,
         reduce4,
         {{"docolormap", "true"}},
         "BlockAverage(4,4,8,3) SetParams(1,0) Brightness(0,0) Quantize(256)"},
        {"cmyk", CMYK, 300, reduce4, {}, "BlockAverage(4,4,8,4) SetParams(1,0) Brightness(0,1)"},
        {"colour-mapped 8",
         Mapped8,
         300,
         reduce4,
         {{"docolormap", "true"}},
         "BlockAverage(4,4,8,4) SetParams(1,0) Brightness(0,0) Quantize(256)"},
        {"colour-mapped 4 is not packed back",
         Mapped4,
         300,
         reduce4,
         {},
         "Unpack BlockAverage(4,4,8,4) SetParams(1,0) Brightness(0,1)"},
        {"colour-mapped 8 ignores repackpixs",
         Mapped8,
         300,
         reduce4,
         {{"repackpixs", "4"}},
         "BlockAverage(4,4,8,4) SetParams(1,0) Brightness(0,1)"},
        {"crop on the input side",
         Grey8,
         300,
         reduce4,
         {{"bbox_x1", "10"}, {"bbox_y1", "20"}, {"bbox_x2", "300"}, {"bbox_y2", "-5"}},
         "CropIn(10,20,300,-5) BlockAverage(4,4,8,1) SetParams(1,0) Brightness(0,1)"},
        {"crop on the output side, after the pads",
         Grey8,
         300,
         reduce4,
         {{"bbox_x1", "1"},
          {"bbox_y1", "2"},
          {"bbox_x2", "30"},
          {"bbox_y2", "40"},
          {"bbox_out", "true"},
          {"toppad", "3"}},
         "BlockAverage(4,4,8,1) Pad(0,3,0,0) CropOut(1,2,30,40) SetParams(1,0) Brightness(0,1)"},
        {"bbox_out false crops the input",
         Grey8,
         300,
         reduce4,
         {{"bbox_x1", "1"}, {"bbox_y1", "2"}, {"bbox_x2", "30"}, {"bbox_y2", "40"}, {"bbox_out", "0"}},
         "CropIn(1,2,30,40) BlockAverage(4,4,8,1) SetParams(1,0) Brightness(0,1)"},
        {"three crop keys are no crop",
         Grey8,
         300,
         reduce4,
         {{"bbox_x1", "1"}, {"bbox_x2", "30"}, {"bbox_y1", "2"}, {"bbox_out", "true"}},
         "BlockAverage(4,4,8,1) SetParams(1,0) Brightness(0,1)"},
        {"pads",
         Grey8,
         300,
         reduce4,
         {{"rightpad", "1000"}, {"bottompad", "1000"}},
         "BlockAverage(4,4,8,1) Pad(0,0,1000,1000) SetParams(1,0) Brightness(0,1)"},
        {"zero pads are no pad",
         Grey8,
         300,
         reduce4,
         {{"leftpad", "0"}},
         "BlockAverage(4,4,8,1) SetParams(1,0) Brightness(0,1)"},
        {"watermark before the quantiser",
         RGB,
         300,
         reduce4,
         {{"watermark", "marks/m.tif"}, {"docolormap", "1"}},
         "BlockAverage(4,4,8,3) SetParams(1,0) Brightness(0,0) Watermark Quantize(256)"},
        {"bilevel with watermark",
         Bilevel,
         300,
         decimate80,
         {{"watermark", "m.tif"}},
         "HDecimate(4,8) VDecimate(4,4) SetParams(0) Brightness(0,1) Watermark"},
        {"everything",
         Grey4,
         200,
         reduce4,
         {{"bbox_x1", "0"},
          {"bbox_y1", "0"},
          {"bbox_x2", "100"},
          {"bbox_y2", "100"},
          {"leftpad", "2"},
          {"watermark", "m.tif"},
          {"docolormap", "true"},
          {"brightness", "-1"}},
         "Unpack CropIn(0,0,100,100) Resample(2,2) BlockAverage(4,4,8,1) Pad(2,0,0,0) Pack(4) SetParams(1,0) "
         "Brightness(-1,0) Watermark Quantize(256)"},
    };
    for (const Case& c : cases) {
        const ZrReductionPlan plan =
            planReduction(source(c.kind, 400, 500, c.dpi), request(c.method, c.options));
        // Comparing the full text also catches stages that should not be there, such as a Pad for
        // a padding of 0 or a crop when one of the four box keys is absent.
        EXPECT_EQ(describe(plan), c.chain) << c.name;
    }
}

// The built chain holds exactly the planned filters, one behind the other,
// and the chain record names the source and the last of them.
TEST(ZrReduceImageTest, BuiltChainFollowsThePlan) {
    // The second row asks for nearly every optional stage at once, so that the order of the real
    // filters is tested and not just that of the plan. Its prescale keys of 2 bring in the
    // resampler, which a 300 dpi source would otherwise not get.
    struct Case {
        Kind kind;
        Keys method;
        Keys options;
        // Pointers are stored because type_info objects cannot be copied; those that typeid yields
        // live until the program ends.
        std::vector<const std::type_info*> types;
    } cases[] = {
        {Bilevel,
         decimate80,
         {{"linkmap", "false"}},
         {&typeid(ZrHDecimateFilter), &typeid(ZrVDecimateFilter), &typeid(ZrSetParamsFilter),
          &typeid(ZrBrightnessFilter)}},
        {Grey4,
         reduce4,
         {{"docolormap", "true"},
          {"rightpad", "5"},
          {"bbox_x1", "0"},
          {"bbox_x2", "9"},
          {"bbox_y1", "0"},
          {"bbox_y2", "9"},
          {"xprescale", "2"},
          {"yprescale", "2"}},
         {&typeid(ZrUnpackSamplesFilter), &typeid(ZrBoundingBoxFilter), &typeid(ZrResampleImageFilter),
          &typeid(ZrBlockAverageFilter), &typeid(ZrPaddingFilter), &typeid(ZrPackSamplesFilter),
          &typeid(ZrSetParamsFilter), &typeid(ZrBrightnessFilter), &typeid(ZrQuantizeFilter)}},
    };
    for (const Case& c : cases) {
        ZrImageProducerPtr src = fakeProducer(source(c.kind));
        ZrParameterList req = request(c.method, c.options);
        // Without a record from the caller the engine allocates one, and the caller owns it; hence
        // the delete at the end of the loop.
        filterChain* chain = ZrReduceImage(src, nullptr, req);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->head.get(), src.get());
        ZrImageProducer* stage = src.get();
        ZrImageFilter* last = nullptr;
        for (const std::type_info* type : c.types) {
            // Each stage must have exactly one consumer. Two would mean a fork in the chain, none
            // a chain that ends before the plan does.
            ASSERT_EQ(stage->consumers.size(), 1u);
            // The list holds consumers, but a filter is a producer as well. Casting to the filter
            // type gives access to that side, so the walk can go on to the consumers of this
            // stage.
            last = dynamic_cast<ZrImageFilter*>(stage->consumers[0].get());
            ASSERT_NE(last, nullptr);
            // Applied to the object, typeid gives its actual class, so a class derived from the
            // expected one would not pass.
            EXPECT_EQ(typeid(*last), *type) << typeid(*last).name();
            stage = last;
        }
        // The last filter is left open: the caller attaches its own consumer to the chain's tail,
        // as run() does further down.
        EXPECT_TRUE(stage->consumers.empty());
        EXPECT_EQ(chain->tail.get(), last);
        delete chain;
    }
}

// A record passed in is filled and handed back rather than replaced by a new one, so here it may
// live on the stack and must not be deleted through the returned pointer.
TEST(ZrReduceImageTest, GivenChainRecordIsFilledAndReturned) {
    ZrImageProducerPtr src = fakeProducer(source(Grey8));
    ZrImageProducerPtr other = fakeProducer(source(Grey8));
    // The record starts with another source and another filter, which shows that both fields are
    // overwritten and not merely filled when empty.
    filterChain record(other, ZrImageFilterPtr(new ZrNullFilter()));
    ZrParameterList req = request(reduce4);
    EXPECT_EQ(ZrReduceImage(src, &record, req), &record);
    EXPECT_EQ(record.head.get(), src.get());
    // A plain grey reduction has neither watermark nor quantiser, so the brightness filter is its
    // last stage.
    EXPECT_NE(dynamic_cast<ZrBrightnessFilter*>(record.tail.get()), nullptr);

    // Empty pointers leave the fields alone.
    record.setHead(ZrImageProducerPtr());
    record.setTail(ZrImageFilterPtr());
    EXPECT_EQ(record.head.get(), src.get());
    EXPECT_NE(record.tail.get(), nullptr);

    // A filter that cannot be made (no marking image) fails the request; the
    // record is not written, the stages made before stay on the source.
    ZrImageProducerPtr colour = fakeProducer(source(RGB));
    filterChain untouched(other, ZrImageFilterPtr());
    // A relative name passes the path check at planning, so the failure comes later, when the
    // watermark filter is built. By then the averaging, parameter and brightness stages already
    // hang on the source, which therefore has one consumer.
    ZrParameterList marked = request(reduce4, {{"watermark", "no-such-mark.pbm"}});
    EXPECT_ANY_THROW(ZrReduceImage(colour, &untouched, marked));
    EXPECT_EQ(untouched.head.get(), other.get());
    EXPECT_EQ(untouched.tail.get(), nullptr);
    EXPECT_EQ(colour.get()->consumers.size(), 1u);
}

// The engine's trace lines: the ratios, and a palette that could not be
// read (category 0, level 1).
TEST(ZrReduceImageTest, TraceLines) {
    // The trace goes to an unnamed temporary file that disappears when it is closed, so nothing
    // has to be removed afterwards.
    FILE* trace = std::tmpfile();
    ASSERT_NE(trace, nullptr);
    setTraceFile(trace);
    setTraceLevel(1);
    setTraceCategory(0, true);
    // The plan itself is not used. The directory does not exist, so reading the palette fails and
    // leaves its trace line, yet planning goes on without an exception.
    planReduction(named(source(RGB), "/nonexistent", "p.tif"), request(reduce4, {{"cachecolormap", "true"}}));
    // Trace level and file are global to the process. They are switched back before the temporary
    // file is closed, since later tests would otherwise trace into a closed stream.
    setTraceLevel(0);
    setTraceFile(stdout);
    // Going back to the start is also what allows reading after writing on the same stream; C
    // requires a reposition or flush between the two.
    std::rewind(trace);
    std::string text;
    for (int ch; (ch = std::fgetc(trace)) != EOF;) text += char(ch);
    std::fclose(trace);
    // The lines are searched for anywhere in the text, so whatever precedes the category and level
    // on a line does not matter. Each value appears in decimal and in hexadecimal.
    for (const char* line :
         {"/1/0)ZrReduceImage - xratio - 4 / 0x4\n", "/1/0)ZrReduceImage - yratio - 4 / 0x4\n",
          "/1/0)failed to read colormap - 0 / 0x0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("/nonexistent/colormap/p.tif - 1 / 0x1\n"), std::string::npos) << text;
}

// ---- Files: link map and palette cache ----

TEST(ZrReduceImageTest, LinkmapFileNames) {
    // The map lies in a map folder beside the page, and the last extension gives way to .txt, so
    // "a.b.tif" becomes "a.b.txt". An image number counts from 0 in the request and from 1 in the
    // name: 41 leads to p.42.txt. Without the key there is no number at all, which differs from
    // image 0 and its p.1.txt.
    struct Case {
        const char* file;
        Keys options;
        const char* path;
    } cases[] = {
        {"p.tif", {}, "/vol/a/map/p.txt"},
        {"p.tif", {{"imagenum", "0"}}, "/vol/a/map/p.1.txt"},
        {"p.tif", {{"imagenum", "41"}}, "/vol/a/map/p.42.txt"},
        {"page", {}, "/vol/a/map/page.txt"},
        {"a.b.tif", {}, "/vol/a/map/a.b.txt"},
        {"p.tif", {{"linkmap", "false"}}, ""},
        {"", {}, ""},  // no file name: no path at the root
    };
    for (const Case& c : cases) {
        const ZrReductionPlan plan =
            planReduction(named(source(Bilevel), "/vol/a", c.file), request(decimate80, c.options));
        EXPECT_STREQ(plan.linkmapFile.c_str(), c.path) << c.file;
    }
    // Link maps belong to bilevel input; a grey page gets no path even though it has a name and
    // linkmap is not turned off.
    EXPECT_STREQ(planReduction(named(source(Grey8), "/vol/a", "p.tif"), request(reduce4)).linkmapFile.c_str(),
                 "");
}

// The presence of the file decides whether there is a Linkmap stage, and its contents decide the
// number in it. An empty map still gives Linkmap(0), while the line "noise" is skipped and leaves
// the count of the third case at 2.
TEST(ZrReduceImageTest, LinkmapStageFollowsTheFile) {
    struct Case {
        const char* name;
        const char* file;
        const char* text;
        const char* chain;
    } cases[] = {
        {"no file", nullptr, "", "HDecimate(2,8) VDecimate(2,4) SetParams(0) Brightness(0,1)"},
        {"empty file", "map/p.txt", "",
         "HDecimate(2,8) VDecimate(2,4) SetParams(0) Linkmap(0) Brightness(0,1)"},
        {"two rectangles", "map/p.txt", "rect a 10,20 30,40\nnoise\nrect b 0,0 4,4\n",
         "HDecimate(2,8) VDecimate(2,4) SetParams(0) Linkmap(2) Brightness(0,1)"},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps the map of one case from being found by the next.
        TempDir dir;
        if (c.file) writeBelow(dir, c.file, c.text);
        // With dpi 0 the rsize of 2 is taken as the ratio, independent of the 300 dpi source.
        const Keys method = {{"method", "decimate"}, {"dpi", "0"}, {"rsize", "2"}};
        const ZrReductionPlan plan =
            planReduction(named(source(Bilevel), dir.path(), "p.tif"), request(method));
        EXPECT_EQ(describe(plan), c.chain) << c.name;
    }
}

// Gets the bytes of a palette file by letting the real writer produce one, so the test data follow
// the format without repeating it. The entry count may exceed what the reader accepts; 257 entries
// are used for just that.
std::string colorTableFile(uint8_t flag, uint16_t entries, uint16_t maximum) {
    ZrColorTable table(entries, maximum);
    for (uint16_t i = 0; i < entries; ++i) table.entries[i] = ZrColorEntry{uint16_t(i), uint16_t(i), 0, 0};
    char name[] = "/tmp/reduceimage_ct_XXXXXX";
    // mkstemp creates the file under a unique name, and the descriptor is closed at once because
    // WriteTable opens the file by its name.
    const int fd = mkstemp(name);
    close(fd);
    table.WriteTable(name, flag != 0);
    FILE* f = std::fopen(name, "rb");
    std::string bytes;
    for (int ch; (ch = std::fgetc(f)) != EOF;) bytes += char(ch);
    std::fclose(f);
    std::remove(name);
    return bytes;
}

// A palette that cannot be used does not fail the request: the plan goes on with
// quantizeToColormap "0" and without cached colours. The parameters naming the cache entry are set
// all the same, and are absent only for a source without a file name.
TEST(ZrReduceImageTest, PaletteCacheRead) {
    const std::string valid = colorTableFile(0xFF, 16, 255);
    std::string badMagic = valid;
    // Damages the first byte of the mark at the head of the file and leaves the rest valid, so the
    // refusal can come from nothing else.
    badMagic[0] = 'X';
    struct Case {
        const char* name;
        const char* inputFile;
        const char* contents;  // null: no file
        std::string bytes;
        const char* quantizeToColormap;
        size_t entries;
        const char* setParams;
    } cases[] = {
        {"valid", "p.tif", "", valid, "1", 16, "SetParams(1,1)"},
        {"missing", "p.tif", nullptr, "", "0", 0, "SetParams(1,0)"},
        {"bad magic", "p.tif", "", badMagic, "0", 0, "SetParams(1,0)"},
        {"short", "p.tif", "", valid.substr(0, 20), "0", 0, "SetParams(1,0)"},
        {"too many colours", "p.tif", "", colorTableFile(0xFF, 257, 255), "0", 0, "SetParams(1,0)"},
        {"unnamed source", "", nullptr, "", "0", 0, "SetParams(1,0)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The contents field serves only as a switch for whether a file is made. The data come
        // from the bytes field, as a std::string can carry the zero bytes of a palette.
        if (c.contents) writeBelow(dir, "colormap/p.tif", c.bytes);
        const ZrReductionPlan plan = planReduction(named(source(RGB), dir.path(), c.inputFile),
                                                   request(reduce4, {{"cachecolormap", "true"}}));
        EXPECT_EQ(chainParam(plan, "quantizeToColormap"), c.quantizeToColormap) << c.name;
        // No cached palette counts as 0 entries, so one comparison covers both the presence of a
        // table and its size.
        EXPECT_EQ(plan.cachedPalette.get() ? plan.cachedPalette.get()->entries.size() : 0u, c.entries)
            << c.name;
        // The second number of SetParams is 1 exactly in the case where the palette was read, so
        // it must agree with quantizeToColormap.
        EXPECT_NE(describe(plan).find(c.setParams), std::string::npos) << c.name << ": " << describe(plan);
        if (*c.inputFile) {
            EXPECT_EQ(chainParam(plan, "paletteDir"), dir.path() + "/colormap") << c.name;
            EXPECT_EQ(chainParam(plan, "paletteFile"), dir.path() + "/colormap/p.tif") << c.name;
        } else {
            EXPECT_EQ(chainParam(plan, "paletteDir"), "<none>") << c.name;
            EXPECT_EQ(chainParam(plan, "paletteFile"), "<none>") << c.name;
        }
    }

    // Without cachecolormap, and for bilevel input, no palette is read.
    TempDir dir;
    // A valid palette is in place for both checks below. The absent parameter thus results from
    // the option or the kind of input, not from a failed read, which would give "0".
    writeBelow(dir, "colormap/p.tif", valid);
    EXPECT_EQ(chainParam(planReduction(named(source(RGB), dir.path(), "p.tif"), request(reduce4)),
                         "quantizeToColormap"),
              "<none>");
    EXPECT_EQ(
        chainParam(planReduction(named(source(Bilevel), dir.path(), "p.tif"),
                                 request(decimate80, {{"cachecolormap", "true"}, {"linkmap", "false"}})),
                   "quantizeToColormap"),
        "<none>");
}

// Given the source's change time, a cached palette is read only when its
// file was modified strictly later; by path and through the directory alike.
TEST(ZrReduceImageTest, PaletteCacheOlderThanItsSourceIsNotRead) {
    TempDir dir;
    writeBelow(dir, "colormap/p.tif", colorTableFile(0, 16, 255));
    // The 500 nanoseconds leave room to step one nanosecond either way within the same second.
    const struct timespec modified = {1700000000, 500};
    // The first element is the access time, which UTIME_OMIT leaves as it is; the second sets the
    // modification time, the one that is compared.
    const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("colormap/p.tif").c_str(), times, 0), 0);
    const ZrFd dirFd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dirFd);
    // Seconds must be compared before nanoseconds. The source a second older has 999999999
    // nanoseconds against the palette's 500 and still counts as older; the one a second newer has
    // 0 and still counts as newer. Equal times mean the palette is not read, since it may then
    // stem from the state before the change.
    struct Case {
        const char* name;
        std::optional<struct timespec> sourceChanged;
        const char* quantizeToColormap;
    } cases[] = {
        {"no change time", std::nullopt, "1"},
        {"source a nanosecond older", timespec{modified.tv_sec, modified.tv_nsec - 1}, "1"},
        {"source a second older", timespec{modified.tv_sec - 1, 999999999}, "1"},
        {"same time", modified, "0"},
        {"source a nanosecond newer", timespec{modified.tv_sec, modified.tv_nsec + 1}, "0"},
        {"source a second newer", timespec{modified.tv_sec + 1, 0}, "0"},
    };
    for (const Case& c : cases) {
        // A descriptor of -1 makes the engine reach the palette by its path, the other value
        // through the open directory. Both ways have to apply the same time rule.
        for (const int sourceDirFd : {-1, dirFd.get()}) {
            const ZrReductionPlan plan = planReduction(
                named(source(RGB), dir.path(), "p.tif"), request(reduce4, {{"cachecolormap", "true"}}),
                refuseUnsafeWatermarkPath, ZrVolumeDir{sourceDirFd, ZrVolumeAnyOwner}, c.sourceChanged);
            EXPECT_EQ(chainParam(plan, "quantizeToColormap"), c.quantizeToColormap)
                << c.name << (sourceDirFd < 0 ? ", by path" : ", through the directory");
        }
    }
}

// ---- Refused requests leave the source and the record untouched ----

enum ErrClass { Param, Range, Illegal, Conversion };

TEST(ZrReduceImageTest, RefusedRequestsLeaveTheChainUnchanged) {
    // Several values are chosen so that cutting them to 32 bits would make them look valid:
    // 4294967298 would become the ratio 2, 4294967306 the box edge 10 and 4294967296 the image
    // number 0. They must be refused before any narrowing. The image number 2147483647 fits, but
    // the file name needs the number plus 1, which does not.
    struct Case {
        const char* name;
        Kind kind;
        Keys method;
        // The size limits work on products and sums. An averaging block of 5000 x 5000 is
        // 25,000,000 and exceeds 2^24 = 16,777,216, though each ratio alone would pass. Pads of
        // 65000 and 500 around a reduced width of 100 make 65600, over 65535. With 420 in place of
        // 500 the width is 65520, which GIF can hold but JPEG output refuses.
        Keys options;
        ErrClass expected;
        const char* message;  // exact, or empty to skip
    } cases[] = {
        {"no pair, no method",
         Grey8,
         {{"xratio", "2"}},
         {{"brightness", "<none>"}},
         Param,
         "ZrReduceImage: insufficient parameter info supplied"},
        {"no cachecolormap",
         Grey8,
         reduce4,
         {{"cachecolormap", "<none>"}},
         Param,
         "ZrReduceImage: missing parameters - brightness,docolormap,cachecolormap,method"},
        {"no method",
         Grey8,
         {{"xratio", "2"}, {"yratio", "2"}},
         {},
         Param,
         "ZrReduceImage: missing parameters - brightness,docolormap,cachecolormap,method"},
        {"reduce with the dpi pair",
         Grey8,
         {{"method", "reduce"}, {"dpi", "80"}, {"rsize", "0"}},
         {},
         Param,
         "ZrReduceImage: unknown method or method params not given"},
        {"method case",
         Grey8,
         {{"method", "Reduce"}, {"xratio", "2"}, {"yratio", "2"}},
         {},
         Param,
         "ZrReduceImage: unknown method or method params not given"},
        {"xratio 0", Grey8, {{"method", "reduce"}, {"xratio", "0"}, {"yratio", "2"}}, {}, Range, ""},
        {"yratio negative", Grey8, {{"method", "reduce"}, {"xratio", "2"}, {"yratio", "-3"}}, {}, Range, ""},
        {"xratio beyond 32 bits",
         Grey8,
         {{"method", "reduce"}, {"xratio", "4294967298"}, {"yratio", "2"}},
         {},
         Range,
         ""},
        {"bilevel ratio 33",
         Bilevel,
         {{"method", "reduce"}, {"xratio", "33"}, {"yratio", "2"}},
         {},
         Range,
         ""},
        {"average ratio 65536",
         Grey8,
         {{"method", "reduce"}, {"xratio", "65536"}, {"yratio", "1"}},
         {},
         Range,
         ""},
        {"average block beyond 2^24",
         Grey8,
         {{"method", "reduce"}, {"xratio", "5000"}, {"yratio", "5000"}},
         {},
         Range,
         ""},
        {"rsize 0 at dpi 0", Bilevel, {{"method", "decimate"}, {"dpi", "0"}, {"rsize", "0"}}, {}, Range, ""},
        {"rsize 40 at dpi 0",
         Bilevel,
         {{"method", "decimate"}, {"dpi", "0"}, {"rsize", "40"}},
         {},
         Range,
         ""},
        {"dpi nan", Bilevel, {{"method", "decimate"}, {"dpi", "nan"}, {"rsize", "0"}}, {}, Range, ""},
        {"dpi inf", Bilevel, {{"method", "decimate"}, {"dpi", "inf"}, {"rsize", "0"}}, {}, Range, ""},
        {"dpi beyond float",
         Bilevel,
         {{"method", "decimate"}, {"dpi", "1e39"}, {"rsize", "0"}},
         {},
         Range,
         ""},
        {"rsize beyond 32 bits",
         Bilevel,
         {{"method", "decimate"}, {"dpi", "80"}, {"rsize", "-9999999999"}},
         {},
         Range,
         ""},
        {"outwidth 0",
         Grey8,
         {{"method", "thumbnail"}, {"outwidth", "0"}, {"outheight", "10"}},
         {},
         Range,
         ""},
        {"outheight negative",
         Grey8,
         {{"method", "thumbnail"}, {"outwidth", "10"}, {"outheight", "-1"}},
         {},
         Range,
         ""},
        {"thumbnail beyond the resampler",
         Grey8,
         {{"method", "thumbnail"}, {"outwidth", "100000"}, {"outheight", "10"}},
         {},
         Range,
         ""},
        // Both sides within the resampler, 4 billion pixels together.
        {"thumbnail beyond the pixel bound",
         Grey8,
         {{"method", "thumbnail"}, {"outwidth", "65535"}, {"outheight", "65535"}},
         {},
         Range,
         "ZrReduceImage: prescaled size out of range"},
        {"prescale beyond the pixel bound",
         Grey8,
         reduce4,
         {{"xprescale", "100"}, {"yprescale", "100"}},
         Range,
         "ZrReduceImage: prescaled size out of range"},
        {"brightness nan", Grey8, reduce4, {{"brightness", "nan"}}, Range, ""},
        {"brightness no number", Grey8, reduce4, {{"brightness", "bright"}}, Conversion, ""},
        {"xprescale 0", Grey8, reduce4, {{"xprescale", "0"}}, Range, ""},
        {"xprescale negative", Grey8, reduce4, {{"xprescale", "-2"}}, Range, ""},
        {"yprescale huge", Grey8, reduce4, {{"yprescale", "1e30"}}, Range, ""},
        // 800 million 8-bit pixels: within the pixel cap, not the memory budget.
        {"prescale beyond the memory budget",
         Grey8,
         reduce4,
         {{"yprescale", "4000"}},
         Range,
         "ZrReduceImage: prescaled size out of range"},
        {"output beyond GIF",
         Grey8,
         {{"method", "reduce"}, {"xratio", "1"}, {"yratio", "1"}},
         {{"xprescale", "200"}},
         Range,
         "ZrReduceImage: output size out of range"},
        {"leftpad negative", Grey8, reduce4, {{"leftpad", "-1"}}, Range, ""},
        {"rightpad beyond 65535", Grey8, reduce4, {{"rightpad", "65536"}}, Range, ""},
        {"padded width beyond 65535", Grey8, reduce4, {{"rightpad", "65000"}, {"leftpad", "500"}}, Range, ""},
        {"padded width beyond JPEG",
         Grey8,
         reduce4,
         {{"rightpad", "65000"}, {"leftpad", "420"}, {"outputtype", "JPEG"}},
         Range,
         "ZrReduceImage: padded size out of range"},
        {"repackpixs 3", Grey8, reduce4, {{"repackpixs", "3"}}, Range, ""},
        {"repackpixs 16", Grey8, reduce4, {{"repackpixs", "16"}}, Range, ""},
        {"repackpixs 0", Grey8, reduce4, {{"repackpixs", "0"}}, Range, ""},
        {"imagenum negative", Bilevel, decimate80, {{"imagenum", "-1"}}, Range, ""},
        {"imagenum at the top", Bilevel, decimate80, {{"imagenum", "2147483647"}}, Range, ""},
        {"imagenum beyond 32 bits", Bilevel, decimate80, {{"imagenum", "4294967296"}}, Range, ""},
        {"bbox beyond 32 bits",
         Grey8,
         reduce4,
         {{"bbox_x1", "0"}, {"bbox_y1", "0"}, {"bbox_x2", "4294967306"}, {"bbox_y2", "10"}},
         Range,
         ""},
        {"watermark absolute",
         Grey8,
         reduce4,
         {{"watermark", "/etc/passwd"}},
         Illegal,
         "ZrReduceImage: watermark path refused: /etc/passwd"},
        {"watermark parent", Grey8, reduce4, {{"watermark", "../secret.tif"}}, Illegal, ""},
        {"watermark inner parent", Grey8, reduce4, {{"watermark", "a/../../b.tif"}}, Illegal, ""},
        {"watermark backslash parent", Grey8, reduce4, {{"watermark", "a\\..\\b.tif"}}, Illegal, ""},
        {"watermark empty", Grey8, reduce4, {{"watermark", ""}}, Illegal, ""},
    };
    for (const Case& c : cases) {
        // The source carries a name in a folder that does not exist, so no link map or palette on
        // the machine can influence the outcome.
        ZrImageProducerPtr src = fakeProducer(named(source(c.kind), "/nonexistent", "p.tif"));
        // A different producer in the record makes any write to its head visible, even one that
        // would store the source itself.
        ZrImageProducerPtr sentinel = fakeProducer(source(Grey8));
        filterChain record(sentinel, ZrImageFilterPtr());
        ZrParameterList req = request(c.method, c.options);
        bool thrown = false;
        try {
            ZrReduceImage(src, &record, req);
        } catch (const ZrErr& e) {
            thrown = true;
            switch (c.expected) {
                // The plain parameter error is compared by its exact class, so a more specific
                // error derived from it does not pass for it. The range and illegal cases accept
                // derived classes.
                case Param: EXPECT_EQ(typeid(e), typeid(ZrParamErr)) << c.name; break;
                case Range:
                    EXPECT_NE(dynamic_cast<const ZrParamRangeErr*>(&e), nullptr)
                        << c.name << ": " << e.message.c_str();
                    break;
                case Illegal: EXPECT_NE(dynamic_cast<const ZrParamIllegalErr*>(&e), nullptr) << c.name; break;
                // For text that is no number, the check is merely that the error is a ZrErr
                // outside the parameter error family.
                case Conversion: EXPECT_EQ(dynamic_cast<const ZrParamErr*>(&e), nullptr) << c.name; break;
            }
            if (*c.message) {
                EXPECT_STREQ(e.message.c_str(), c.message) << c.name;
            }
        }
        // Reports a request that went through. Without this flag such a case would skip the checks
        // in the handler and might go unnoticed.
        EXPECT_TRUE(thrown) << c.name;
        // An empty consumer list shows that the whole request is checked before the first filter
        // is attached. This differs from a filter that fails while it is being built, which leaves
        // earlier stages on the source.
        EXPECT_TRUE(src.get()->consumers.empty()) << c.name;
        EXPECT_EQ(record.head.get(), sentinel.get()) << c.name;
        EXPECT_EQ(record.tail.get(), nullptr) << c.name;
    }

    // A source without pixels is refused before any division.
    for (int32_t w : {0, -1}) {
        ZrImageParams p = source(Grey8);
        p.Width = w;
        // The thumbnail method is used because it divides by the source's width to find its
        // prescale.
        const Keys thumb = {{"method", "thumbnail"}, {"outwidth", "10"}, {"outheight", "10"}};
        EXPECT_THROW(planReduction(p, request(thumb)), ZrParamRangeErr) << w;
    }
    // An empty producer pointer is refused with a parameter error and not dereferenced.
    ZrImageProducerPtr none;
    ZrParameterList req = request(reduce4);
    EXPECT_THROW(ZrReduceImage(none, nullptr, req), ZrParamErr);
}

// The prescaled image is bounded by pixels and bytes, the output by what its
// format holds: sides beyond 16 bits pass where nothing holds them back.
TEST(ZrReduceImageTest, SidesBeyondSixteenBits) {
    // 400 * 200 = 80000 passes for TIFF, while the table of refused requests shows the same width
    // turned down for GIF, the format assumed without an outputtype key. Reduced by 4 it is 20000
    // and fits GIF again, so the limit applies to the output and not to the prescaled image. The
    // padded case is 100 + 65000 + 420 = 65520, just below 65535.
    struct Case {
        const char* name;
        Keys method;
        Keys options;
    } cases[] = {
        {"prescaled to 80000 for TIFF",
         {{"method", "reduce"}, {"xratio", "1"}, {"yratio", "1"}},
         {{"xprescale", "200"}, {"outputtype", "TIFF"}}},
        {"prescaled to 80000, reduced for GIF", reduce4, {{"xprescale", "200"}}},
        {"padded to 65520 for GIF", reduce4, {{"rightpad", "65000"}, {"leftpad", "420"}}},
    };
    for (const Case& c : cases)
        EXPECT_NO_THROW(planReduction(source(Grey8), request(c.method, c.options))) << c.name;
}

// The resolver has the last word on the path: its output replaces the requested name, and a false
// result refuses the request. An empty resolver refuses too, so leaving it unset does not let a
// path through. Without a resolver argument the relative name is kept as it is.
TEST(ZrReduceImageTest, WatermarkResolverDecidesThePath) {
    const ZrParameterList req = request(reduce4, {{"watermark", "marks/m.tif"}});
    EXPECT_STREQ(planReduction(source(Grey8), req).watermarkPath.c_str(), "marks/m.tif");
    const ZrPathResolver inVolume = [](const ZrString& p, ZrString& full) {
        full = "/vol/";
        full += p;
        return true;
    };
    EXPECT_STREQ(planReduction(source(Grey8), req, inVolume).watermarkPath.c_str(), "/vol/marks/m.tif");
    const ZrPathResolver refuseAll = [](const ZrString&, ZrString&) { return false; };
    EXPECT_THROW(planReduction(source(Grey8), req, refuseAll), ZrParamIllegalErr);
    EXPECT_THROW(planReduction(source(Grey8), req, ZrPathResolver()), ZrParamIllegalErr);
}

// ---- Typed forms ----

TEST(ZrReduceImageTest, TypedFormsNameTheirMethod) {
    // The typed forms take numbers in place of text keys and must supply the method and mandatory
    // keys themselves, otherwise the engine would throw. The stage counts follow from the plans:
    // averaging, parameters and brightness make 3, and the two decimators in place of averaging
    // make 4. The size form asks for 100 x 125 from 400 x 500, an exact quarter, so no resampler
    // is added.
    struct Case {
        const char* name;
        Kind kind;
        std::function<filterChain*(ZrImageProducerPtr&)> call;
        size_t stages;
    } cases[] = {
        {"ratio with prescales", Grey8,
         [](ZrImageProducerPtr& s) { return ZrReduceImageByRatio(s, nullptr, 2, 2, 0.0, 1.0, 1.0, false); },
         3},
        {"ratio", Grey8,
         [](ZrImageProducerPtr& s) { return ZrReduceImageByRatio(s, nullptr, 2, 2, 0.0, false); }, 3},
        {"dpi", Bilevel,
         [](ZrImageProducerPtr& s) { return ZrReduceImageByDpi(s, nullptr, 80, 0, 0.0, false); }, 4},
        {"size", Grey8,
         [](ZrImageProducerPtr& s) { return ZrReduceImageToSize(s, nullptr, 100, 125, 0.0, false); }, 3},
    };
    for (const Case& c : cases) {
        ZrImageProducerPtr src = fakeProducer(source(c.kind));
        filterChain* chain = nullptr;
        EXPECT_NO_THROW(chain = c.call(src)) << c.name;
        ASSERT_NE(chain, nullptr) << c.name;
        size_t n = 0;
        // Follows the first consumer of each stage to the open end and counts the steps; the
        // source itself is not counted.
        for (ZrImageProducer* p = src.get(); !p->consumers.empty(); ++n)
            p = dynamic_cast<ZrImageFilter*>(p->consumers[0].get());
        EXPECT_EQ(n, c.stages) << c.name;
        delete chain;
    }
}

// ---- End to end through the real filters ----

struct RunResult {
    // What reached the end of a chain: the last description sent, the pixel calls in order of
    // arrival, and whether completion was signalled. The flag stays false if the chain stops
    // early, so tests check it before they look at the rows.
    ZrImageParams params;
    std::vector<std::vector<unsigned char>> rows;
    bool complete = false;
};

RunResult run(ZrNewPtr<ZrFileProducer> producer, ZrParameterList req,
              const ZrPathResolver& resolve = refuseUnsafeWatermarkPath) {
    ZrImageProducerPtr src(producer);
    filterChain* chain = ZrReduceImage(src, nullptr, req, resolve);
    RecorderHandle rec = makeRecorder();
    // The recorder has to hang on the tail before production starts, or it would miss the
    // description and the first rows.
    chain->tail.get()->consumers.push_back(ZrConsumerInterfacePtr(rec.ptr));
    // startProducing comes before produce, and both are called on the source; the filters are
    // driven by what it sends to them.
    producer.get()->startProducing();
    producer.get()->produce();
    RunResult r;
    // The calls are copied into the result while the chain still exists, because the recorder is
    // held by the chain's last filter.
    for (const RecordedCall& call : rec.rec->calls) {
        if (call.kind == RecordedCall::Params) r.params = call.params;
        if (call.kind == RecordedCall::Pixels) r.rows.push_back(call.bytes);
        if (call.kind == RecordedCall::Complete) r.complete = true;
    }
    delete chain;
    return r;
}

// Both sides are 40, and 40 / 2 - 2 = 18 since decimation loses two pixels. The source's
// resolution is 0, but with dpi 0 no doubling takes place; doubled to 80 it would come out as 38.
// The 18 samples of 4 bits fill 9 bytes, and full black is 15 in each half, hence 0xFF.
TEST(ZrReduceImageTest, BlankBilevelDecimatedByTwoIsAllBlack) {
    ZrNewPtr<ZrFileProducer> blank(new ZrBlankImageProducer(40, 40, 1, 0.0, std::vector<unsigned char>{1}));
    const RunResult r = run(blank, request({{"method", "decimate"}, {"dpi", "0"}, {"rsize", "2"}}));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.params.Width, 18);
    EXPECT_EQ(r.params.Height, 18);
    EXPECT_EQ(r.params.BitsPerSample, 4);
    EXPECT_EQ(r.params.SamplesPerPixel, 1);
    ASSERT_EQ(r.rows.size(), 18u);
    for (const auto& row : r.rows) {
        // The row may be longer than its pixels need, so the length is a lower bound and the loop
        // stops after the 9 bytes in use.
        ASSERT_GE(row.size(), 9u);
        for (size_t i = 0; i < 9; ++i) EXPECT_EQ(row[i], 0xFF) << i;  // 18 samples of 15
    }
}

// The link map read for a named page is drawn by the link-map stage: the
// rectangle (0, 0)-(9, 9) of the page is (0, 0)-(4, 4) after decimation by 2.
TEST(ZrReduceImageTest, LinkmapDrawnEndToEnd) {
    TempDir dir;
    writeBelow(dir, "map/p.txt", "rect link 0,0 9,9\n");
    ZrImageParams p;
    // The description is built by hand and given a name, so the planner finds the map file written
    // above for this page.
    p.Width = p.Height = 40;
    p.BitsPerSample = p.SamplesPerPixel = 1;
    p.updateBytesPerRow();
    ZrNewPtr<ZrFileProducer> blank(
        new ZrBlankImageProducer(named(p, dir.path(), "p.tif"), std::vector<unsigned char>{1}));
    const RunResult r = run(blank, request({{"method", "decimate"}, {"dpi", "0"}, {"rsize", "2"}}));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.params.Width, 18);
    // The link map turns the 4-bit result into 8-bit palette indices: 0 to 15 outside a link, and
    // 16 more inside. The black page is therefore 15 outside the rectangle and 31 within it,
    // values that 4 bits could not hold.
    EXPECT_EQ(r.params.BitsPerSample, 8);
    EXPECT_EQ(r.params.ColorMapped, 1);
    EXPECT_NE(r.params.Hints & ZrImageParams::HintBlockLevelRamps, 0);
    ASSERT_EQ(r.rows.size(), 18u);
    for (size_t y = 0; y < r.rows.size(); ++y)
        for (size_t x = 0; x < 18; ++x)
            EXPECT_EQ(r.rows[y][x], x <= 4 && y <= 4 ? 16 + 15 : 15) << x << "," << y;
}

// A marking image inside the volume (resolved by the caller's resolver)
// darkens every marked sample to 14 sixteenths.
TEST(ZrReduceImageTest, WatermarkMarksEndToEnd) {
    // The mark is a raw PBM of 8 x 2 with all bits set, so each of its pixels marks. The output is
    // 10 x 12 and all of it is expected to be darkened, so the mark has to cover more than its own
    // size.
    TempDir dir;
    writeBelow(dir, "marks/m.pbm", std::string("P4\n8 2\n\xff\xff", 10));
    // The resolver turns the relative request into a path below the temporary folder. It refers to
    // that folder by reference, which is sound because the folder outlives the run.
    const ZrPathResolver inVolume = [&dir](const ZrString& requested, ZrString& full) {
        full = (dir.path() + "/").c_str();
        full += requested;
        return true;
    };
    ZrNewPtr<ZrFileProducer> blank(
        new ZrBlankImageProducer(source(RGB, 40, 48), std::vector<unsigned char>{9, 99, 199}));
    const RunResult r = run(blank, request(reduce4, {{"watermark", "marks/m.pbm"}}), inVolume);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.params.Width, 10);
    ASSERT_EQ(r.rows.size(), 12u);
    for (const auto& row : r.rows) {
        ASSERT_GE(row.size(), 30u);
        for (size_t x = 0; x < 10; ++x) {
            // Integer arithmetic cuts the result: 9 * 14 / 16 is 7, 99 gives 86 and 199 gives 174.
            // Multiplying first matters, since 14 / 16 alone would be 0.
            EXPECT_EQ(row[3 * x], 9 * 14 / 16);
            EXPECT_EQ(row[3 * x + 1], 99 * 14 / 16);
            EXPECT_EQ(row[3 * x + 2], 199 * 14 / 16);
        }
    }
}

// A page of 8.5 x 11 inches at 300 dpi takes the factor 4, from 300 / 80 + 0.5. The width is 2550
// / 4 = 637 less 2, so 635, and the height 3300 / 4 = 825 less 2, so 823.
TEST(ZrReduceImageTest, LetterPageAt80Dpi) {
    ZrNewPtr<ZrFileProducer> page(
        new ZrBlankImageProducer(2550, 3300, 1, 300.0, std::vector<unsigned char>{0}));
    const RunResult r = run(page, request(decimate80));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.params.Width, 635);
    EXPECT_EQ(r.params.Height, 823);
    EXPECT_EQ(r.rows.size(), 823u);
}

// The source is 40 x 48, so averaging by 4 gives 10 x 12 without losing a border, unlike
// decimation. Padding is added after that: 10 + 3 by 12 + 2 is 13 x 14. Quantising leaves one
// colour-mapped sample per pixel; a colour-mapped source without it comes out as 4 samples and no
// longer colour-mapped.
TEST(ZrReduceImageTest, GreyAndColourChainsRun) {
    struct Case {
        const char* name;
        Kind kind;
        Keys options;
        int32_t width, height, bits, samples;
        int32_t colorMapped;
    } cases[] = {
        {"grey 8 to a palette", Grey8, {{"docolormap", "true"}}, 10, 12, 8, 1, 1},
        {"grey 4 packed back", Grey4, {}, 10, 12, 4, 1, 0},
        {"rgb padded", RGB, {{"rightpad", "3"}, {"bottompad", "2"}}, 13, 14, 8, 3, 0},
        {"rgb quantised", RGB, {{"docolormap", "true"}}, 10, 12, 8, 1, 1},
        {"colour-mapped 8 to colour", Mapped8, {}, 10, 12, 8, 4, 0},
        {"colour-mapped 4 to colour, not packed", Mapped4, {}, 10, 12, 8, 4, 0},
    };
    for (const Case& c : cases) {
        ZrImageParams p = source(c.kind, 40, 48, 300.0);
        ZrNewPtr<ZrFileProducer> blank(new ZrBlankImageProducer(p, std::vector<unsigned char>{9, 99, 199}));
        const RunResult r = run(blank, request(reduce4, c.options));
        ASSERT_TRUE(r.complete) << c.name;
        EXPECT_EQ(r.params.Width, c.width) << c.name;
        EXPECT_EQ(r.params.Height, c.height) << c.name;
        EXPECT_EQ(r.params.BitsPerSample, c.bits) << c.name;
        EXPECT_EQ(r.params.SamplesPerPixel, c.samples) << c.name;
        EXPECT_EQ(r.params.ColorMapped, c.colorMapped) << c.name;
        EXPECT_EQ(r.rows.size(), size_t(c.height)) << c.name;
    }
}

TEST(ZrReduceImageTest, WideJpegAtTheDefaultDensity) {
    // cjpeg writes an aspect ratio only (resolution 1): the page is doubled
    // to 66000 x 16 before the reduction by 4.
    TempDir dir;
    // 33000 is narrow enough to be stored as JPEG, and its double no longer fits in 16 bits, so
    // the run shows that the stages between carry wider rows.
    const std::string ppm = dir.file("wide.ppm"), jpeg = dir.file("wide.jpg");
    writePnm(ppm, {"P6", "33000 8", "255"}, colourPattern(33000, 8));
    // Needs the cjpeg tool on the machine; the assertion ends the test here if it cannot run,
    // before a producer is made for a file that was not written.
    ASSERT_EQ(runTool("cjpeg -outfile " + jpeg + " " + ppm), 0);
    ZrNewPtr<ZrFileProducer> wide(new ZrJPEGProducer(ZrString(jpeg.c_str())));
    const RunResult r = run(wide, request(reduce4));
    ASSERT_TRUE(r.complete);
    // 66000 / 4 = 16500 and 16 / 4 = 4: the final size is small enough for the default output
    // format although the intermediate width is not.
    EXPECT_EQ(r.params.Width, 16500);
    EXPECT_EQ(r.params.Height, 4);
    EXPECT_EQ(r.rows.size(), 4u);
}

}  // namespace
