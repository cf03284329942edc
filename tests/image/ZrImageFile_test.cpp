// Reading and writing in-memory images through the pipeline: every
// registered format by path and by stream, sniffing agreeing with what was
// written, the "Method" key, the caller's FILE and streams left to their
// owner, and the refusals of names without a producer or consumer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/ZrImageFile.h"
#include "image/ZrImageRAM.h"
#include "image/ZrSniff.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RasterFixtures.h"
#include "zr_base/ZrErr.h"

typedef std::vector<unsigned char> Bytes;

namespace {

// The refusal cases use this to show that no file was left behind. stat() follows the path without
// opening it, so the check itself cannot create anything.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Gives the format name read from the file's bytes. A file that cannot be opened yields "missing",
// so a write that produced nothing shows up as a plain mismatch in EXPECT_EQ instead of a crash.
std::string sniff(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "missing";
    // The ZrFilePtr takes over f and closes it when the temporary dies, so there is no fclose
    // here. The returned std::string copies the characters before that happens.
    return sniffFileFormat(ZrFilePtr(f, path.c_str())).c_str();
}

// The cast is unchecked: the image must really be a ZrImageRAM, as those from makeRamImage are.
// The reference is good for as long as the caller's pointer holds the image.
ZrImageRAM& ram(const ZrNewPtr<ZrImage>& image) {
    return *static_cast<ZrImageRAM*>(image.get());
}

// A grey gradient, which JPEG keeps within a few levels.
ZrNewPtr<ZrImage> greyPage(int width, int height) {
    ZrNewPtr<ZrImage> image = makeRamImage(width, height, 8, 1);
    // Each column adds 4 and each row 2. The largest page here, 37 by 13, peaks at 36 * 4 + 12 * 2
    // = 168, so the mask never wraps and the gradient has no hard edge.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) setPixel(*image, x, y, uint32_t((x * 4 + y * 2) & 0xFF));
    return image;
}

// GIF holds palette indices: the grey page gets a grey ramp for it.
void writeAs(ZrImage& image, const std::string& path, const char* format) {
    const bool gif = std::string(format) == "GIF";
    // A table is attached when the image has none, and the reset below removes it again, so the
    // same page can go on to TIFF or JPEG as plain grey.
    if (gif && !image.ColorTable) image.ColorTable = ZrNewPtr<ZrColorTable>(new ZrColorTable(256, 255, true));
    static_cast<ZrImageRAM&>(image).WriteImage(ZrString(path.c_str()), ZrString(format));
    if (gif) image.ColorTable.reset();
}

}  // namespace

// Each case goes out by path, is sniffed, and comes back through the register. Pixels are compared
// for the exact cases; for GIF and JPEG just the type and the size are checked.
TEST(ZrImageFile, WriteAndReadBackEveryWritableFormat) {
    struct Case {
        const char* format;
        int bits, samples;
        bool exact;  // pixels come back unchanged
    };
    // A width of 37 is not a multiple of 8, so the one-bit TIFF has rows that end inside a byte:
    // four full bytes and five bits.
    const Case cases[] = {
        {"TIFF", 8, 1, true}, {"TIFF", 1, 1, true},  {"TIFF", 8, 3, true},
        {"GIF", 8, 1, false}, {"JPEG", 8, 1, false}, {"JPEG", 8, 3, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.bits * c.samples));
        ZrNewPtr<ZrImage> image =
            c.samples == 1 && c.bits == 8 ? greyPage(37, 13) : makeRamImage(37, 13, c.bits, c.samples);
        // The 8-bit single-sample cases keep the gradient. The others start from makeRamImage and
        // get noise, a harder test for an exact round trip.
        if (!(c.samples == 1 && c.bits == 8)) fillNoise(*image, 4);
        const std::string path = dir.file(std::string("out.") + c.format);
        writeAs(*image, path, c.format);
        EXPECT_EQ(sniff(path), c.format);

        ZrNewPtr<ZrImage> back(imageRegister.NewImage(ZrString(path.c_str()), ZrString(c.format)));
        // An assertion, not an expectation, because the lines below dereference the image.
        ASSERT_TRUE(back);
        EXPECT_EQ(back->Width, 37);
        EXPECT_EQ(back->Height, 13);
        if (c.exact) {
            EXPECT_EQ(back->BitsPerPixel, image->BitsPerPixel);
            for (int y = 0; y < 13; ++y)
                for (int x = 0; x < 37; ++x)
                    ASSERT_EQ(pixelAt(*back, x, y), pixelAt(*image, x, y)) << x << "," << y;
        }
    }
}

TEST(ZrImageFile, ReadsEveryRegisteredFileFormatFromAStream) {
    TempDir dir;
    // TIFF, GIF and JPEG written here; PNM by hand.
    ZrNewPtr<ZrImage> page = greyPage(16, 8);
    for (const char* format : {"TIFF", "GIF", "JPEG"})
        writeAs(*page, dir.file(std::string("p.") + format), format);
    // 128 bytes counting 0 to 127, so each row differs from the others and a shifted read is
    // noticed.
    Bytes body(16 * 8);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i);
    writePnm(dir.file("p.PNM"), {"P5", "16 8", "255"}, body);

    // The loop runs over what the register reports, not over a fixed list. A newly registered
    // format without a "p." file fails at the sniff with "missing" until a fixture is added above.
    for (const ZrString& format : imageRegister.FileFormats()) {
        SCOPED_TRACE(format.c_str());
        if (format == "G4") continue;  // needs its size: covered below
        const std::string path = dir.file(std::string("p.") + format.c_str());
        EXPECT_EQ(sniff(path), format.c_str());
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        {
            // The inner scope destroys the stream and the image before f is tested, so a close in
            // either destructor would also be caught.
            ZrFileStream stream(f);  // does not own f
            ZrNewPtr<ZrImage> image(imageRegister.NewImage(static_cast<ZrIStream&>(stream), format));
            ASSERT_TRUE(image);
            EXPECT_EQ(image->Width, 16);
            EXPECT_EQ(image->Height, 8);
            if (format == "PNM") {
                // Row 1 of a 16-pixel grey page is body bytes 16 to 31.
                EXPECT_EQ(rasterRow(*image, 1), Bytes(body.begin() + 16, body.begin() + 32));
            }
        }
        // The caller's FILE is still open and usable: the reader did not close it.
        EXPECT_EQ(std::fseek(f, 0, SEEK_SET), 0);
        EXPECT_NE(std::fgetc(f), EOF);
        EXPECT_EQ(std::fclose(f), 0);
    }
}

// Values 0, 1 and 2 select TIFF, GIF and JPEG. An unknown value (7) and an absent key both end up
// as TIFF.
TEST(ZrImageFile, MethodKeyChoosesTheFormat) {
    struct Case {
        bool hasMethod;
        int method;
        const char* sniffed;
    };
    const Case cases[] = {
        {true, 0, "TIFF"}, {true, 1, "GIF"}, {true, 2, "JPEG"}, {true, 7, "TIFF"}, {false, 0, "TIFF"}};
    TempDir dir;
    ZrNewPtr<ZrImage> page = greyPage(9, 5);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sniffed);
        ZrParameterList params;
        if (c.hasMethod) params.setInt("Method", c.method);
        // The page is shared by all cases, so the table is set or cleared every time; otherwise
        // the GIF case would leave its table for the JPEG case after it.
        if (c.hasMethod && c.method == 1)
            page->ColorTable = ZrNewPtr<ZrColorTable>(new ZrColorTable(256, 255, true));
        else
            page->ColorTable.reset();
        // The counter keeps the paths apart, since three cases produce TIFF and would otherwise
        // share a name.
        const std::string path = dir.file("m" + std::to_string(n++));
        ram(page).WriteImage(ZrString(path.c_str()), params);
        EXPECT_EQ(sniff(path), c.sniffed);

        // Onto a stream the caller keeps.
        const std::string streamPath = path + ".stream";
        FILE* f = std::fopen(streamPath.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        {
            // The stream goes out of scope before ftell, which then shows that bytes arrived and
            // that f outlived its wrapper.
            ZrFileStream out(f);
            ram(page).WriteImage(static_cast<ZrOStream&>(out), params);
        }
        EXPECT_GT(std::ftell(f), 0);
        EXPECT_EQ(std::fclose(f), 0);
        // Sniffed after fclose, which flushes what stdio still buffers; a second handle might miss
        // those bytes earlier.
        EXPECT_EQ(sniff(streamPath), c.sniffed);
    }
}

TEST(ZrImageFile, WritesOntoTheCallersFileWithoutClosingIt) {
    TempDir dir;
    ZrNewPtr<ZrImage> page = greyPage(12, 6);
    for (const char* format : {"TIFF", "GIF", "JPEG"}) {
        SCOPED_TRACE(format);
        const std::string path = dir.file(std::string("file.") + format);
        FILE* f = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        // From here the ZrFilePtr owns f. The raw pointer stays usable below while this share is
        // held.
        ZrFilePtr file(f, path.c_str());
        if (std::string(format) == "GIF")
            page->ColorTable = ZrNewPtr<ZrColorTable>(new ZrColorTable(256, 255, true));
        else
            page->ColorTable.reset();
        ram(page).WriteImage(file, ZrString(format));
        // Still the caller's open FILE: it can be written and read.
        EXPECT_EQ(std::fseek(f, 0, SEEK_END), 0);
        // A bare TIFF header is eight bytes long, so a position beyond 8 means more than that was
        // written.
        EXPECT_GT(std::ftell(f), 8);
        file = ZrFilePtr();  // the last share closes it, once
        EXPECT_EQ(sniff(path), format);
        ZrNewPtr<ZrImage> back(imageRegister.NewImage(ZrString(path.c_str()), ZrString(format)));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->Width, 12);
    }
    // An empty file pointer is refused with its own error type, not treated as a file that failed
    // to open.
    EXPECT_THROW(ram(page).WriteImage(ZrFilePtr(), ZrString("TIFF")), ZrFileNoWriteErr);
}

TEST(ZrImageFile, NamesWithoutProducerOrConsumerAreRefused) {
    TempDir dir;
    ZrNewPtr<ZrImage> page = greyPage(4, 4);
    // A valid TIFF on disk, so the read failures below can come from the format name alone.
    ram(page).WriteImage(ZrString(dir.file("p.tif").c_str()), ZrString("TIFF"));
    struct ReadCase {
        const char* format;
        const char* message;
    };
    // Names match exactly, including case: "tiff" is refused although "TIFF" works. The empty name
    // leaves a message ending in a space.
    const ReadCase reads[] = {
        {"PNG", "ZrImageRAM::NewImage: illegal FileFormat PNG"},
        {"", "ZrImageRAM::NewImage: illegal FileFormat "},
        {"tiff", "ZrImageRAM::NewImage: illegal FileFormat tiff"},
    };
    for (const ReadCase& c : reads) {
        SCOPED_TRACE(c.format);
        ZrFileStream stream(dir.file("p.tif").c_str(), "rb");
        try {
            // If the call did return an image, delete frees it before the failure is recorded.
            delete ram(page).NewImage(static_cast<ZrIStream&>(stream), ZrString(c.format));
            ADD_FAILURE() << "no throw";
        } catch (const ZrParamIllegalErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
    }
    try {
        ZrFileStream stream(dir.file("p.tif").c_str(), "rb");
        // G4 is a known name, so it fails differently: ZrParamFormatErr for the missing size,
        // where unknown names give ZrParamIllegalErr.
        delete ram(page).NewImage(static_cast<ZrIStream&>(stream), ZrString("G4"));
        ADD_FAILURE() << "no throw";
    } catch (const ZrParamFormatErr& e) {
        EXPECT_STREQ(e.message.c_str(), "ZrImageRAM::NewImage: need width and height to create G4");
    }
    // PNM can be read but not written by name, and G4 has its own WriteG4 call.
    for (const char* format : {"PNM", "G4", ""}) {
        SCOPED_TRACE(format);
        const std::string path = dir.file(std::string("w") + format);
        EXPECT_THROW(ram(page).WriteImage(ZrString(path.c_str()), ZrString(format)), ZrParamIllegalErr);
        // The name must be refused before the path is opened for writing, or an empty file would
        // remain.
        EXPECT_FALSE(exists(path));
    }
    // A path that cannot be opened fails in the producer, not with an image.
    EXPECT_THROW(delete imageRegister.NewImage(ZrString(dir.file("missing.tif").c_str()), ZrString("TIFF")),
                 ZrErr);
}

TEST(ZrImageFile, ColourMappedTiffKeepsItsTable) {
    TempDir dir;
    TiffPage page;
    page.width = 4;
    page.height = 2;
    page.bitsPerSample = 8;
    page.photometric = 3;
    for (int i = 0; i < 256; ++i) {
        // Multiplying by 257 stretches 8 bits to 16 by repeating the byte: 1 becomes 0x0101 and
        // 255 becomes 65535. Red rises, green falls and blue stays constant.
        page.red.push_back(uint16_t(i * 257));
        page.green.push_back(uint16_t((255 - i) * 257));
        page.blue.push_back(uint16_t(7 * 257));
    }
    ASSERT_TRUE(writeTiff(dir.file("map.tif"), {page}));
    ZrNewPtr<ZrImage> image(imageRegister.NewImage(ZrString(dir.file("map.tif").c_str()), ZrString("TIFF")));
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->ColorTable);
    EXPECT_EQ(image->Width, 4);
    // Still 8 bits per pixel: the indices were kept and not expanded to RGB.
    EXPECT_EQ(image->BitsPerPixel, 8u);
}

TEST(ZrImageFile, ByPathWithSizeReadsG4OrAnyFormat) {
    TempDir dir;
    ZrNewPtr<ZrImage> page = makeRamImage(1728, 20, 1, 1);
    fillNoise(*page, 8);
    const std::string g4 = dir.file("page.g4"), tif = dir.file("page.tif");
    ram(page).WriteG4(ZrString(g4.c_str()), 0, 0, 1728, 20);
    ram(page).WriteImage(ZrString(tif.c_str()), ZrString("TIFF"));
    // An empty image is enough here, as it serves just to call NewImage.
    ZrImageRAM reader;
    struct Case {
        std::string path;
        const char* format;
    };
    const Case cases[] = {{g4, "G4"}, {tif, "TIFF"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // The size is what lets G4 through, unlike the stream call without one. For TIFF it agrees
        // with the size of the page written.
        ZrNewPtr<ZrImage> back(reader.NewImage(ZrString(c.path.c_str()), ZrString(c.format), 1728, 20));
        ASSERT_TRUE(back);
        // 1728 one-bit pixels fill 216 bytes exactly, so no padding bits can disturb the
        // comparison.
        for (int y = 0; y < 20; ++y) ASSERT_EQ(rasterRow(*back, y), rasterRow(*page, y)) << y;
    }
}
