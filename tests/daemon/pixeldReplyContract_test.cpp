// The reply contract, end to end on the real daemon: a request gets a whole,
// valid image or not one byte. Every combination a stage refuses is refused
// before the encoder writes its header, and its size request is refused
// with it; colour-mapped sources (GIF, palette TIFF), which the averaging
// expands to four samples, come back as JPEG and TIFF that the tools read
// as the picture they are.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"

namespace {

std::string props(const std::string& lines) {
    return "#v2\n" + lines + std::string(1, '\x04');
}

TiffPage bilevel(uint32_t width, uint32_t height) {
    return scanPage(width, height, 1, 1, 0);  // min-is-white
}

TiffPage grey(uint16_t bits) {
    return scanPage(64, 32, bits);
}

// The first page of a host-order TIFF with its Compression tag set to a
// scheme libtiff has no codec for; false when the tag is not found.
bool renameCompression(std::string& tiff, uint16_t scheme) {
    auto u16 = [&](size_t at) {
        uint16_t v;
        memcpy(&v, tiff.data() + at, 2);
        return v;
    };
    uint32_t ifd;
    memcpy(&ifd, tiff.data() + 4, 4);
    for (int i = 0; i < u16(ifd); ++i) {
        const size_t entry = ifd + 2 + size_t(i) * 12;
        if (u16(entry) == 259) {  // Compression, one SHORT held in the entry
            memcpy(&tiff[entry + 8], &scheme, 2);
            return true;
        }
    }
    return false;
}

// The colour-mapped test picture: 8 x 8 blocks of six colours, so that
// averaging inside a block gives the block's colour exactly.
const unsigned char blockColours[6][3] = {{200, 30, 40},  {20, 160, 60}, {30, 40, 220},
                                          {250, 240, 10}, {0, 0, 0},     {255, 255, 255}};
const int pictureWidth = 64, pictureHeight = 48;

int blockAt(int x, int y) {
    return (x / 8 + 3 * (y / 8)) % 6;
}

// The picture at width x height, each pixel the colour of the block it
// comes from, as a binary PPM.
std::string picturePpm(int width, int height) {
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* c =
                blockColours[blockAt(x * pictureWidth / width, y * pictureHeight / height)];
            ppm.append(reinterpret_cast<const char*>(c), 3);
        }
    return ppm;
}

TiffPage palettePage() {
    TiffPage page = scanPage(pictureWidth, pictureHeight, 8, 1, 3);  // palette
    page.red.assign(256, 0);
    page.green.assign(256, 0);
    page.blue.assign(256, 0);
    for (int i = 0; i < 6; ++i) {
        page.red[size_t(i)] = uint16_t(blockColours[i][0] * 257);
        page.green[size_t(i)] = uint16_t(blockColours[i][1] * 257);
        page.blue[size_t(i)] = uint16_t(blockColours[i][2] * 257);
    }
    page.row = [](uint32_t y, size_t rowBytes) {
        std::vector<unsigned char> r(rowBytes, 0);
        for (int x = 0; x < pictureWidth; ++x) r[size_t(x)] = static_cast<unsigned char>(blockAt(x, int(y)));
        return r;
    };
    return page;
}

class ReplyContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.reset(new DaemonLauncher());
        ASSERT_TRUE(writeTiff(daemon->volumePath("page.tif"), {bilevel(640, 840)}));
        ASSERT_TRUE(writeTiff(daemon->volumePath("tiny.tif"), {bilevel(3, 3)}));
        ASSERT_TRUE(writeTiff(daemon->volumePath("flat.tif"), {bilevel(1000, 3)}));
        ASSERT_TRUE(writeTiff(daemon->volumePath("grey16.tif"), {grey(16)}));
        ASSERT_TRUE(writeTiff(daemon->volumePath("grey2.tif"), {grey(2)}));
        TiffPage cmyk = grey(8);
        cmyk.samplesPerPixel = 4;
        cmyk.photometric = 5;  // separated
        ASSERT_TRUE(writeTiff(daemon->volumePath("cmyk.tif"), {cmyk}));
        ASSERT_TRUE(writeTiff(daemon->volumePath("palette.tif"), {palettePage()}));
        ASSERT_TRUE(writeTiff(daemon->volumePath("grey8.tif"), {grey(8)}));
        ASSERT_EQ(runTool("tiffcp -t -w 16 -l 16 " + daemon->volumePath("grey8.tif") + " " +
                          daemon->volumePath("tiled.tif")),
                  0);
        std::string unknown = daemon->readVolumeFile("grey8.tif");
        ASSERT_TRUE(renameCompression(unknown, 34712));  // JPEG 2000
        daemon->writeVolumeFile("jp2k.tif", unknown);
        const std::string ppm = tmp.file("picture.ppm");
        const std::string picture = picturePpm(pictureWidth, pictureHeight);
        writeBytes(ppm, std::vector<unsigned char>(picture.begin(), picture.end()));
        ASSERT_EQ(runTool("ppmtogif " + ppm + " > " + daemon->volumePath("logo.gif") + " 2>/dev/null"), 0);
        // A progressive grey JPEG whose header claims 16384 x 16384: the
        // decoder's buffers for it pass its memory cap as it starts.
        const std::string bigJpeg = daemon->volumePath("big.jpg");
        ASSERT_EQ(runTool("pgmmake 0.5 16 16 | cjpeg -progressive -grayscale > " + bigJpeg), 0);
        std::vector<unsigned char> claimed = readBytes(bigJpeg);
        ASSERT_TRUE(claimProgressiveJpegSize(claimed, 16384, 16384));
        writeBytes(bigJpeg, claimed);
        ASSERT_TRUE(daemon->start());
    }
    void TearDown() override {
        const std::string log = daemon->log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    }

    // The reply decoded by a tool, as its standard output.
    std::string decoded(const std::string& reply, const std::string& tool) const {
        const std::string path = tmp.file("reply");
        writeBytes(path, std::vector<unsigned char>(reply.begin(), reply.end()));
        return toolOutput(tool + " " + path + " 2>/dev/null");
    }

    TempDir tmp;
    std::unique_ptr<DaemonLauncher> daemon;
};

TEST_F(ReplyContractTest, RefusedRequestsSendNotOneByte) {
    const std::string sizeOf = "method=decimate_size\ndpi=80\nrsize=0\nbrightness=0\n";
    struct Case {
        const char* name;
        std::string image;  // the image request
        std::string size;   // the size request of the same image; empty: none refused
        std::string logged;
    };
    const Case cases[] = {
        {"left margin of half a byte", props("fp=page.tif\nleftpad=3\n"),
         props(sizeOf + "inputpath=page.tif\nleftpad=3\n"),
         "'ZrPaddingFilter: left padding is not fully supported'"},
        {"16-bit grey", "df grey16.tif 0 80 0 0", "ds grey16.tif 0 80 0 0",
         "'ZrBlockAverageFilter::processBuffer() - input pixel format not accepted'"},
        {"2-bit grey", "df grey2.tif 0 80 0 0", "ds grey2.tif 0 80 0 0",
         "ZrBrightnessFilter: invalid input format"},
        {"CMYK to JPEG",
         props("method=reduce\ninputpath=cmyk.tif\nxratio=2\nyratio=2\nbrightness=0\n"
               "outputtype=JPEG\n"),
         "ds cmyk.tif 0 80 0 0 JPEG", "ZrBrightnessFilter: invalid input format"},
        // Read whole and turned, a page keeps its colour model.
        {"CMYK turned, TIFF", "df cmyk.tif 1 0 0 1 TIFF", "ds cmyk.tif 1 0 0 1 TIFF",
         "ZrBrightnessFilter: invalid input format"},
        {"CMYK turned, GIF", "df cmyk.tif 1 0 0 2 GIF", "ds cmyk.tif 1 0 0 2 GIF",
         "ZrBrightnessFilter: invalid input format"},
        {"crop beside the image", props("fp=page.tif\nx1=5000\ny1=5000\nx2=6000\ny2=6000\n"),
         props(sizeOf + "inputpath=page.tif\nbbox_x1=5000\nbbox_y1=5000\nbbox_x2=6000\nbbox_y2=6000\n"),
         "'ZrBoundingBoxFilter: bad rectangle dimensions specified'"},
        {"no pixels, GIF", "df tiny.tif 0 80 0 0", "ds tiny.tif 0 80 0 0",
         "'ZrGIFStream::checkParams(): image size out of range for GIF: 0 x 0'"},
        {"no pixels, JPEG", "df tiny.tif 0 80 0 0 JPEG", "ds tiny.tif 0 80 0 0 JPEG",
         "'ZrJPEGConsumer::setupCompressor(): image size out of range for JPEG'"},
        {"no pixels, TIFF", "df tiny.tif 0 80 0 0 TIFF", "ds tiny.tif 0 80 0 0 TIFF",
         "'ZrTIFFConsumer::checkParams(): image size or sample layout out of range'"},
        {"no rows, GIF", "df flat.tif 0 80 0 0", "ds flat.tif 0 80 0 0",
         "'ZrGIFStream::checkParams(): image size out of range for GIF: 248 x 0'"},
        {"no rows, TIFF", "df flat.tif 0 80 0 0 TIFF", "ds flat.tif 0 80 0 0 TIFF",
         "'ZrTIFFConsumer::checkParams(): image size or sample layout out of range'"},
        // Sized all the same, below: a size has no output type to refuse.
        {"unknown output type", "df page.tif 0 80 0 0 gif", "", "unknown output type 'gif'"},
        // Pages read as scanlines: refused before the first row.
        {"tiled TIFF", "df tiled.tif 0 80 0 0", "ds tiled.tif 0 80 0 0",
         "ZrTIFFProducer: Tiled images not supported in file "},
        {"TIFF compression without a codec", "df jp2k.tif 0 80 0 0", "ds jp2k.tif 0 80 0 0",
         "ZrTIFFProducer: Unsupported compression scheme in file "},
        // The decoder starts before the encoder hears of the image.
        {"decoder that cannot start", props("fp=big.jpg\nw=100\nh=100\n"), "ds big.jpg 16 0 0 0",
         "startProducing(): Backing store not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& request : {c.image, c.size}) {
            if (request.empty()) continue;
            SCOPED_TRACE(request);
            const int before = daemon->countInLog(c.logged);
            EXPECT_EQ(daemon->request(request), "");
            EXPECT_TRUE(daemon->waitForLog(c.logged, before + 1)) << daemon->log();
            EXPECT_EQ(daemon->countInLog(c.logged), before + 1);
        }
    }
    // What can be delivered is: the size, for any output type, and the
    // strip-wise page the tiled and the renamed ones were made from.
    EXPECT_EQ(daemon->request("ds page.tif 0 80 0 0"), "158 208\n");
    EXPECT_EQ(daemon->request("ds page.tif 0 80 0 0 gif"), "158 208\n");
    EXPECT_EQ(daemon->request("df grey8.tif 0 80 0 0").substr(0, 6), "GIF89a");
}

// A colour source to GIF: the full quantiser sends its description only
// with its finished image, a cached palette's mapping at once. The size
// request is refused as its image request is, either way.
TEST_F(ReplyContractTest, SizeRefusedWithOrWithoutACachedPalette) {
    const TiffPage rgb = scanPage(4, 1, 8, 3, 2);  // RGB
    mkdir(daemon->volumePath("a").c_str(), 0755);
    ASSERT_TRUE(writeTiff(daemon->volumePath("a/x.tif"), {rgb}));
    const std::string refused = "image size out of range for GIF: 2 x 0";
    int logged = 0;
    for (const char* palette : {"none cached", "cached"}) {
        SCOPED_TRACE(palette);
        for (const char* request : {"ds a/x.tif 2 0 0 0 GIF", "df a/x.tif 2 0 0 0 GIF"}) {
            SCOPED_TRACE(request);
            EXPECT_EQ(daemon->request(request), "");
            EXPECT_TRUE(daemon->waitForLog(refused, ++logged)) << daemon->log();
        }
        // The whole image, full-quantised: its palette is cached.
        EXPECT_EQ(daemon->request("df a/x.tif 1 0 0 0 GIF").substr(0, 6), "GIF89a");
        EXPECT_TRUE(daemon->volumeFileExists("a/colormap/x.tif"));
    }
    EXPECT_EQ(daemon->request("ds a/x.tif 1 0 0 0 GIF"), "4 1\n");
}

TEST_F(ReplyContractTest, ColourMappedSourcesToJPEGAndTIFF) {
    for (const char* source : {"logo.gif", "palette.tif"}) {
        SCOPED_TRACE(source);
        const std::string reduce = "fp=" + std::string(source) + "\ndr=2\n";

        // TIFF: red, green, blue, no sample the readers take for alpha.
        const std::string tiff = daemon->request(props(reduce + "outputtype=TIFF\n"));
        ASSERT_FALSE(tiff.empty());
        const std::string info = decoded(tiff, "tiffinfo 2>&1");
        EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;
        EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
        const std::string pnm = decoded(tiff, "tifftopnm");
        int width = 0, height = 0;
        ASSERT_EQ(sscanf(pnm.c_str(), "P6\n%d %d\n255\n", &width, &height), 2) << pnm.substr(0, 20);
        EXPECT_EQ(pnm, picturePpm(width, height));

        // JPEG: what cjpeg makes of the same picture, decoded by djpeg.
        const std::string jpeg = daemon->request(props(reduce + "outputtype=JPEG\n"));
        ASSERT_FALSE(jpeg.empty());
        const std::string reference = tmp.file("reference.ppm");
        const std::string picture = picturePpm(width, height);
        writeBytes(reference, std::vector<unsigned char>(picture.begin(), picture.end()));
        EXPECT_EQ(decoded(jpeg, "djpeg -pnm"), toolOutput("cjpeg " + reference + " | djpeg -pnm"));

        // The command forms of the same kind of request.
        for (const std::string& command : {"df " + std::string(source) + " 2 0 0 0 JPEG",
                                           "tn " + std::string(source) + " 40 40 0 0 JPEG"}) {
            SCOPED_TRACE(command);
            EXPECT_EQ(decoded(daemon->request(command), "djpeg -pnm").substr(0, 3), "P6\n");
        }
    }
}

}  // namespace
