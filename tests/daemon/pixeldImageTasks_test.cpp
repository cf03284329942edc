// The image tasks end to end: the real daemon on a loopback port serves
// decimate, reduce, thumbnail and size requests on files of a temporary
// volume; replies are decoded by netpbm, libjpeg and libtiff tools and
// their sizes checked against the size request of the same image. Also the
// palette cache (written, reused, never written through a link, never used
// for a file that replaced its source), test images, unknown output types,
// a truncated source, and why an image could not be opened.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tiffio.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"

namespace {

const std::string eot(1, '\x04');

std::string props(const std::string& lines) {
    return "#v2\n" + lines + eot;
}

// A decoded binary PNM (P4, P5 or P6).
struct Pnm {
    char kind = 0;
    int width = -1;
    int height = -1;
    int maxval = 0;
    std::string pixels;
};

Pnm parsePnm(const std::string& bytes) {
    Pnm p;
    if (bytes.size() < 2 || bytes[0] != 'P') return p;
    size_t pos = 2;
    int fields[3] = {0, 0, 1};
    int wanted = bytes[1] == '4' ? 2 : 3;
    for (int i = 0; i < wanted; ++i) {
        while (pos < bytes.size() && (isspace(static_cast<unsigned char>(bytes[pos])) || bytes[pos] == '#')) {
            if (bytes[pos] == '#')
                while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
            else
                ++pos;
        }
        int v = 0;
        while (pos < bytes.size() && isdigit(static_cast<unsigned char>(bytes[pos])))
            v = v * 10 + (bytes[pos++] - '0');
        fields[i] = v;
    }
    ++pos;  // the one white-space byte before the raster
    p.kind = bytes[1];
    p.width = fields[0];
    p.height = fields[1];
    p.maxval = fields[2];
    p.pixels = pos <= bytes.size() ? bytes.substr(pos) : std::string();
    return p;
}

// Decodes a reply with an independent decoder.
Pnm decode(const TempDir& tmp, const std::string& reply, const std::string& type) {
    const std::string in = tmp.file("reply");
    const std::string out = tmp.file("reply.pnm");
    writeBytes(in, std::vector<unsigned char>(reply.begin(), reply.end()));
    std::string tool = type == "GIF" ? "giftopnm" : type == "TIFF" ? "tifftopnm" : "djpeg -pnm";
    if (runTool(tool + " " + in + " > " + out + " 2>/dev/null") != 0) return Pnm();
    return parsePnm(DaemonLauncher::readFile(out));
}

bool sizeLine(const std::string& reply, int& w, int& h) {
    char newline = 0;
    return sscanf(reply.c_str(), "%d %d%c", &w, &h, &newline) == 3 && newline == '\n' &&
           reply == std::to_string(w) + " " + std::to_string(h) + "\n";
}

// A colour-table file of two entries, black and white.
std::string blackAndWhitePalette() {
    std::string table("CTbl\0\xFF\0\x02\0", 9);
    return table + std::string(8, '\0') + std::string("\xFF\0\xFF\0\xFF\0\xFF\0", 8);
}

// A bilevel page: black bars and a frame on white (0 is white).
TiffPage bilevelPage(uint16_t compression) {
    TiffPage page = scanPage(640, 840, 1, 1, 0);  // min-is-white
    page.compression = compression;
    page.rowsPerStrip = 16;
    page.row = [](uint32_t y, size_t rowBytes) {
        std::vector<unsigned char> r(rowBytes, 0);
        for (size_t x = 0; x < rowBytes; ++x)
            if ((y / 24) % 3 == 0 || x < 2 || x + 2 >= rowBytes || (x * 7 + y) % 13 == 0) r[x] = 0xFF;
        return r;
    };
    return page;
}

class ImageTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.reset(new DaemonLauncher());
        ASSERT_TRUE(writeTiff(daemon->volumePath("page.tif"), {bilevelPage(4)}));
        ASSERT_TRUE(writeTiff(daemon->volumePath("grey4.tif"), {scanPage(120, 80, 4)}));
        const std::string ppm = tmp.file("colour.ppm");
        std::vector<unsigned char> pixels = colourPattern(240, 320);
        writePnm(ppm, {"P6", "240 320", "255"}, pixels);
        ASSERT_EQ(runTool("cjpeg -quality 90 " + ppm + " > " + daemon->volumePath("colour.jpg")), 0);
        ASSERT_TRUE(daemon->start());
    }
    // Puts a black-and-white palette into the cache of colour.jpg, dated
    // after the source, and answers whether the GIF reply to request is
    // drawn in those two colours alone.
    bool mapsOntoACachedBlackAndWhite(const std::string& request) {
        daemon->writeVolumeFile("colormap/colour.jpg", blackAndWhitePalette());
        if (!dateAhead(daemon->volumePath("colormap/colour.jpg"))) return false;
        const Pnm reply = decode(tmp, daemon->request(request), "GIF");
        // giftopnm writes a black-and-white image as a bitmap.
        return reply.width > 0 &&
               (reply.kind == '4' || std::all_of(reply.pixels.begin(), reply.pixels.end(),
                                                 [](char c) { return c == '\0' || c == '\xFF'; }));
    }
    void TearDown() override {
        std::string log = daemon->log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    }

    TempDir tmp;
    std::unique_ptr<DaemonLauncher> daemon;
};

// Each image request beside the size request for the same image.
TEST_F(ImageTasksTest, RepliesDecodeToTheSizeOfTheSizeRequest) {
    struct Case {
        const char* name;
        std::string image;  // the image request
        std::string size;   // the size request
        std::string type;   // decoder to use
        int width;          // -1: only compared with the size reply
        int height;
        char kind;  // PNM kind of the decoded reply, 0: any
    };
    const Case cases[] = {
        {"df to GIF", "df page.tif 0 80 0 0", "ds page.tif 0 80 0 0", "GIF", 158, 208, 0},
        {"df to JFIF", "df page.tif 0 80 0 0 JFIF", "ds page.tif 0 80 0 0 JFIF", "JPEG", 158, 208, '5'},
        {"df to JPEG", "df page.tif 0 80 0 0 JPEG", "ds page.tif 0 80 0 0", "JPEG", 158, 208, '5'},
        {"df to TIFF", "df page.tif 0 80 0 0 TIFF", "ds page.tif 0 80 0 0", "TIFF", 158, 208, 0},
        {"df with rsize and dpi 0", "df page.tif 2 0 0 0", "ds page.tif 2 0 0 0", "GIF", 318, 418, 0},
        {"df rotated a quarter", "df page.tif 0 80 0 1", "ds page.tif 0 80 0 1", "GIF", 208, 158, 0},
        {"df rotated a half", "df page.tif 0 80 0 2 TIFF", "ds page.tif 0 80 0 2", "TIFF", 158, 208, 0},
        {"df padded", "df page.tif 0 80 0 0 GIF 1", "ds page.tif 0 80 0 0 GIF 1", "GIF", 1158, 1208, 0},
        {"df quoted path", "df 'page.tif' 0 80 0 0", "ds \"page.tif\" 0 80 0 0", "GIF", 158, 208, 0},
        // A size is answered for output types that have no encoder.
        {"sized as PNG", "df page.tif 0 80 0 0", "ds page.tif 0 80 0 0 PNG", "GIF", 158, 208, 0},
        {"sized as gif", "df page.tif 0 80 0 0", "ds page.tif 0 80 0 0 gif", "GIF", 158, 208, 0},
        {"sized as tiff, turned", "df page.tif 0 80 0 1", "ds page.tif 0 80 0 1 tiff", "GIF", 208, 158, 0},
        {"colour sized as gif", "df colour.jpg 0 80 0 0", "ds colour.jpg 0 80 0 0 gif", "GIF", -1, -1, 0},
        {"tn to GIF", "tn page.tif 100 100 0 0", "", "GIF", -1, -1, 0},
        {"tn to JPEG", "tn page.tif 60 0 0 0 JPEG", "", "JPEG", -1, -1, '5'},
        {"decimate properties", props("method=decimate\ninputpath=page.tif\ndpi=80\nrsize=0\nbrightness=0\n"),
         props("method=decimate_size\ninputpath=page.tif\ndpi=80\nrsize=0\nbrightness=0\n"), "GIF", 158, 208,
         0},
        {"short keys: decimate", props("fp=page.tif\n"), "ds page.tif 0 80 0 0", "GIF", 158, 208, 0},
        {"short keys: reduce", props("fp=page.tif\ndr=4\n"), "", "GIF", 158, 208, 0},
        {"short keys: crop", props("fp=page.tif\nx1=0\ny1=0\nx2=319\ny2=419\n"), "", "GIF", 78, 103, 0},
        {"short keys: thumbnail TIFF", props("fp=page.tif\nw=50\nh=50\noutputtype=TIFF\n"), "", "TIFF", -1,
         -1, 0},
        // The size task sizes a decimation: reduce requests are checked
        // against their own numbers (a source below 250 dpi is doubled first).
        {"reduce colour to GIF",
         props("method=reduce\ninputpath=colour.jpg\nxratio=4\nyratio=4\nbrightness=0\n"), "", "GIF", 120,
         160, '6'},
        {"reduce colour to JPEG",
         props("method=reduce\ninputpath=colour.jpg\nxratio=2\nyratio=2\nbrightness=0\noutputtype=JPEG\n"),
         "", "JPEG", 240, 320, '6'},
        {"rotated 4-bit grey to TIFF",
         props("method=reduce\ninputpath=grey4.tif\nxratio=2\nyratio=2\nbrightness=0\nrotation=1\n"
               "outputtype=TIFF\n"),
         "", "TIFF", 40, 60, 0},
        {"size of a rotated decimation",
         props("method=decimate\ninputpath=grey4.tif\ndpi=150\nrsize=0\nbrightness=0\nrotation=3\n"),
         props("method=decimate_size\ninputpath=grey4.tif\ndpi=150\nrsize=0\nbrightness=0\nrotation=3\n"),
         "GIF", 40, 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pnm decoded = decode(tmp, daemon->request(c.image), c.type);
        ASSERT_GT(decoded.width, 0);
        if (c.width >= 0) {
            EXPECT_EQ(decoded.width, c.width);
            EXPECT_EQ(decoded.height, c.height);
        }
        if (c.kind != 0) {
            EXPECT_EQ(decoded.kind, c.kind);
        }
        if (!c.size.empty()) {
            int w = 0, h = 0;
            std::string reply = daemon->request(c.size);
            ASSERT_TRUE(sizeLine(reply, w, h)) << reply;
            EXPECT_EQ(w, decoded.width);
            EXPECT_EQ(h, decoded.height);
        }
    }
}

// Brightness, rotation and the link map change the pixels, not only the size.
TEST_F(ImageTasksTest, RequestKeysChangeThePixels) {
    const Pnm plain = decode(tmp, daemon->request("df page.tif 0 80 0 0 TIFF"), "TIFF");
    ASSERT_GT(plain.width, 0);

    // On GIF output the grey levels of a bilevel page travel as a colour
    // table, which brightness bends.
    const Pnm level = decode(tmp, daemon->request("df page.tif 0 80 0 0"), "GIF");
    const Pnm brighter = decode(tmp, daemon->request("df page.tif 0 80 5 0"), "GIF");
    ASSERT_EQ(brighter.width, level.width);
    ASSERT_EQ(brighter.pixels.size(), level.pixels.size());
    EXPECT_NE(brighter.pixels, level.pixels);
    size_t lighter = 0;
    for (size_t i = 0; i < level.pixels.size(); ++i)
        lighter += (unsigned char)brighter.pixels[i] > (unsigned char)level.pixels[i];
    EXPECT_GT(lighter, 0u);

    // A half turn is the plain reply read backwards, row by row and pixel by pixel.
    const Pnm turned = decode(tmp, daemon->request("df page.tif 0 80 0 2 TIFF"), "TIFF");
    ASSERT_EQ(turned.width, plain.width);
    ASSERT_EQ(turned.pixels.size(), plain.pixels.size());
    EXPECT_NE(turned.pixels, plain.pixels);

    // The link map colours its rectangle; the plain reply has grey only.
    daemon->writeVolumeFile("map/page.txt", "rect link 80,80 400,300\n");
    const Pnm linked = decode(tmp, daemon->request("df page.tif 0 80 0 0"), "GIF");
    ASSERT_EQ(linked.kind, '6');
    ASSERT_EQ(linked.width, plain.width);
    auto isColoured = [](const Pnm& p, int x, int y) {
        size_t i = (size_t(y) * size_t(p.width) + size_t(x)) * 3;
        return p.pixels[i] != p.pixels[i + 2];
    };
    bool colouredInside = false;
    for (int x = 22; x < 98 && !colouredInside; ++x)
        for (int y = 22; y < 73 && !colouredInside; ++y) colouredInside = isColoured(linked, x, y);
    EXPECT_TRUE(colouredInside);
    EXPECT_FALSE(isColoured(linked, 150, 200));

    const Pnm unlinked = decode(tmp, daemon->request(props("fp=page.tif\nlinkmap=false\n")), "GIF");
    ASSERT_GT(unlinked.width, 0);
    bool anyColour = false;
    if (unlinked.kind == '6')
        for (int y = 0; y < unlinked.height && !anyColour; ++y)
            for (int x = 0; x < unlinked.width && !anyColour; ++x) anyColour = isColoured(unlinked, x, y);
    EXPECT_FALSE(anyColour);
}

// A link-mapped page asked as TIFF is colour-mapped: its ColorMap is read
// as TIFF states it, 16-bit, by libtiff with no guessing, and gives the
// colours of the GIF reply of the same page.
TEST_F(ImageTasksTest, PaletteTiffReplyHasASixteenBitColorMap) {
    daemon->writeVolumeFile("map/page.txt", "rect link 80,80 400,300\n");
    const std::string reply = daemon->request("df page.tif 0 80 0 0 TIFF");
    const Pnm gif = decode(tmp, daemon->request("df page.tif 0 80 0 0"), "GIF");
    ASSERT_EQ(gif.kind, '6');
    const std::string path = tmp.file("linked.tif");
    writeBytes(path, std::vector<unsigned char>(reply.begin(), reply.end()));
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
    ASSERT_TRUE(tif);
    uint16_t photometric = 0, bits = 0;
    uint32_t width = 0, height = 0;
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    ASSERT_EQ(photometric, PHOTOMETRIC_PALETTE);
    ASSERT_EQ(bits, 8);
    ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_COLORMAP, &red, &green, &blue));
    ASSERT_EQ(int(width), gif.width);
    ASSERT_EQ(int(height), gif.height);
    const uint16_t largest =
        std::max({*std::max_element(red, red + 256), *std::max_element(green, green + 256),
                  *std::max_element(blue, blue + 256)});
    EXPECT_GT(largest, 255);
    // Each pixel's entry brought onto 8 bits is the GIF's colour there.
    std::vector<unsigned char> row(size_t(TIFFScanlineSize(tif.get())));
    size_t differing = 0;
    for (uint32_t y = 0; y < height; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif.get(), row.data(), y, 0), 1);
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned index = row[x];
            const unsigned char* shown =
                reinterpret_cast<const unsigned char*>(&gif.pixels[(y * width + x) * 3]);
            const uint16_t* maps[3] = {red, green, blue};
            for (int k = 0; k < 3; ++k) differing += (maps[k][index] + 128) / 257 != shown[k];
        }
    }
    EXPECT_EQ(differing, 0u);
}

TEST_F(ImageTasksTest, PaletteCacheIsWrittenAndReused) {
    const std::string reduce =
        props("method=reduce\ninputpath=colour.jpg\nxratio=4\nyratio=4\nbrightness=0\n");
    const std::string first = daemon->request(reduce);
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(daemon->volumeFileExists("colormap/colour.jpg"));
    const std::string palette = daemon->readVolumeFile("colormap/colour.jpg");
    EXPECT_EQ(palette.substr(0, 5), std::string("CTbl\0", 5));
    struct stat st;
    ASSERT_EQ(stat(daemon->volumePath("colormap").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // The next request reads the cached palette: the same bytes, and the
    // cache is left as it is.
    EXPECT_EQ(daemon->request(reduce), first);
    EXPECT_EQ(daemon->readVolumeFile("colormap/colour.jpg"), palette);

    // A palette put into the cache is what the next reply uses.
    EXPECT_TRUE(mapsOntoACachedBlackAndWhite(reduce));

    // Neither a thumbnail nor a bilevel reduction caches anything.
    ASSERT_EQ(unlink(daemon->volumePath("colormap/colour.jpg").c_str()), 0);
    EXPECT_FALSE(daemon->request(props("fp=colour.jpg\nw=40\nh=40\n")).empty());
    EXPECT_FALSE(daemon->request("df page.tif 0 80 0 0").empty());
    EXPECT_FALSE(daemon->volumeFileExists("colormap/colour.jpg"));
    EXPECT_FALSE(daemon->volumeFileExists("colormap/page.tif"));
}

// Only a request whose quantiser sees the whole source as it is caches its
// palette: after a dark crop (or a crop, a darkened, padded or watermarked
// reduce alone) the plain reduce is what it is with no cache, and it is
// that plain reduce that caches the palette, which the next one reads. Any
// request still reads a cached palette.
TEST_F(ImageTasksTest, OnlyARequestOfTheWholeSourceCachesItsPalette) {
    writePnm(daemon->volumePath("mark.pbm"), {"P4", "8 8"}, std::vector<unsigned char>(8, 0xAA));
    auto reduce = [](const std::string& keys) {
        return props("method=reduce\ninputpath=colour.jpg\nxratio=2\nyratio=2\n" + keys);
    };
    const std::string plain = reduce("brightness=0\n");
    const std::string crop = "bbox_x1=0\nbbox_y1=0\nbbox_x2=20\nbbox_y2=20\n";
    const std::string uncached = daemon->request(plain);
    ASSERT_FALSE(uncached.empty());
    const std::string palette = daemon->readVolumeFile("colormap/colour.jpg");
    ASSERT_EQ(palette.substr(0, 4), "CTbl");
    EXPECT_EQ(daemon->request(plain), uncached);

    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"dark crop", reduce("brightness=-100\n" + crop)},
        {"crop", reduce("brightness=0\n" + crop)},
        {"output crop", reduce("brightness=0\nbbox_out=1\n" + crop)},
        {"darkened", reduce("brightness=-100\n")},
        {"brightened", reduce("brightness=10\n")},
        {"padded", reduce("brightness=0\ndopadding=1\n")},
        {"watermarked", reduce("brightness=0\nwatermark=mark.pbm\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(unlink(daemon->volumePath("colormap/colour.jpg").c_str()), 0);
        EXPECT_FALSE(daemon->request(c.request).empty()) << daemon->log();
        EXPECT_FALSE(daemon->volumeFileExists("colormap/colour.jpg"));
        EXPECT_EQ(daemon->request(plain), uncached);
        EXPECT_EQ(daemon->readVolumeFile("colormap/colour.jpg"), palette);
    }

    // A cached palette is what a cropped request maps onto too.
    EXPECT_TRUE(mapsOntoACachedBlackAndWhite(cases[1].request));
    EXPECT_EQ(daemon->readVolumeFile("colormap/colour.jpg"), blackAndWhitePalette());
}

TEST_F(ImageTasksTest, PaletteCacheReplacesALinkAndSkipsAPlainFile) {
    const std::string reduce =
        props("method=reduce\ninputpath=colour.jpg\nxratio=4\nyratio=4\nbrightness=0\n");
    const std::string outside = tmp.file("outside");
    writeBytes(outside, {'k', 'e', 'e', 'p'});
    ASSERT_EQ(mkdir(daemon->volumePath("colormap").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), daemon->volumePath("colormap/colour.jpg").c_str()), 0);

    EXPECT_FALSE(daemon->request(reduce).empty());
    EXPECT_EQ(DaemonLauncher::readFile(outside), "keep");
    struct stat st;
    ASSERT_EQ(lstat(daemon->volumePath("colormap/colour.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(daemon->readVolumeFile("colormap/colour.jpg").substr(0, 4), "CTbl");

    // A plain file where the directory should be: nothing written, and one
    // line says why; the reply is whole.
    daemon->writeVolumeFile("sub/colour.jpg", daemon->readVolumeFile("colour.jpg"));
    daemon->writeVolumeFile("sub/colormap", "plain");
    const int exceptions = daemon->countInLog("exception");
    EXPECT_FALSE(daemon
                     ->request(props("method=reduce\ninputpath=sub/colour.jpg\nxratio=4\nyratio=4\n"
                                     "brightness=0\n"))
                     .empty());
    EXPECT_EQ(daemon->readVolumeFile("sub/colormap"), "plain");
    EXPECT_EQ(daemon->countInLog("exception"), exceptions);
    EXPECT_EQ(daemon->countInLog("palette not written: cachePalette: unable to open " +
                                 daemon->volumePath("sub/colormap") + ": Not a directory\n"),
              1)
        << daemon->log();

    // A colormap directory that is a link out of the volume is not written to.
    const std::string outsideDir = tmp.file("elsewhere");
    ASSERT_EQ(mkdir(outsideDir.c_str(), 0755), 0);
    daemon->writeVolumeFile("other/colour.jpg", daemon->readVolumeFile("colour.jpg"));
    ASSERT_EQ(symlink(outsideDir.c_str(), daemon->volumePath("other/colormap").c_str()), 0);
    EXPECT_FALSE(daemon
                     ->request(props("method=reduce\ninputpath=other/colour.jpg\nxratio=4\nyratio=4\n"
                                     "brightness=0\n"))
                     .empty());
    EXPECT_NE(stat((outsideDir + "/colour.jpg").c_str(), &st), 0);

    // Nor one that is a link to another directory of the volume: whoever
    // may write one directory must not make the daemon write into another.
    daemon->writeVolumeFile("mine/colour.jpg", daemon->readVolumeFile("colour.jpg"));
    daemon->writeVolumeFile("theirs/colour.jpg", "their file");
    ASSERT_EQ(symlink("../theirs", daemon->volumePath("mine/colormap").c_str()), 0);
    EXPECT_FALSE(daemon
                     ->request(props("method=reduce\ninputpath=mine/colour.jpg\nxratio=4\nyratio=4\n"
                                     "brightness=0\n"))
                     .empty());
    EXPECT_EQ(daemon->readVolumeFile("theirs/colour.jpg"), "their file");

    // An image reached through a directory link out of the volume is
    // served, but no colormap directory is made beside it out there.
    const std::string linkedDir = tmp.file("linked");
    ASSERT_EQ(mkdir(linkedDir.c_str(), 0755), 0);
    const std::string jpeg = daemon->readVolumeFile("colour.jpg");
    writeBytes(linkedDir + "/colour.jpg", std::vector<unsigned char>(jpeg.begin(), jpeg.end()));
    ASSERT_EQ(symlink(linkedDir.c_str(), daemon->volumePath("link").c_str()), 0);
    EXPECT_FALSE(daemon
                     ->request(props("method=reduce\ninputpath=link/colour.jpg\nxratio=4\nyratio=4\n"
                                     "brightness=0\n"))
                     .empty());
    EXPECT_NE(stat((linkedDir + "/colormap").c_str(), &st), 0);
}

// The daemon writes a palette exactly where the engine will read it.
TEST_F(ImageTasksTest, PaletteCacheOnlyWhereTheEngineReadsIt) {
    // A PNM producer records no path: the engine reads no palette for it,
    // so none is written.
    writePnm(daemon->volumePath("colour.ppm"), {"P6", "240 320", "255"}, colourPattern(240, 320));
    const std::string reducePnm =
        props("method=reduce\ninputpath=colour.ppm\nxratio=4\nyratio=4\nbrightness=0\n");
    EXPECT_FALSE(daemon->request(reducePnm).empty());
    EXPECT_FALSE(daemon->volumeFileExists("colormap"));

    // A cached palette that is a FIFO reads as absent at once (its open
    // would wait for ever), and the new palette replaces it.
    ASSERT_EQ(mkdir(daemon->volumePath("colormap").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(daemon->volumePath("colormap/colour.jpg").c_str(), 0600), 0);
    const std::string reduce =
        props("method=reduce\ninputpath=colour.jpg\nxratio=4\nyratio=4\nbrightness=0\n");
    const std::string reply = daemon->request(reduce);
    EXPECT_EQ(decode(tmp, reply, "GIF").width, 120);
    EXPECT_EQ(daemon->readVolumeFile("colormap/colour.jpg").substr(0, 4), "CTbl");
    EXPECT_EQ(daemon->request(reduce), reply);
}

// The cache directory is made with mode 0777 less the daemon's umask, so
// group-writable daemons can share a volume.
TEST(PaletteCacheDirectory, TakesTheUmask) {
    DaemonLauncher daemon;
    const std::string ppm = daemon.workDir() + "/colour.ppm";
    writePnm(ppm, {"P6", "64 48", "255"}, colourPattern(64, 48));
    ASSERT_EQ(runTool("cjpeg " + ppm + " > " + daemon.volumePath("colour.jpg")), 0);
    const mode_t old = umask(002);
    const bool started = daemon.start();
    umask(old);
    ASSERT_TRUE(started);
    EXPECT_FALSE(
        daemon.request(props("method=reduce\ninputpath=colour.jpg\nxratio=2\nyratio=2\nbrightness=0\n"))
            .empty());
    struct stat st;
    ASSERT_EQ(stat(daemon.volumePath("colormap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0775u);
}

// A cache directory that cannot be made costs the reply nothing, and the
// log says why.
TEST(PaletteCacheDirectory, ThatCannotBeMadeSaysWhy) {
    DaemonOptions options;
    options.failingCalls = {SYS_mkdirat};
    DaemonLauncher daemon(options);
    const std::string ppm = daemon.workDir() + "/colour.ppm";
    writePnm(ppm, {"P6", "64 48", "255"}, colourPattern(64, 48));
    ASSERT_EQ(runTool("cjpeg " + ppm + " > " + daemon.volumePath("colour.jpg")), 0);
    ASSERT_TRUE(daemon.start());
    const std::string reply =
        daemon.request(props("method=reduce\ninputpath=colour.jpg\nxratio=2\nyratio=2\nbrightness=0\n"));
    EXPECT_EQ(reply.compare(0, 6, "GIF89a"), 0) << daemon.log();
    EXPECT_TRUE(daemon.waitForLog("palette not written: cachePalette: unable to make " +
                                  daemon.volumePath("colormap") + ": Input/output error\n"))
        << daemon.log();
    EXPECT_FALSE(daemon.volumeFileExists("colormap"));
}

// A palette cached for a file is not used for the file that replaced it,
// however it was replaced: the reply is the one the new file gets with no
// cache.
TEST(PaletteCacheAge, AReplacedSourceGetsAPaletteOfItsOwn) {
    DaemonOptions options;
    options.expert = true;
    DaemonLauncher daemon(options);
    TempDir tmp;
    auto jpeg = [&tmp](const std::string& name, const std::vector<unsigned char>& pixels) {
        writePnm(tmp.file(name + ".ppm"), {"P6", "96 64", "255"}, pixels);
        runTool("cjpeg " + tmp.file(name + ".ppm") + " > " + tmp.file(name + ".jpg"));
        return DaemonLauncher::readFile(tmp.file(name + ".jpg"));
    };
    const std::string photo = jpeg("photo", colourPattern(96, 64));
    std::vector<unsigned char> halves(size_t(96) * 64 * 3, 0);  // red above, blue below
    for (size_t i = 0; i < halves.size(); i += 3) halves[i + (i < halves.size() / 2 ? 0 : 2)] = 255;
    const std::string redBlue = jpeg("halves", halves);
    ASSERT_FALSE(photo.empty());
    ASSERT_FALSE(redBlue.empty());
    ASSERT_EQ(mkdir(daemon.volumePath("w").c_str(), 0755), 0);
    ASSERT_TRUE(daemon.start());

    const std::string reduce =
        props("method=reduce\ninputpath=w/pic.jpg\nxratio=4\nyratio=4\nbrightness=0\n");
    auto put = [&daemon](const std::string& bytes) {
        daemon.request(
            props("method=put_file\ninputpath=w/pic.jpg\nfilelength=" + std::to_string(bytes.size()) + "\n") +
            bytes);
    };
    struct Case {
        const char* name;
        std::function<void()> replace;
    };
    const Case cases[] = {
        {"uploaded again", [&] { put(redBlue); }},
        {"removed, then uploaded",
         [&] {
             daemon.request("rm 'w/pic.jpg'");
             put(redBlue);
         }},
        {"renamed into place by a scanner",
         [&] {
             daemon.writeVolumeFile("w/.scan", redBlue);
             ASSERT_EQ(rename(daemon.volumePath("w/.scan").c_str(), daemon.volumePath("w/pic.jpg").c_str()),
                       0);
         }},
        {"written anew in place", [&] { daemon.writeVolumeFile("w/pic.jpg", redBlue); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(photo);
        ASSERT_EQ(daemon.readVolumeFile("w/pic.jpg"), photo);
        ASSERT_FALSE(daemon.request(reduce).empty());
        ASSERT_TRUE(daemon.volumeFileExists("w/colormap/pic.jpg"));
        c.replace();
        ASSERT_EQ(daemon.readVolumeFile("w/pic.jpg"), redBlue);
        const std::string reply = daemon.request(reduce);
        ASSERT_EQ(unlink(daemon.volumePath("w/colormap/pic.jpg").c_str()), 0);
        const std::string uncached = daemon.request(reduce);
        ASSERT_FALSE(uncached.empty());
        EXPECT_EQ(reply, uncached);
    }
}

TEST_F(ImageTasksTest, TiffReplyEndsInAnOrderlyCloseDespiteUnreadInput) {
    // The TIFF consumer closes its output when the file is done; the
    // connection must still be shut down and drained, or input the daemon
    // never read turns the close into a reset.
    const std::string expected = daemon->request("df page.tif 0 80 0 0 TIFF");
    ASSERT_FALSE(expected.empty());
    const int fd = DaemonLauncher::connectLoopback(daemon->port(), 20);
    ASSERT_GE(fd, 0);
    const std::string request = std::string("df page.tif 0 80 0 0 TIFF") + '\0' + std::string(100000, 'j');
    ASSERT_TRUE(DaemonLauncher::sendAll(fd, request));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, size_t(n));
    const int error = n < 0 ? errno : 0;
    close(fd);
    EXPECT_EQ(n, 0) << strerror(error);
    EXPECT_EQ(got, expected);
}

TEST_F(ImageTasksTest, RequestsWithoutReply) {
    struct Case {
        const char* name;
        std::string request;
        std::string logged;
    };
    const Case cases[] = {
        {"test image", "df 'PIXELDTEST 800 600 1 300' 0 80 0 0", "complete 198x148 image of depth 4"},
        {"grey test image", "df 'PIXELDTEST 80 60 8 300' 0 80 0 0", "complete 20x15"},
        {"colour test image", "df 'PIXELDTEST 80 60 24 300' 0 80 0 0", "complete 20x15"},
        {"test image without sizes", "df PIXELDTEST 0 80 0 0", "exception 'buildPipeline: test image size"},
        {"unknown output type", "df page.tif 0 80 0 0 gif", "unknown output type 'gif'"},
        {"missing file", "df none.tif 0 80 0 0", "could not be opened"},
        {"path out of the volume", "df ../page.tif 0 80 0 0", "refused path"},
        {"failed size request", "ds none.tif 0 80 0 0", "could not be opened"},
        {"size of a test image without sizes", "ds PIXELDTEST 0 80 0 0", "exception 'buildPipeline"},
        {"watermark out of the volume",
         props("method=decimate\ninputpath=page.tif\ndpi=80\nrsize=0\nbrightness=0\nwatermark=../../etc/"
               "passwd\n"),
         "refused path"},
        {"watermark inside the volume, absolute",
         props("method=decimate\ninputpath=page.tif\ndpi=80\nrsize=0\nbrightness=0\nwatermark=/etc/passwd\n"),
         "exception 'ZrWaterMarkFilter::SetMarkingBitmap(): unable to open image: " + daemon->volume() +
             "//etc/passwd'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = daemon->countInLog(c.logged);
        EXPECT_EQ(daemon->request(c.request), "");
        EXPECT_TRUE(daemon->waitForLog(c.logged, before + 1)) << daemon->log();
    }
}

// Points the strips of the second half of a host-order TIFF's first page
// past the end of the file, so reading fails part-way as with a cut file.
bool cutStrips(std::string& tiff) {
    auto u16 = [&](size_t at) {
        uint16_t v;
        memcpy(&v, tiff.data() + at, 2);
        return v;
    };
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, tiff.data() + at, 4);
        return v;
    };
    const size_t ifd = u32(4);
    const int entries = u16(ifd);
    for (int i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + size_t(i) * 12;
        if (u16(e) != 273 || u16(e + 2) != 4 || u32(e + 4) < 4)
            continue;  // StripOffsets as an array of LONGs
        const uint32_t count = u32(e + 4);
        const size_t array = u32(e + 8);
        const uint32_t beyond = uint32_t(tiff.size()) + 4096;
        for (uint32_t k = count / 2; k < count; ++k) memcpy(&tiff[array + size_t(k) * 4], &beyond, 4);
        return true;
    }
    return false;
}

TEST_F(ImageTasksTest, TruncatedSourceGivesATruncatedReply) {
    TiffPage colour = scanPage(96, 64, 8, 3, 2);  // RGB
    colour.rowsPerStrip = 4;
    struct Case {
        const char* name;
        TiffPage page;
        std::string request;
        bool bytesBeforeFailure;
    };
    const Case cases[] = {
        {"bilevel page, rows stream out", bilevelPage(1), "df %s 0 80 0 0", true},
        // The quantiser needs the whole image: nothing is sent, nothing cached.
        {"colour page to GIF", colour,
         props("method=reduce\ninputpath=%s\nxratio=2\nyratio=2\nbrightness=0\n"), false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = "whole" + std::to_string(run) + ".tif";
        const std::string cutName = "cut" + std::to_string(run) + ".tif";
        ++run;
        ASSERT_TRUE(writeTiff(daemon->volumePath(whole), {c.page}));
        std::string cut = daemon->readVolumeFile(whole);
        ASSERT_TRUE(cutStrips(cut));
        daemon->writeVolumeFile(cutName, cut);
        auto requestFor = [&](const std::string& name) {
            std::string text = c.request;
            return text.replace(text.find("%s"), 2, name);
        };
        const std::string full = daemon->request(requestFor(whole));
        ASSERT_GT(decode(tmp, full, "GIF").width, 0);
        if (!c.bytesBeforeFailure) {
            ASSERT_EQ(unlink(daemon->volumePath("colormap/" + whole).c_str()), 0);
        }

        const int before = daemon->countInLog("incomplete");
        const std::string reply = daemon->request(requestFor(cutName));
        EXPECT_LT(reply.size(), full.size());
        EXPECT_EQ(full.compare(0, reply.size(), reply), 0) << "the reply is a prefix of the whole one";
        if (c.bytesBeforeFailure) {
            EXPECT_EQ(reply.substr(0, 6), "GIF89a") << "rows before the failure were sent";
        }
        EXPECT_TRUE(daemon->waitForLog("incomplete", before + 1)) << daemon->log();
        EXPECT_FALSE(daemon->volumeFileExists("colormap/" + cutName));

        // The daemon goes on serving.
        EXPECT_EQ(daemon->request(requestFor(whole)), full);
    }
}

// The last line of the log that holds needle; empty when none does.
std::string lastLineWith(const std::string& log, const std::string& needle) {
    const size_t at = log.rfind(needle);
    if (at == std::string::npos) return std::string();
    const size_t start = log.rfind('\n', at) + 1;  // npos + 1 is 0
    return log.substr(start, log.find('\n', at) - start);
}

// A JPEG or GIF source whose data stop before its last row ends the run as
// a short PNM does, for every output type: "incomplete", what was sent of
// the whole reply before the run ended (nothing of a staged TIFF), and the
// reason in the log. Whole files, with bytes after their end or with
// junk between segments (a warning in the log), are served as they were; no
// libjpeg message reaches standard error.
TEST_F(ImageTasksTest, CutSourcesEndTheRunAsAShortPNMDoes) {
    const std::string pgm = daemon->volumePath("grey.pgm");
    std::vector<unsigned char> pixels(size_t(320) * 200);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i % 320) / 2 + (i / 320) % 50 * 2);
    writePnm(pgm, {"P5", "320 200", "255"}, pixels);
    const std::string made[][2] = {
        {"cjpeg -grayscale", "baseline.jpg"},
        {"cjpeg -grayscale -progressive", "progressive.jpg"},
        {"pamtogif", "plain.gif"},
        {"pamtogif -interlace", "interlaced.gif"},
    };
    for (const auto& m : made)
        ASSERT_EQ(runTool(m[0] + " " + pgm + " > " + daemon->volumePath(m[1]) + " 2>/dev/null"), 0);
    struct Source {
        const char* name;
        const char* reason;  // the start of the reason line
    };
    const Source cut[] = {{"grey.pgm", "reason: PNM data end before row "},
                          {"baseline.jpg", "reason: JPEG data end before row "},
                          {"progressive.jpg", "reason: JPEG data end before row "},
                          {"plain.gif", "reason: GIF image data end before row "},
                          {"interlaced.gif", "reason: GIF image data end before row "}};
    const char* const types[] = {"GIF", "TIFF", "JPEG"};
    for (const Source& c : cut) {
        const std::string whole = daemon->readVolumeFile(c.name);
        daemon->writeVolumeFile(std::string("cut-") + c.name, whole.substr(0, whole.size() / 2));
        for (const std::string type : types) {
            SCOPED_TRACE(std::string(c.name) + " to " + type);
            const std::string full = daemon->request(std::string("df ") + c.name + " 0 80 0 0 " + type);
            ASSERT_GT(decode(tmp, full, type).width, 0);
            const int incomplete = daemon->countInLog("incomplete");
            const int reasons = daemon->countInLog(c.reason);
            const std::string reply = daemon->request(std::string("df cut-") + c.name + " 0 80 0 0 " + type);
            EXPECT_TRUE(daemon->waitForLog("incomplete", incomplete + 1)) << daemon->log();
            EXPECT_LT(reply.size(), full.size());
            EXPECT_TRUE(full.compare(0, reply.size(), reply) == 0) << "not what was sent of the whole reply";
            if (type == "TIFF") {
                EXPECT_EQ(reply.size(), 0u) << "a staged reply is sent whole or not at all";
            }
            EXPECT_TRUE(daemon->waitForLog(c.reason, reasons + 1)) << daemon->log();
            const std::string line = lastLineWith(daemon->log(), c.reason);
            EXPECT_NE(line.find(" of 200"), std::string::npos) << line;
        }
    }

    // Bytes after the end, and junk between the JFIF segment and the next.
    const std::string jpeg = daemon->readVolumeFile("baseline.jpg"),
                      gif = daemon->readVolumeFile("plain.gif");
    ASSERT_EQ(jpeg.compare(2, 2, "\xFF\xE0"), 0);
    const size_t afterJFIF = 4 + (size_t(uint8_t(jpeg[4])) << 8 | uint8_t(jpeg[5]));
    daemon->writeVolumeFile("trailing.jpg", jpeg + "trailing bytes");
    daemon->writeVolumeFile("trailing.gif", gif + "trailing bytes");
    daemon->writeVolumeFile("junk.jpg", jpeg.substr(0, afterJFIF) + "junk" + jpeg.substr(afterJFIF));
    const std::string served[][2] = {
        {"trailing.jpg", "baseline.jpg"}, {"trailing.gif", "plain.gif"}, {"junk.jpg", "baseline.jpg"}};
    for (const auto& pair : served)
        for (const char* type : types) {
            SCOPED_TRACE(pair[0] + std::string(" to ") + type);
            const int complete = daemon->countInLog("complete ");
            const std::string reply = daemon->request("df " + pair[0] + " 0 80 0 0 " + type);
            EXPECT_TRUE(reply == daemon->request("df " + pair[1] + " 0 80 0 0 " + type)) << reply.size();
            EXPECT_TRUE(daemon->waitForLog("complete ", complete + 2));
        }
    EXPECT_EQ(daemon->countInLog("source warning: Corrupt JPEG data: 4 extraneous bytes before marker 0xdb"),
              3)
        << daemon->log();
    const std::string log = daemon->log();
    EXPECT_EQ(log.find("\nPremature end of JPEG file"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nCorrupt JPEG data"), std::string::npos) << log;
}

}  // namespace
