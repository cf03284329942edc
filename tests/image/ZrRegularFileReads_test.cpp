// Every way the image layer reads a file by name: a regular file of the
// format opens, a FIFO without a writer (where a blocking open never
// returns) and a directory are refused at once.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "image/ZrG4.h"
#include "image/ZrGIFProducer.h"
#include "image/ZrJPEGProducer.h"
#include "image/ZrMemoryStream.h"
#include "image/ZrPNMProducer.h"
#include "image/ZrTIFFProducer.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrStream.h"

namespace {

// A producer opened by name has read a header, or it has not (a throw counts
// as not).
template <class Producer, class... Extra>
bool producerOpens(const std::string& path, Extra... extra) {
    try {
        Producer producer(ZrString(path.c_str()), extra...);
        return producer.getImageParameters().Width > 0;
    } catch (const ZrErr&) {
        return false;
    }
}

TEST(RegularFileReads, OnlyRegularFilesOpenAndNoneBlocks) {
    TempDir dir;
    const std::string pnm = dir.file("page.ppm");
    writePnm(pnm, {"P6", "8 6", "255"}, colourPattern(8, 6));
    ASSERT_EQ(runTool("pnmtotiff " + pnm + " > " + dir.file("page.tif") + " 2>/dev/null"), 0);
    ASSERT_EQ(runTool("cjpeg " + pnm + " > " + dir.file("page.jpg")), 0);
    ASSERT_EQ(runTool("pamtogif " + pnm + " > " + dir.file("page.gif") + " 2>/dev/null"), 0);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A read that blocks on the FIFO ends the test here instead of hanging it.
    alarm(60);

    const struct {
        const char* name;
        const char* goodFile;
        std::function<bool(const std::string&)> opens;
    } readers[] = {
        {"TIFF producer", "page.tif",
         [](const std::string& p) { return producerOpens<ZrTIFFProducer>(p, 0); }},
        {"JPEG producer", "page.jpg", [](const std::string& p) { return producerOpens<ZrJPEGProducer>(p); }},
        {"GIF producer", "page.gif", [](const std::string& p) { return producerOpens<ZrGIFProducer>(p); }},
        {"PNM producer", "page.ppm", [](const std::string& p) { return producerOpens<ZrPNMProducer>(p); }},
        {"file stream, read mode", "page.ppm",
         [](const std::string& p) { return ZrFileStream(p.c_str(), "r").isOpen(); }},
        {"whole file", "page.tif",
         [](const std::string& p) {
             int size = 0;
             std::unique_ptr<unsigned char[]> data(readWholeFile(p.c_str(), &size));
             return data != nullptr && size > 0;
         }},
        {"memory stream", "page.tif",
         [](const std::string& p) { return MemoryStream().loadFile(p.c_str()) > 0; }},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(r.opens(dir.file(r.goodFile)));
        EXPECT_FALSE(r.opens(fifo));
        EXPECT_FALSE(r.opens(dir.path()));
        EXPECT_FALSE(r.opens(dir.file("missing")));
    }
    alarm(0);
}

}  // namespace
