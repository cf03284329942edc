// The pipeline builder in process: request keys with their defaults, test
// images, the volume path, thumbnail fitting, the keys added for the
// engine, rotated sources, and the failure lines. What the engine received
// is read back from the size and layout the built chain states once the
// source has sent its description.
#include "daemon/pixeldPipeline.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/pixeldOptions.h"
#include "image/ZrFileProducer.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// Runs requests given as key and value text through buildPipeline and compares the outcome with
// tables of expected values. A request goes through build, which captures the log, starts the head
// of the finished chain and copies the parameters its tail holds, so that sizes can be checked
// without encoding an image. The parsing, range and fitting helpers are also called directly,
// where their edge values can be tried with no chain around them. The builder reads the globals
// verboseFlag and volumePrefix, so the tests set them before a build and put them back afterwards.
typedef std::vector<std::pair<std::string, std::string>> Keys;

// The outcome of one build. When the build fails, received and sent stay as they were constructed
// and say nothing about an image, so look at result.outputType before using them.
struct Built {
    pipelineResult result;
    // Holds what was printed to standard output during buildPipeline. Lines printed later, while
    // the chain starts, are not in it.
    std::string log;
    std::string fullPath;
    ZrImageParams received;  // what the chain's last filter received
    ZrImageParams sent;      // what it passes on
};

// An empty outputType is the sign of a failed build, and then the chain is not touched. Otherwise
// the head is started and the tail's parameters are copied out before the chain goes out of scope.
// Failures in here are reported without stopping, so the caller still gets a Built to compare.
Built build(const Keys& keys, bool logLines = true) {
    ZrParameterList request;
    // The values go in as text, numbers included, so converting them is part of what is tested: a
    // brightness of "bright" has to fail inside buildPipeline, not here.
    for (const auto& k : keys) request.setString(ZrString(k.first.c_str()), ZrString(k.second.c_str()));
    Built b;
    filterChain chain{ZrImageProducerPtr(), ZrImageFilterPtr()};
    // The log lines the tables look for depend on this global, so it is on for the length of the
    // build and off again before the chain is started.
    verboseFlag = true;
    // The capture has to end before anything below can add a failure, otherwise the failure text
    // would land in the log under test and be missing from the test's own output.
    testing::internal::CaptureStdout();
    b.result = buildPipeline(request, logLines, &chain, &b.fullPath);
    b.log = testing::internal::GetCapturedStdout();
    verboseFlag = false;
    if (b.result.outputType[0] != '\0') {
        // The chain holds its head as a general image producer, while startProducing is called
        // through the file producer type. The converted pointer is therefore checked for null
        // before use, for test images as well as for files.
        ZrFileProducerPtr head(chain.head);
        EXPECT_TRUE(head.get() != nullptr);
        EXPECT_TRUE(chain.tail.get() != nullptr);
        // EXPECT_TRUE records a null pointer but carries on, so this condition is what keeps the
        // lines below from dereferencing it.
        if (head && chain.tail) {
            try {
                // The description travels down the chain during this call, so the tail's
                // parameters have to be read after it. An engine error here becomes a test
                // failure, and the parameters are still copied so that the comparisons can run.
                head->startProducing();
            } catch (const ZrErr& e) {
                ADD_FAILURE() << "startProducing: " << e.message.c_str();
            }
            // CParams is the input side of the last filter and getImageParameters its output side.
            // The two can differ: a quantising last filter changes the sample layout, which is why
            // sizes are checked on the first and bits and colour mapping on the second.
            b.received = chain.tail->CParams;
            b.sent = chain.tail->getImageParameters();
        }
    }
    return b;
}

// Gives its tests a volume on disk with an 8-bit and a 4-bit grey page, both 64 x 48, and points
// the global volumePrefix at it.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        volume = dir.path() + "/vol";
        // A fatal failure in SetUp makes the framework skip the test body, so no case runs against
        // a volume that is only half written.
        ASSERT_EQ(runTool("mkdir -p " + volume + "/a"), 0);
        const TiffPage grey = scanPage(64, 48);
        ASSERT_TRUE(writeTiff(volume + "/a/b.tif", {grey}));
        // A copy of the first page with nothing but the sample depth changed, so a different
        // result for the two files comes from the depth and not from the size.
        TiffPage grey4 = grey;
        grey4.bitsPerSample = 4;
        ASSERT_TRUE(writeTiff(volume + "/grey4.tif", {grey4}));
        // The slash at the end matters, because prefix and request path are joined as plain text:
        // without it "a/b.tif" would be looked for as "vola/b.tif".
        volumePrefix = ZrString((volume + "/").c_str());
    }
    // The prefix is a global and outlives the fixture, so it is reset here; otherwise tests that
    // run later would still look under this fixture's directory.
    void TearDown() override { volumePrefix = ZrString(""); }

    TempDir dir;
    std::string volume;
};

// Takes whole requests through the builder, one table row at a time. The rows that fail matter as
// much as those that build: their log text shows how far the request came, for example whether
// "Processing" was reached before the exception.
TEST_F(PipelineTest, RequestCases) {
    struct Case {
        const char* name;
        // Keys left out of a row are part of the test. Several rows give no outputtype and still
        // expect "GIF", for instance.
        Keys keys;
        // False stands for a size request, whose log must hold neither the path line nor the
        // "Processing" line.
        bool logLines;
        const char* outputType;  // "" : the build fails
        // Expected to be 1 where decimate or reduce builds a "GIF", bilevel test images included.
        // It is 0 for thumbnails, for TIFF, for the lower-case "gif" and for failed builds.
        int cacheColormap;
        // Expected to be 1 just when a test image was built. A test image request that is refused,
        // such as one of depth 3, leaves it 0.
        int testImage;
        // Received by the last filter: bilevel decimation by r gives
        // (n + 1) / r - 2 pixels, and the thumbnail's resampling truncates,
        // so a fitted 77 x 100 box comes out 76 x 99. -1: not checked.
        int width;
        int height;
        int bits;         // bits per sample sent on; -1: not checked
        int colorMapped;  // -1: not checked
        // Pieces of text that must occur somewhere in the captured log. Their order is not
        // checked.
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    // Worked sizes: the 800 x 600 test image at 300 dpi, asked for at 80, is reduced by 4, so 801
    // / 4 - 2 = 198 and 601 / 4 - 2 = 148. Request pads of 5 and 7 make that 203 x 155, while
    // dopadding puts 1000 in place of both and gives 1198 x 1148. The grey file is averaged
    // instead, with no border lost: 64 / 4 = 16 and 48 / 4 = 12. The 300-wide thumbnail of 3000 x
    // 2000 is fitted to 300 x 200 and arrives as 299 x 200.
    const Case cases[] = {
        {"no brightness",
         {{"method", "decimate"},
          {"inputpath", "a/b.tif"},
          {"dpi", "80"},
          {"rsize", "0"},
          {"outputtype", "GIF"},
          {"rotation", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"image request without brightness"},
         {"path ", "exception", "file"}},
        {"no inputpath",
         {{"method", "decimate"}, {"brightness", "0"}, {"dpi", "80"}, {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"image request without inputpath"},
         {"path ", "exception"}},
        {"test image, rotation ignored",
         {{"method", "decimate"},
          {"inputpath", "PIXELDTEST 800 600 1 300"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"},
          {"rotation", "1"}},
         true,
         "GIF",
         1,
         1,
         198,
         148,
         -1,
         -1,
         {"Processing 800x600 image of depth 1", "PIXELDTEST 800 600 1 300 imageNum 0 rSize 0 dpi 80"},
         {"file '"}},
        {"test image without sizes",
         {{"method", "decimate"},
          {"inputpath", "PIXELDTEST"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"exception 'buildPipeline: test image size out of range'"},
         {"Processing"}},
        {"test image of depth 3",
         {{"method", "decimate"},
          {"inputpath", "PIXELDTEST 80 60 3 300"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"exception '"},
         {}},
        {"test image too wide",
         {{"method", "decimate"},
          {"inputpath", "PIXELDTEST 65536 60 1 300"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"exception '"},
         {}},
        {"test image at resolution 0",
         {{"method", "decimate"},
          {"inputpath", "PIXELDTEST 80 60 8 0"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"exception '"},
         {}},
        {"thumbnail 2550x3300 into 100x100",
         {{"method", "thumbnail"},
          {"inputpath", "PIXELDTEST 2550 3300 1 300"},
          {"brightness", "0"},
          {"outwidth", "100"},
          {"outheight", "100"}},
         true,
         "GIF",
         0,
         1,
         76,
         99,
         -1,
         -1,
         {"width 100 height 100"},
         {}},
        {"thumbnail 3300x2550 into 100x100",
         {{"method", "thumbnail"},
          {"inputpath", "PIXELDTEST 3300 2550 1 300"},
          {"brightness", "0"},
          {"outwidth", "100"},
          {"outheight", "100"}},
         true,
         "GIF",
         0,
         1,
         99,
         76,
         -1,
         -1,
         {},
         {}},
        {"thumbnail 3000x2000, width only",
         {{"method", "thumbnail"},
          {"inputpath", "PIXELDTEST 3000 2000 1 300"},
          {"brightness", "0"},
          {"outwidth", "300"}},
         true,
         "GIF",
         0,
         1,
         299,
         200,
         -1,
         -1,
         {},
         {}},
        {"thumbnail of equal aspect keeps the width",
         {{"method", "thumbnail"},
          {"inputpath", "PIXELDTEST 10 10 1 300"},
          {"brightness", "0"},
          {"outwidth", "5"},
          {"outheight", "7"}},
         true,
         "GIF",
         0,
         1,
         5,
         5,
         -1,
         -1,
         {},
         {}},
        {"thumbnail GIF quantises but caches nothing",
         {{"method", "thumbnail"},
          {"inputpath", "a/b.tif"},
          {"brightness", "0"},
          {"outwidth", "32"},
          {"outheight", "24"}},
         true,
         "GIF",
         0,
         0,
         32,
         24,
         8,
         1,
         {},
         {}},
        {"lower-case gif is passed on and not quantised",
         {{"method", "reduce"},
          {"inputpath", "a/b.tif"},
          {"brightness", "0"},
          {"xratio", "2"},
          {"yratio", "2"},
          {"outputtype", "gif"}},
         true,
         "gif",
         0,
         0,
         32,
         24,
         8,
         0,
         {"xratio 2 yratio 2"},
         {}},
        {"GIF reduce of grey quantises and may cache",
         {{"method", "reduce"},
          {"inputpath", "a/b.tif"},
          {"brightness", "0"},
          {"xratio", "2"},
          {"yratio", "2"}},
         true,
         "GIF",
         1,
         0,
         32,
         24,
         8,
         1,
         {},
         {}},
        {"dopadding replaces the pads",
         {{"method", "decimate"},
          {"inputpath", "PIXELDTEST 800 600 1 300"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"},
          {"dopadding", "true"},
          {"rightpad", "5"},
          {"bottompad", "7"}},
         true,
         "GIF",
         1,
         1,
         1198,
         1148,
         -1,
         -1,
         {},
         {}},
        {"no dopadding keeps the request's pads",
         {{"method", "decimate"},
          {"inputpath", "PIXELDTEST 800 600 1 300"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"},
          {"dopadding", "false"},
          {"rightpad", "5"},
          {"bottompad", "7"}},
         true,
         "GIF",
         1,
         1,
         203,
         155,
         -1,
         -1,
         {},
         {}},
        {"rotation 2 of 4-bit grey is repacked to 4 bits",
         {{"method", "reduce"},
          {"inputpath", "grey4.tif"},
          {"brightness", "0"},
          {"xratio", "1"},
          {"yratio", "1"},
          {"rotation", "2"},
          {"outputtype", "TIFF"}},
         true,
         "TIFF",
         0,
         0,
         64,
         48,
         4,
         -1,
         {"Processing 64x48 image of depth 8"},
         {}},
        {"rotation 1 turns the size",
         {{"method", "reduce"},
          {"inputpath", "a/b.tif"},
          {"brightness", "0"},
          {"xratio", "1"},
          {"yratio", "1"},
          {"rotation", "1"},
          {"outputtype", "TIFF"}},
         true,
         "TIFF",
         0,
         0,
         48,
         64,
         8,
         -1,
         {"Processing 48x64 image of depth 8"},
         {}},
        {"rotation 5 fails after reading",
         {{"method", "reduce"},
          {"inputpath", "a/b.tif"},
          {"brightness", "0"},
          {"xratio", "1"},
          {"yratio", "1"},
          {"rotation", "5"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"exception 'ZrRotatedProducer: rotFactor must range from 0..3 inclusive'"},
         {"Processing"}},
        {"missing file",
         {{"method", "decimate"},
          {"inputpath", "a/none.tif"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"could not be opened"},
         {}},
        {"missing file, rotated",
         {{"method", "decimate"},
          {"inputpath", "a/none.tif"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"},
          {"rotation", "1"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"could not be opened"},
         {}},
        {"a file that is no image",
         {{"method", "decimate"}, {"inputpath", "a"}, {"brightness", "0"}, {"dpi", "80"}, {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"could not be opened"},
         {}},
        {"path out of the volume",
         {{"method", "decimate"},
          {"inputpath", "../vol/a/b.tif"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"refused path"},
         {"Processing"}},
        {"watermark out of the volume",
         {{"method", "decimate"},
          {"inputpath", "a/b.tif"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"},
          {"watermark", "../w.tif"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"refused path", "exception '"},
         {}},
        {"unknown method is logged, then refused by the engine",
         {{"method", "shrink"}, {"inputpath", "a/b.tif"}, {"brightness", "0"}, {"dpi", "80"}, {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"unknown method 'shrink' - wing it?", "exception '"},
         {}},
        {"size requests log no request line",
         {{"method", "decimate"},
          {"inputpath", "a/b.tif"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"}},
         false,
         "GIF",
         1,
         0,
         16,
         12,
         -1,
         -1,
         {},
         {"path", "Processing"}},
        {"an output type of more than 7 characters is cut",
         {{"method", "decimate"},
          {"inputpath", "a/b.tif"},
          {"brightness", "0"},
          {"dpi", "80"},
          {"rsize", "0"},
          {"outputtype", "TIFFTIFFTIFF"}},
         true,
         "TIFFTIF",
         0,
         0,
         16,
         12,
         -1,
         -1,
         {},
         {}},
        {"brightness that is no number",
         {{"method", "decimate"},
          {"inputpath", "a/b.tif"},
          {"brightness", "bright"},
          {"dpi", "80"},
          {"rsize", "0"}},
         true,
         "",
         0,
         0,
         -1,
         -1,
         -1,
         -1,
         {"exception '"},
         {"Processing"}},
    };
    for (const Case& c : cases) {
        // Names the row in failure messages, including those raised inside build, since all rows
        // share the same lines of code.
        SCOPED_TRACE(c.name);
        Built b = build(c.keys, c.logLines);
        // Compares the whole string, so it covers failure, where it is empty, as well as the cut
        // to 7 characters: "TIFFTIFFTIFF" must come back as "TIFFTIF".
        EXPECT_STREQ(b.result.outputType, c.outputType);
        EXPECT_EQ(int(b.result.cacheColormap), c.cacheColormap);
        EXPECT_EQ(int(b.result.testImage), c.testImage);
        // The width alone decides whether both sizes are checked, so a row has to set width and
        // height together; a height beside a width of -1 would go unnoticed.
        if (c.width >= 0) {
            EXPECT_EQ(b.received.Width, c.width);
            EXPECT_EQ(b.received.Height, c.height);
        }
        if (c.bits >= 0) {
            EXPECT_EQ(b.sent.BitsPerSample, c.bits);
        }
        // Both sides are reduced to zero or not zero, so the test does not depend on which value
        // the engine uses for true.
        if (c.colorMapped >= 0) {
            EXPECT_EQ(b.sent.ColorMapped != 0, c.colorMapped != 0);
        }
        for (const std::string& s : c.logged)
            EXPECT_NE(b.log.find(s), std::string::npos) << s << " in\n" << b.log;
        for (const std::string& s : c.notLogged)
            EXPECT_EQ(b.log.find(s), std::string::npos) << s << " in\n" << b.log;
    }
}

// The prefix without its final slash shows that no separator is added: the builder must then try a
// sibling name of the volume directory, fail to open it and log exactly that name.
TEST_F(PipelineTest, FullPathIsPrefixAndPathJoinedAsText) {
    const Keys keys = {
        {"method", "decimate"}, {"inputpath", "a/b.tif"}, {"brightness", "0"}, {"dpi", "80"}, {"rsize", "0"}};
    struct Case {
        std::string prefix;
        std::string opened;
        // Says whether the joined name is a file that exists, and with it which of the two final
        // checks applies.
        bool built;
    };
    const Case cases[] = {
        {volume + "/", volume + "/a/b.tif", true},
        {volume, volume + "a/b.tif", false},
    };
    for (const Case& c : cases) {
        // Replaces the prefix SetUp made. TearDown resets it whichever row came last.
        volumePrefix = ZrString(c.prefix.c_str());
        Built b = build(keys);
        EXPECT_EQ(b.result.outputType[0] != '\0', c.built) << c.prefix;
        // Expected in both rows, so the request line has to be logged even when opening the file
        // then fails. The image number and rotation are not among the keys and appear with their
        // default of 0, and the brightness "0" is printed as 0.0.
        EXPECT_NE(b.log.find("path " + c.opened + " imageNum 0 rSize 0 dpi 80 brightness 0.0 rotation 0"),
                  std::string::npos)
            << b.log;
        // The returned path is compared for the successful build; for the failed one the name is
        // looked for in the error line instead.
        if (c.built)
            EXPECT_EQ(b.fullPath, c.opened);
        else
            EXPECT_NE(b.log.find("file '" + c.opened + "' could not be opened"), std::string::npos) << b.log;
    }
}

// Recognising a test image and having usable sizes are separate matters. The bare word counts as a
// test image with its fields left at -1, and it is the later size check that refuses it. The word
// must stand at the start of the path and in capitals, or the path is treated as a file.
TEST(TestImagePath, Parsing) {
    struct Case {
        const char* path;
        bool test;
        // A number the path does not give is expected as -1: "PIXELDTEST 80 60" yields width 80,
        // height 60, depth -1 and resolution -1.0.
        int w, h, d;
        double res;
    };
    const Case cases[] = {
        {"PIXELDTEST 800 600 1 300", true, 800, 600, 1, 300.0},
        {"PIXELDTEST", true, -1, -1, -1, -1.0},
        {"PIXELDTEST 80 60", true, 80, 60, -1, -1.0},
        {"pixeldtest 80 60 1 300", false, -1, -1, -1, -1.0},
        {"PIXELDTES", false, -1, -1, -1, -1.0},
        {"a/PIXELDTEST 1 1 1 1", false, -1, -1, -1, -1.0},
    };
    for (const Case& c : cases) {
        // A new object for each row, so that numbers parsed from one path cannot pass for the
        // result of the next.
        testImageSize s;
        EXPECT_EQ(parseTestImagePath(c.path, &s), c.test) << c.path;
        EXPECT_EQ(s.width, c.w) << c.path;
        EXPECT_EQ(s.height, c.h) << c.path;
        EXPECT_EQ(s.depth, c.d) << c.path;
        // Exact comparison of doubles is sound here because 300.0 and -1.0 are both represented
        // without rounding.
        EXPECT_EQ(s.resolution, c.res) << c.path;
    }
}

// Tries the limits from both sides: 1 and 65535 are accepted for width and height, 0 and 65536 are
// not. Depths 1, 24 and 32 pass while 0 and 16 are refused, and the resolution has to be finite
// and above zero, fractions included.
TEST(TestImagePath, SizeChecks) {
    struct Case {
        int w, h, d;
        double res;
        bool ok;
    };
    // NAN and INFINITY need rows of their own: NAN compares false with any number, so a test for
    // "not above zero" written as res <= 0 would let it through, and infinity is above zero.
    const Case cases[] = {
        {1, 1, 1, 1.0, true},           {65535, 65535, 32, 600.0, true}, {800, 600, 24, 0.5, true},
        {0, 600, 1, 300.0, false},      {800, 0, 1, 300.0, false},       {65536, 1, 1, 300.0, false},
        {1, 65536, 1, 300.0, false},    {800, 600, 16, 300.0, false},    {800, 600, 0, 300.0, false},
        {800, 600, 1, 0.0, false},      {800, 600, 1, -1.0, false},      {800, 600, 1, NAN, false},
        {800, 600, 1, INFINITY, false},
    };
    for (const Case& c : cases) {
        // Filled by hand and not by the parser, so that values such as NAN reach the check
        // whatever the parser accepts.
        testImageSize s;
        s.width = c.w;
        s.height = c.h;
        s.depth = c.d;
        s.resolution = c.res;
        if (c.ok)
            EXPECT_NO_THROW(checkTestImageSize(s)) << c.w << "x" << c.h << "x" << c.d << " " << c.res;
        else
            EXPECT_THROW(checkTestImageSize(s), ZrParamRangeErr)
                << c.w << "x" << c.h << "x" << c.d << " " << c.res;
    }
}

// Checks the fitting arithmetic before any resampling, so the expected sizes are the exact box: 77
// x 100 here, where the built chain reports 76 x 99.
TEST(ThumbnailFitting, Sizes) {
    struct Case {
        int32_t w, h;
        // The box asked for. A side of 0 is open and follows from the other one; with both 0 the
        // call succeeds and leaves them 0.
        long ow, oh;
        // The box after the call. Rows that must throw do not have these compared, so their zeros
        // are mere fillers.
        long fw, fh;
        bool ok;
    };
    // The side that limits the picture keeps its value and the other is scaled and cut to a whole
    // number: 2550 x 3300 into 100 x 100 gives 2550 * 100 / 3300 = 77.27, so 77 x 100. With the
    // height open, 3000 x 2000 at width 300 gives 2000 * 300 / 3000 = 200. A square source takes
    // the smaller side, so 5 x 7 and 7 x 5 both become 5 x 5.
    const Case cases[] = {
        {2550, 3300, 100, 100, 77, 100, true},
        {3300, 2550, 100, 100, 100, 77, true},
        {3000, 2000, 300, 0, 300, 200, true},
        {3000, 2000, 0, 200, 300, 200, true},
        {10, 10, 5, 7, 5, 5, true},
        {10, 10, 7, 5, 5, 5, true},
        {2550, 3300, 0, 0, 0, 0, true},
        {0, 3300, 100, 100, 0, 0, false},
        {2550, 0, 100, 100, 0, 0, false},
        {1, 65535, 2147483647L, 0, 0, 0, false},  // the height would overflow
        {2550, 3300, -100, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        // fitThumbnail writes its result into these arguments, so they have to be variables,
        // copied from the row because the table is const.
        long ow = c.ow, oh = c.oh;
        if (c.ok) {
            EXPECT_NO_THROW(fitThumbnail(c.w, c.h, ow, oh));
            EXPECT_EQ(ow, c.fw) << c.w << "x" << c.h;
            EXPECT_EQ(oh, c.fh) << c.w << "x" << c.h;
        } else {
            EXPECT_THROW(fitThumbnail(c.w, c.h, ow, oh), ZrParamRangeErr) << c.w << "x" << c.h;
        }
    }
}

}  // namespace
