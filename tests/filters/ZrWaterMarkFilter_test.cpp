// The watermark filter: tiling of the mark, the marking rules per input
// kind, the factor taken from colour tables, and the refusals of marking
// files and paths.
#include "filters/ZrWaterMarkFilter.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/filters/RowFixtures.h"
#include "zr_base/ZrErr.h"

namespace {

// A scratch directory holding marking files; removed with its files.
struct MarkDir {
    std::string dir;
    std::vector<std::string> files;
    MarkDir() {
        dir = std::string(PIXELD_BINARY_DIR) + "/watermark_" + std::to_string(getpid());
        mkdir(dir.c_str(), 0755);
    }
    ~MarkDir() {
        for (const std::string& f : files) std::remove(f.c_str());
        rmdir(dir.c_str());
    }
    // A raw PBM: rows of bits, 1 = set; each string is one row of '1'/'0'.
    std::string pbm(const std::string& name, const std::vector<std::string>& rows) {
        const int width = rows.empty() ? 0 : int(rows[0].size());
        std::string text = "P4\n" + std::to_string(width) + " " + std::to_string(rows.size()) + "\n";
        for (const std::string& r : rows) {
            std::string bytes((r.size() + 7) / 8, '\0');
            for (size_t x = 0; x < r.size(); ++x)
                if (r[x] == '1') bytes[x / 8] = char(bytes[x / 8] | (0x80 >> (x % 8)));
            text += bytes;
        }
        return write(name, text);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        files.push_back(path);
        return path;
    }
};

TEST(ZrWaterMarkFilter, TilesTheMarkOverLargerImages) {
    MarkDir d;
    const std::vector<std::string> mark = {"10000001", "01000000", "00000000"};
    const std::string path = d.pbm("tile.pbm", mark);
    const int width = 21, height = 7;
    Chain chain(new ZrWaterMarkFilter(path.c_str()));
    std::vector<Bytes> rows(size_t(height), padded(Bytes(size_t(width), 255), 24));
    chain.run(imageParams(width, height, 8, 1), rows);
    const std::vector<Bytes> out = chain.rows();
    ASSERT_EQ(out.size(), size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 24; ++x) {
            // Padding bytes are marked like pixels; the column keeps wrapping.
            const bool marked = mark[size_t(y % 3)][size_t(x % 8)] == '1';
            const int in = x < width ? 255 : 0;
            EXPECT_EQ(out[size_t(y)][size_t(x)], marked ? in * 14 / 16 : in) << x << "," << y;
        }
}

TEST(ZrWaterMarkFilter, MarkRowFollowsTheSegmentOrigin) {
    MarkDir d;
    std::vector<std::string> mark(30, "0");
    mark[10] = "1";
    const std::string path = d.pbm("rows.pbm", mark);
    Chain chain(new ZrWaterMarkFilter(path.c_str()));
    chain.source.start(imageParams(4, 200, 8, 1));
    chain.source.send(100, {200, 200, 200, 200});
    chain.source.send(101, {200, 200, 200, 200});
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{175, 175, 175, 175}, {200, 200, 200, 200}}));
}

ZrColorTablePtr linkmapPalette() {
    ZrColorTablePtr t(new ZrColorTable(256, 255));
    for (int g = 0; g < 16; ++g) {
        ZrColorEntry& grey = t->entries[size_t(g)];
        grey.red = grey.green = grey.blue = uint16_t(255 - 17 * g);
        ZrColorEntry& blue = t->entries[size_t(16 + g)];
        blue.red = blue.green = uint16_t(255 - 17 * g);
        blue.blue = uint16_t(255 - 7 * g);
    }
    return t;
}

ZrColorTablePtr greyTable(int n) {
    ZrColorTablePtr t(new ZrColorTable(n, 255));
    for (int i = 0; i < n; ++i) t->entries[size_t(i)].red = t->entries[size_t(i)].green = t->entries[size_t(i)].blue = uint16_t(i);
    return t;
}

TEST(ZrWaterMarkFilter, MarkingRules) {
    MarkDir d;
    const std::string path = d.pbm("all.pbm", {"11111111"});
    const struct {
        const char* name;
        int bits, spp, minIsBlack;
        ZrColorTablePtr table;  // colour-mapped when set
        int32_t hints;
        int factor;
        Bytes in, out;
    } cases[] = {
        {"grey, black is zero", 8, 1, 1, ZrColorTablePtr(), 3, 14, {255, 100, 0, 16}, {223, 87, 0, 14}},
        {"grey, white is zero", 8, 1, 0, ZrColorTablePtr(), 3, 14, {0, 255, 100, 0}, {32, 255, 120, 32}},
        {"4-bit grey", 4, 1, 1, ZrColorTablePtr(), 3, 14, {0xF8, 0x10, 0, 0}, {0xD7, 0x00, 0, 0}},
        {"4-bit grey, white is zero", 4, 1, 0, ZrColorTablePtr(), 3, 14, {0x0F, 0, 0, 0}, {0x2F, 0x22, 0x22, 0x22}},
        // One whole pixel in 4 bytes: the byte after it stays 0.
        {"RGB scales each sample", 8, 3, 0, ZrColorTablePtr(), 3, 14, {160, 80, 16, 255}, {140, 70, 14, 0}},
        {"link-map ramps", 8, 1, 0, linkmapPalette(), 3 | 16, 13, {16, 0, 31, 15}, {19, 3, 31, 15}},
        {"indexed grey table", 8, 1, 1, greyTable(256), 3 | 4, 14, {255, 32, 0, 0}, {223, 28, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(int(c.in.size() * 8 / (c.bits * c.spp)), 1, c.bits, c.spp);
        p.MinIsBlack = c.minIsBlack;
        if (c.table) {
            p.ColorTable = c.table;
            p.ColorMapped = 1;
            p.Encoding = ZrImageParams::EncodingPalette;
        }
        ZrWaterMarkFilter* f = new ZrWaterMarkFilter(path.c_str());
        Chain chain(f);
        chain.run(p, {c.in}, c.hints);
        EXPECT_EQ(f->getMarkFactor(), c.factor);
        EXPECT_EQ(chain.rows(), std::vector<Bytes>{c.out});
        EXPECT_EQ(chain.out().Hints, c.hints);
    }
}

TEST(ZrWaterMarkFilter, ColourMappedRowsBecomeRgb) {
    MarkDir d;
    const std::string path = d.pbm("left.pbm", {"10"});
    ZrImageParams p = imageParams(3, 1, 8, 1);
    p.ColorMapped = 1;
    p.Encoding = ZrImageParams::EncodingPalette;
    ZrColorTablePtr t(new ZrColorTable(2, 255));
    t->entries[1] = ZrColorEntry{160, 80, 16, 0};
    p.ColorTable = t;
    Chain chain(new ZrWaterMarkFilter(path.c_str()));
    chain.run(p, {{1, 1, 1, 0}});
    const ZrImageParams& out = chain.out();
    EXPECT_EQ(out.Encoding, ZrImageParams::EncodingRGB);
    EXPECT_EQ(out.ColorMapped, 0);
    EXPECT_EQ(out.BitsPerSample, 8);
    EXPECT_EQ(out.SamplesPerPixel, 3);
    EXPECT_EQ(out.BytesPerRow, 12);
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{140, 70, 14, 160, 80, 16, 140, 70, 14, 0, 0, 0}}));
}

TEST(ZrWaterMarkFilter, LaterImagesPassBy) {
    MarkDir d;
    const std::string path = d.pbm("one.pbm", {"1"});
    Chain chain(new ZrWaterMarkFilter(path.c_str()));
    chain.run(imageParams(2, 1, 8, 1), {{255, 255, 0, 0}});
    chain.run(imageParams(2, 1, 8, 1), {{255, 255, 0, 0}});
    EXPECT_EQ(chain.rows(), (std::vector<Bytes>{{223, 223, 0, 0}, {255, 255, 0, 0}}));
}

TEST(ZrWaterMarkFilter, RefusedInput) {
    MarkDir d;
    const std::string path = d.pbm("m.pbm", {"1"});
    const struct {
        const char* name;
        int bits, spp;
        bool colorMappedWithoutTable;
        const char* message;
    } cases[] = {
        {"2-bit", 2, 1, false, "ZrWaterMarkFilter::setImageParameters(): No sample-depth less than 4"},
        {"16-bit", 16, 1, false, "ZrWaterMarkFilter::setImageParameters(): only sample depths of 4 and 8"},
        {"colour-mapped without a table", 8, 1, true,
         "ZrWaterMarkFilter::setImageParameters(): colour-mapped image without a colour table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZrImageParams p = imageParams(2, 1, c.bits, c.spp);
        if (c.colorMappedWithoutTable) p.ColorMapped = 1;
        Chain chain(new ZrWaterMarkFilter(path.c_str()));
        try {
            chain.source.start(p);
            ADD_FAILURE();
        } catch (const ZrParamErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
        EXPECT_EQ(chain.rec.rec->sequence(), "");
    }
}

TEST(ZrWaterMarkFilter, RefusedMarkingFiles) {
    MarkDir d;
    const std::string grey = d.write("grey.pgm", std::string("P5\n2 1\n255\n") + char(1) + char(2));
    const std::string text = d.write("text.txt", "not an image\n");
    const std::string noRows = d.write("norows.pbm", "P4\n8 0\n");
    const std::string fifo = d.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    d.files.push_back(fifo);
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"8-bit image", grey}, {"unknown format", text}, {"no rows", noRows},
        {"missing file", d.dir + "/none.pbm"}, {"directory", d.dir}, {"FIFO", fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ZrWaterMarkFilter{c.path.c_str()}, ZrErr);
    }
    try {
        ZrWaterMarkFilter f(grey.c_str());
        ADD_FAILURE();
    } catch (const ZrParamErr& e) {
        EXPECT_STREQ(e.message.c_str(), "ZrWaterMarkFilter::SetMarkingBitmap(): image does not have a bit-depth of 1");
    }
    try {
        ZrWaterMarkFilter f(fifo.c_str());
        ADD_FAILURE();
    } catch (const ZrFileNoOpenErr& e) {
        EXPECT_EQ(std::string(e.message.c_str()), "ZrWaterMarkFilter::SetMarkingBitmap(): unable to open image: " + fifo);
    }
}

TEST(ZrWaterMarkFilter, RequestPathsGoThroughTheVolumeResolver) {
    MarkDir d;
    d.pbm("mark.pbm", {"1"});
    const std::string prefix = d.dir + "/";
    // A stand-in for the daemon's volume check.
    const ZrPathResolver resolve = [&](const ZrString& request, ZrString& full) {
        const std::string r = request.c_str();
        if (r.empty() || r[0] == '/' || r.find("..") != std::string::npos) return false;
        full = (prefix + r).c_str();
        return true;
    };
    EXPECT_NO_THROW(ZrWaterMarkFilter("mark.pbm", resolve));
    for (const char* refused : {"../mark.pbm", "/etc/passwd", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(ZrWaterMarkFilter(refused, resolve), ZrParamIllegalErr);
    }
    EXPECT_THROW(ZrWaterMarkFilter("mark.pbm", ZrPathResolver()), ZrParamIllegalErr);
}

}  // namespace
