// Image register, in-memory raster image and the link-map rectangle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/ZrImage.h"
#include "image/ZrImageRAM.h"
#include "image/ZrRect.h"
#include "zr_base/ZrErr.h"

namespace {

// Copies the names into plain strings so that gtest can compare and print whole lists. The order
// is the set's own iteration order, so expected lists must be written in that order.
std::vector<std::string> names(const ZrFormatNameSet& set) {
    std::vector<std::string> out;
    for (const ZrString& s : set) out.push_back(s.c_str());
    return out;
}

}  // namespace

TEST(ZrImageRegister, FormatsAfterFirstUse) {
    const std::vector<std::string> files = {"G4", "GIF", "JPEG", "PNM", "TIFF"};
    EXPECT_EQ(names(imageRegister.FileFormats()), files);
    EXPECT_EQ(names(imageRegister.ImageFormats()), std::vector<std::string>{"RAM"});
    // A second call registers nothing more.
    EXPECT_EQ(names(imageRegister.FileFormats()), files);
    // A separately built prototype has to report the same lists as the register, which shows that
    // the names do not belong to one object.
    ZrImageRAM ram;
    EXPECT_EQ(names(ram.FileFormats()), files);
    EXPECT_EQ(names(ram.ImageFormats()), std::vector<std::string>{"RAM"});
}

// Names are matched exactly: a change of case or a trailing blank makes a known name illegal. The
// message ends with the rejected name as given, so an empty name leaves the message ending in a
// blank.
TEST(ZrImageRegister, IllegalNamesThrowWithTheirMessage) {
    struct Case {
        bool imageFormat;
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {true, "ram", "ZrImage::NewImage: illegal ImageFormat ram"},
        {true, "", "ZrImage::NewImage: illegal ImageFormat "},
        {true, "RAM ", "ZrImage::NewImage: illegal ImageFormat RAM "},
        {false, "tiff", "ZrImage::NewImage: illegal FileFormat tiff"},
        {false, "JFIF", "ZrImage::NewImage: illegal FileFormat JFIF"},
        {false, "", "ZrImage::NewImage: illegal FileFormat "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            if (c.imageFormat) {
                delete imageRegister.NewImage(4, 4, 8, 72.0, c.name, 1);
            } else {
                // The cast picks the overload that takes a stream. What must be reported is the
                // bad format name, whatever the state of the stream.
                ZrFileStream none("/nonexistent/pixeld-register-test", "rb");
                delete imageRegister.NewImage(static_cast<ZrIStream&>(none), c.name);
            }
            // Reached only when NewImage returned; the delete in front of it has then released the
            // unexpected image.
            ADD_FAILURE() << "no throw";
        } catch (const ZrParamIllegalErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
    }
}

TEST(ZrImageRegister, FirstRegistrationKeepsName) {
    imageRegister.ImageFormats();  // the in-memory image is registered first
    // A second implementation under "RAM" does not take the name over.
    struct Other : public ZrImageRAM {
        // Overriding this one overload would hide the other NewImage forms of the base class, so
        // the using declaration below brings them back.
        ZrImage* NewImage(int, int, int, double, double, const ZrString&, int) override {
            ADD_FAILURE() << "second implementation used";
            return nullptr;
        }
        using ZrImageRAM::NewImage;
    };
    // Static storage keeps the object alive after this test, when later tests go through the same
    // register.
    static Other other;  // the register does not own what it holds
    ZrImageRegister(&other);
    ZrNewPtr<ZrImage> image(imageRegister.NewImage(2, 2, 8, 1.0, "RAM", 1));
    ASSERT_TRUE(image);
    // The cast alone could not tell the two implementations apart, because Other derives from
    // ZrImageRAM. The failure raised in Other::NewImage and its null result do that.
    EXPECT_NE(dynamic_cast<ZrImageRAM*>(image.get()), nullptr);
}

TEST(ZrImageRegister, BaseImageHasNoRegionAndShortFormSharesResolution) {
    EXPECT_EQ(imageRegister.GetRegion(), nullptr);
    EXPECT_EQ(imageRegister.GetRegion(ZrRect(0, 0, 1, 1)), nullptr);
    // The form with one resolution must give that value to both axes.
    ZrNewPtr<ZrImage> image(imageRegister.NewImage(3, 2, 8, 150.0, "RAM", 1));
    EXPECT_EQ(image->XResolution, 150.0);
    EXPECT_EQ(image->YResolution, 150.0);
    EXPECT_EQ(image->RasterMade, 1);
}

// Rows are padded to whole 32-bit words: 33 pixels of 1 bit need 5 bytes and take 8, and 10 pixels
// of 24 bits need 30 and take 32. Bits are counted per pixel over its samples together. Among
// these cases only the 1-bit images come out min-is-white.
TEST(ZrImageRAM, NewImageLayout) {
    struct Case {
        int width, height, bits, samples;
        int32_t rowBytes;
        int32_t minIsBlack, minIsWhite;
    };
    const Case cases[] = {
        {100, 10, 1, 1, 16, 0, 1}, {100, 10, 8, 1, 100, 1, 0}, {33, 2, 1, 1, 8, 0, 1},
        {10, 3, 8, 1, 12, 1, 0},   {10, 3, 24, 3, 32, 1, 0},   {0, 0, 8, 1, 0, 1, 0},
        {5, 0, 8, 1, 8, 1, 0},     {7, 2, 2, 1, 4, 1, 0},      {9, 1, 4, 1, 8, 1, 0},
        {3, 3, 16, 1, 8, 1, 0},    {2, 2, 32, 4, 8, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.bits));
        ZrNewPtr<ZrImage> image(
            imageRegister.NewImage(c.width, c.height, c.bits, 72.0, 96.0, "RAM", c.samples));
        ZrImageRAM* ram = dynamic_cast<ZrImageRAM*>(image.get());
        ASSERT_NE(ram, nullptr);
        // Even the 0 x 0 image must have a raster object, since the checks below read through it.
        ASSERT_NE(ram->Raster, nullptr);
        EXPECT_EQ(ram->Raster->RowBytes, c.rowBytes);
        EXPECT_EQ(ram->Width, c.width);
        EXPECT_EQ(ram->Height, c.height);
        EXPECT_EQ(ram->BitsPerPixel, uint32_t(c.bits));
        EXPECT_EQ(ram->SamplesPerPixel, c.samples);
        EXPECT_EQ(ram->XResolution, 72.0);
        EXPECT_EQ(ram->YResolution, 96.0);
        EXPECT_EQ(ram->MinIsBlack, c.minIsBlack);
        EXPECT_EQ(ram->MinIsWhite, c.minIsWhite);
        // The padding bytes are checked along with the pixels; an image without rows skips the
        // loop.
        for (int i = 0; i < c.rowBytes * c.height; ++i) ASSERT_EQ(ram->Raster->Pixels[i], 0) << i;
    }
}

TEST(ZrImageRAM, SizesBeyondThirtyTwoBitsThrowBeforeAllocating) {
    struct Case {
        int width, height, bits;
    };
    // The limit applies to the padded size. 2147483647 pixels of 8 bits round up to 2147483648
    // bytes, one more than a signed 32-bit count holds, and 16 rows of 268435456 bytes reach 4
    // GiB.
    const Case cases[] = {
        {-1, 10, 8},         {10, -1, 8},         {65536, 65536, 8},  // 4 GiB
        {2147483647, 1, 8},  {2147483647, 16, 1}, {1000, 1, -8},      // -8 bits read as unsigned
        {100000, 30000, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.bits));
        EXPECT_THROW(delete imageRegister.NewImage(c.width, c.height, c.bits, 0.0, "RAM", 1),
                     ZrParamRangeErr);
    }
}

TEST(ZrImageRAM, RegionsPointIntoThePixels) {
    struct Case {
        int width, bits, samples;
        int x, y;
        ptrdiff_t offset;
    };
    // An offset is y times the padded row plus the whole bytes before x. With 1-bit pixels x = 10
    // lies in byte 1, and the pointer cannot express the remaining 2 bits, so the region also has
    // to report x itself.
    const Case cases[] = {
        {10, 24, 3, 5, 2, 2 * 32 + 15}, {100, 1, 1, 10, 0, 1},   {100, 1, 1, 7, 3, 3 * 16 + 0},
        {10, 8, 1, 9, 1, 12 + 9},       {10, 4, 1, 3, 1, 8 + 1},
    };
    for (const Case& c : cases) {
        ZrNewPtr<ZrImage> image(imageRegister.NewImage(c.width, 4, c.bits, 0.0, "RAM", c.samples));
        ZrImageRegion* r = image->GetRegion(c.x, c.y, 1, 1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->data - image->Raster->Pixels, c.offset);
        EXPECT_EQ(r->image, image.get());
        EXPECT_EQ(r->bitsPerPixel, uint32_t(c.bits));
        EXPECT_EQ(r->rowBytes, image->Raster->RowBytes);
        EXPECT_EQ(r->x, c.x);
        EXPECT_EQ(r->y, c.y);
        image->FreeRegion(r);
        // FreeRegion does not end the caller's ownership: the region object is still deleted here.
        delete r;
    }
    ZrNewPtr<ZrImage> image(imageRegister.NewImage(10, 4, 8, 0.0, "RAM", 1));
    ZrImageRegion* whole = image->GetRegion();
    EXPECT_EQ(whole->data, image->Raster->Pixels);
    EXPECT_EQ(whole->width, 10);
    EXPECT_EQ(whole->height, 4);
    delete whole;
    // The second corner is exclusive: from (2,1) to (7,4) gives 5 columns and 3 rows, starting one
    // 12-byte row plus 2 bytes into the pixels.
    ZrImageRegion* rect = image->GetRegion(ZrRect(2, 1, 7, 4));
    EXPECT_EQ(rect->data - image->Raster->Pixels, 12 + 2);
    EXPECT_EQ(rect->width, 5);
    EXPECT_EQ(rect->height, 3);
    delete rect;
    // The prototype has no pixels to point into.
    ZrImageRAM prototype;
    EXPECT_EQ(prototype.GetRegion(), nullptr);
}

TEST(ZrRect, Geometry) {
    ZrLine line(0, 0, 3, 4);
    EXPECT_FLOAT_EQ(line.length(), 5.0f);
    EXPECT_EQ(line.getEnd().x, 3);
    ZrRect rect(10, 20, 30, 60);
    // On a rectangle the line queries for length, start and end answer zero instead of using the
    // corners.
    EXPECT_EQ(rect.length(), 0.0f);
    EXPECT_EQ(rect.getStart().x, 0);
    EXPECT_EQ(rect.getEnd().y, 0);
    EXPECT_EQ(rect.getWidth(), 20);
    EXPECT_EQ(rect.getHeight(), 40);
    int x, y;
    rect.getCenter(x, y);
    EXPECT_EQ(x, 20);
    EXPECT_EQ(y, 40);
    ZrRect negative(-7, -3, 0, 0);
    negative.getCenter(x, y);
    EXPECT_EQ(x, -3);  // truncates toward zero
    EXPECT_EQ(y, -1);
    // moveTo keeps the size, so the 20 x 40 rectangle now ends at (20,40).
    rect.moveTo(0, 0);
    EXPECT_EQ(rect.getX2(), 20);
    EXPECT_EQ(rect.getY2(), 40);
    rect.translate(1, 2);
    EXPECT_EQ(rect.getX1(), 1);
    EXPECT_EQ(rect.getY2(), 42);
    // setSize keeps the first corner, here (1,2), and moves the second to (1 + 5, 2 + 6).
    rect.setSize(5, 6);
    EXPECT_EQ(rect.getX2(), 6);
    EXPECT_EQ(rect.getY2(), 8);
    ZrLine copy;
    copy.set(rect);
    int a, b, c, d;
    copy.getPoints(a, b, c, d);
    EXPECT_EQ(a + b + c + d, 1 + 2 + 6 + 8);
    // Extreme corners answer without failing.
    ZrRect wide(-2147483647 - 1, 0, 2147483647, 0);
    // The true difference is 4294967295, which wraps to -1 in 32 bits.
    EXPECT_EQ(wide.getWidth(), -1);
}
