// The median-cut engine and the whole-image quantiser: hand-derived palette
// goldens, the packed layouts, map mode over small palettes, and a
// cross-check against libjpeg's own two-pass quantiser running inside a
// real decode of the same pixels.
#include "filters/ZrQuantizer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "image/ZrImageRAM.h"
#include "tests/filters/ColourFixtures.h"

namespace {

// Checks colour quantising at two levels: ZrColorQuantizer over whole images, and the engine
// functions beneath it over packed buffers. A palette is computed first and the pixels are then
// mapped onto it; at engine level these are two passes over the same jpeg_decompress_struct, each
// opened by quantizerStartPass and closed by quantizerFinishPass, with the colour map kept in the
// struct between them. Expected results are either worked out by hand or taken from libjpeg, which
// decodes the same JPEG with its own two-pass quantiser. Palette order is part of what is
// compared, because the indexes depend on it.
struct PaletteCase {
    const char* name;
    int width;
    int height;
    std::vector<Rgb> pixels;
    std::vector<Rgb> palette;
    std::vector<int> indexes;  // all rows, concatenated
};

std::vector<Rgb> greys(int count, int step) {
    std::vector<Rgb> v;
    for (int i = 0; i < count; ++i) v.push_back(Rgb{i * step, i * step, i * step});
    return v;
}

// Steps of 8 put each red in a histogram cell of its own, so 32 reds fill the whole red axis
// evenly.
std::vector<Rgb> reds(int count) {
    std::vector<Rgb> v;
    for (int i = 0; i < count; ++i) v.push_back(Rgb{8 * i, 0, 0});
    return v;
}

// The 32 reds fall into 8 boxes of 4 neighbours. A cut leaves the lower half at its old index and
// appends the upper half at the end: the first cut gives 0 and 1, the next two add 2 and 3, the
// last four add 4 to 7. Read from dark to bright that is 0, 4, 2, 6, 1, 5, 3, 7.
std::vector<int> redIndexes() {
    const int box[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    std::vector<int> v;
    for (int k = 0; k < 32; ++k) v.push_back(box[k / 4]);
    return v;
}

TEST(ZrColorQuantizer, PaletteGoldens) {
    // A box's colour is the mean of its pixels' cell centres. Greys 0 and 20 have red centres 4
    // and 20, giving 12; reds 0, 8, 16 and 24 have centres 4, 12, 20 and 28, giving 16. For the
    // single colour, blue 200 starts a cell and becomes 204, while 100 and 150 already are
    // centres.
    const PaletteCase cases[] = {
        // Red and blue: split on red; colours are the cell centres.
        {"two colours", 2, 1, {{255, 0, 0}, {0, 0, 255}}, {{4, 2, 252}, {252, 2, 4}}, {1, 0}},
        // Red and green extents tie (48 each): green is cut first, which
        // orders the palette A, C, B (a red cut would give A, B, C).
        {"green tie-break",
         3,
         1,
         {{0, 0, 0}, {24, 16, 0}, {0, 16, 0}},
         {{4, 2, 4}, {4, 18, 4}, {28, 18, 4}},
         {0, 2, 1}},
        {"one colour", 3, 2, std::vector<Rgb>(6, Rgb{100, 150, 200}), {{100, 150, 204}}, {0, 0, 0, 0, 0, 0}},
        {"12 greys to 8",
         12,
         1,
         greys(12, 20),
         {{12, 12, 12},
          {132, 132, 132},
          {72, 72, 72},
          {192, 192, 192},
          {44, 42, 44},
          {164, 162, 164},
          {100, 102, 100},
          {220, 222, 220}},
         {0, 0, 4, 2, 2, 6, 1, 1, 5, 3, 3, 7}},
        {"32 reds to 8",
         32,
         1,
         reds(32),
         {{16, 2, 4},
          {144, 2, 4},
          {80, 2, 4},
          {208, 2, 4},
          {48, 2, 4},
          {176, 2, 4},
          {112, 2, 4},
          {240, 2, 4}},
         redIndexes()},
    };
    for (const PaletteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The goldens are the same for 3 and 4 samples a pixel, so a fourth sample must neither
        // count as colour nor shift the ones that follow.
        for (int spp : {3, 4}) {
            ZrImagePtr image = rgbImage(c.width, c.height, c.pixels, spp, 0xA5);
            // Limits under 8 end the process, so the cases with up to three colours run with 256
            // and simply yield fewer entries. The two 8-colour cases need the limit of 8 to force
            // their cuts.
            ZrColorQuantizer q(c.palette.size() > 3 ? 8 : 256);
            ZrColorTablePtr palette = q.computePalette(image);
            ASSERT_TRUE(palette);
            EXPECT_EQ(paletteOf(*palette), c.palette);
            EXPECT_EQ(palette->maxValue, 255);
            for (const ZrColorEntry& e : palette->entries) EXPECT_EQ(e.extra, 0);

            ZrImagePtr mapped = q.mapToPalette(image, palette);
            ASSERT_TRUE(mapped);
            std::vector<int> all;
            for (int y = 0; y < c.height; ++y) {
                std::vector<int> row = indexRow(*mapped, y);
                all.insert(all.end(), row.begin(), row.end());
            }
            EXPECT_EQ(all, c.indexes);
        }
    }
}

TEST(ZrColorQuantizer, MappedImageLayout) {
    ZrImagePtr image = rgbImage(5, 3, photoPixels(5, 3));
    image->XResolution = 150.0;
    image->YResolution = 75.0;
    ZrColorQuantizer q(256);
    ZrColorTablePtr palette = q.computePalette(image);
    ZrImagePtr mapped = q.mapToPalette(image, palette);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->Width, 5);
    EXPECT_EQ(mapped->Height, 3);
    EXPECT_EQ(mapped->BitsPerPixel, 8u);
    EXPECT_EQ(mapped->SamplesPerPixel, 1);
    EXPECT_EQ(mapped->XResolution, 150.0);
    EXPECT_EQ(mapped->YResolution, 150.0);
    EXPECT_EQ(mapped->ColorTable.get(), palette.get());
    ZrImageRegion* r = mapped->GetRegion();
    // Five indexes are rounded up to a multiple of 4, which leaves three pad bytes; the loop below
    // requires them to be zero.
    EXPECT_EQ(r->rowBytes, 8);
    for (int y = 0; y < 3; ++y)
        for (int x = 5; x < 8; ++x) EXPECT_EQ(r->data[y * 8 + x], 0) << x << "," << y;
    // Both steps are done here: the region is handed back to its image first, then the object
    // itself is deleted.
    mapped->FreeRegion(r);
    delete r;
}

TEST(ZrColorQuantizer, EmptyInputs) {
    ZrColorQuantizer q(256);
    EXPECT_FALSE(q.computePalette(ZrImagePtr()));
    ZrImagePtr image = rgbImage(2, 1, {{1, 2, 3}, {4, 5, 6}});
    // The palette argument is valid here, so the null result can come from the missing image
    // alone; the next check turns this round.
    EXPECT_FALSE(q.mapToPalette(ZrImagePtr(), q.computePalette(image)));
    EXPECT_FALSE(q.mapToPalette(image, ZrColorTablePtr()));

    // No pixels: one black colour instead of a division by zero.
    const int sizes[][2] = {{0, 0}, {0, 4}, {4, 0}};
    // Width and height are zero together and one at a time, as either alone leaves no pixels.
    for (const auto& s : sizes) {
        ZrImagePtr empty(imageRegister.NewImage(s[0], s[1], 24, 300.0, "RAM", 3));
        ZrColorTablePtr palette = q.computePalette(empty);
        ASSERT_TRUE(palette);
        // This is plain black, not the cell centre {4, 2, 4} that a black pixel would give.
        EXPECT_EQ(paletteOf(*palette), (std::vector<Rgb>{{0, 0, 0}}));
        ZrImagePtr mapped = q.mapToPalette(empty, palette);
        // An image without pixels still maps to an image of the same size, unlike a null input,
        // which gives null.
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->Width, s[0]);
        EXPECT_EQ(mapped->Height, s[1]);
    }
}

TEST(ZrColorQuantizer, MapOntoSmallPalettes) {
    // Palettes under 8 colours map too (the pre-scan's limit is not theirs).
    struct Case {
        const char* name;
        std::vector<Rgb> palette;
        std::vector<Rgb> pixels;
        std::vector<int> indexes;
    } cases[] = {
        {"one colour", {{10, 20, 30}}, {{0, 0, 0}, {255, 255, 255}}, {0, 0}},
        {"five colours",
         {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
         {{250, 250, 250}, {200, 30, 20}, {10, 10, 10}, {20, 220, 40}, {30, 40, 230}, {1, 2, 3}},
         {1, 2, 0, 3, 4, 0}},
        // Raw red 1 is nearer 0 than 7, but its cell's centre (4) is nearer 7.
        {"cell centre", {{0, 0, 0}, {7, 0, 0}}, {{1, 0, 0}, {7, 1, 1}}, {1, 1}},
        // Below the cell precision pixels are one colour.
        {"below precision", {{0, 0, 0}, {8, 4, 8}}, {{0, 0, 0}, {7, 3, 7}, {8, 4, 8}}, {0, 0, 1}},
    };
    // In the precision case {0, 0, 0} and {7, 3, 7} share the cell with centre (4, 2, 4), which
    // lies equally far from both entries; the tie goes to the lower index, 0. {8, 4, 8} opens the
    // next cell, with centre (12, 6, 12), and takes entry 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrColorTablePtr palette(new ZrColorTable(int(c.palette.size()), 255));
        for (size_t i = 0; i < c.palette.size(); ++i) {
            palette->entries[i].red = uint16_t(c.palette[i].r);
            palette->entries[i].green = uint16_t(c.palette[i].g);
            palette->entries[i].blue = uint16_t(c.palette[i].b);
        }
        ZrColorQuantizer q(256);
        // computePalette is not called, so the mapping has to work from the given table alone.
        ZrImagePtr mapped = q.mapToPalette(rgbImage(int(c.pixels.size()), 1, c.pixels), palette);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(indexRow(*mapped, 0), c.indexes);
    }
}

// Both limits are reported through libjpeg's standard error handler, which prints the message and
// calls exit. EXPECT_EXIT therefore runs each block in a child process and matches the exit code
// and the text on stderr.
TEST(ZrColorQuantizer, PaletteLimitsEndTheProcess) {
    ZrImagePtr image = rgbImage(2, 1, {{1, 2, 3}, {4, 5, 6}});
    EXPECT_EXIT(
        {
            ZrColorQuantizer q(5);
            q.computePalette(image);
        },
        ::testing::ExitedWithCode(1), "Cannot quantize to fewer than 8 colors");
    EXPECT_EXIT(
        {
            ZrColorQuantizer q(300);
            q.computePalette(image);
        },
        ::testing::ExitedWithCode(1), "Cannot quantize to more than 256 colors");
}

// The engine driven directly over packed buffers.
struct Engine {
    jpeg_error_mgr err;
    jpeg_decompress_struct cinfo;
    // The error manager is set first because jpeg_create_decompress reports through it; that call
    // also clears the other fields, so the geometry has to follow it. No JPEG is decoded with this
    // struct, and the two scale fields carry the bytes from row to row and from pixel to pixel
    // instead. cinfo points at the err member, so an Engine must not be copied.
    Engine(int width, int stride, int step) {
        std::memset(&cinfo, 0, sizeof cinfo);
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        cinfo.output_width = JDIMENSION(width);
        cinfo.out_color_components = 3;
        cinfo.scale_num = unsigned(stride);
        cinfo.scale_denom = unsigned(step);
    }
    // Destroying the struct releases its memory pools, including whatever was allocated through
    // cinfo.mem.
    ~Engine() { jpeg_destroy_decompress(&cinfo); }
};

TEST(MedianCutEngine, PackedOutputSkipsPadAndZeroRowsChangeNothing) {
    // 5 pixels of 4 bytes in rows of 20 bytes; output rows of 8 bytes.
    std::vector<JSAMPLE> in(20 * 2);
    for (size_t i = 0; i < in.size(); ++i) in[i] = JSAMPLE(i * 37);
    // The marker 0xEE shows which output bytes the engine has written.
    std::vector<JSAMPLE> out(8 * 2, 0xEE);

    Engine e(5, 20, 4);
    // This engine finds its own palette, so the two-pass flag and the colour limit are set before
    // medianCutQuantizer. The cross-check below leaves both unset and supplies a finished map.
    e.cinfo.enable_2pass_quant = TRUE;
    e.cinfo.desired_number_of_colors = 256;
    medianCutQuantizer(&e.cinfo);
    quantizerStartPass(&e.cinfo, true);
    JSAMPROW inRow = in.data();
    // One row pointer serves two rows, the second being found through the stride. The counting
    // pass produces no pixels, hence the null output.
    quantizerRun(&e.cinfo, &inRow, nullptr, 2);
    quantizerFinishPass(&e.cinfo);
    const int n = e.cinfo.actual_number_of_colors;
    EXPECT_GE(n, 1);
    // Two rows of five pixels hold at most 10 different colours.
    EXPECT_LE(n, 10);

    quantizerStartPass(&e.cinfo, false);
    JSAMPROW outRow = out.data();
    // With a row count of 0 the call must leave the buffer alone, and the pass must still accept
    // the real rows afterwards.
    quantizerRun(&e.cinfo, &inRow, &outRow, 0);
    EXPECT_EQ(out, std::vector<JSAMPLE>(16, 0xEE));
    quantizerRun(&e.cinfo, &inRow, &outRow, 2);
    quantizerFinishPass(&e.cinfo);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_LT(out[y * 8 + x], n);
        // The engine itself leaves the pad bytes as they were; the zeros seen in a mapped image do
        // not come from it.
        for (int x = 5; x < 8; ++x) EXPECT_EQ(out[y * 8 + x], 0xEE);
    }
}

// The limit of 8 applies to computing a palette. The mapping pass needs just one colour, but with
// none there is no index to write.
TEST(MedianCutEngine, MappingPassRefusesEmptyColourMap) {
    EXPECT_EXIT(
        {
            Engine e(1, 3, 3);
            medianCutQuantizer(&e.cinfo);
            e.cinfo.actual_number_of_colors = 0;
            quantizerStartPass(&e.cinfo, false);
        },
        ::testing::ExitedWithCode(1), "Cannot quantize to fewer than 1 colors");
}

// --- Cross-check with libjpeg's own two-pass quantiser ---------------------

std::vector<unsigned char> encodeJpeg(int width, int height, const std::vector<Rgb>& px) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // With a null buffer and size 0 libjpeg allocates the memory with malloc and grows it as
    // needed. Destroying the compressor does not release it, so it is copied and freed at the end.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    // This has to follow jpeg_set_defaults, which would otherwise leave the chroma at half
    // resolution. With all factors 1 each pixel keeps its own colour samples.
    for (int i = 0; i < c.num_components; ++i)
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(size_t(width) * 3);
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < width; ++x) {
            const Rgb& p = px[size_t(c.next_scanline) * width + x];
            row[3 * x] = JSAMPLE(p.r);
            row[3 * x + 1] = JSAMPLE(p.g);
            row[3 * x + 2] = JSAMPLE(p.b);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> out(mem, mem + size);
    free(mem);
    return out;
}

struct Decoded {
    std::vector<JSAMPLE> rows;  // RGB or indexes, unpadded
    std::vector<Rgb> palette;
};

// Used for the plain RGB pixels and for libjpeg's quantised result alike; colors and dither count
// only when quantize is true.
Decoded decode(const std::vector<unsigned char>& jpeg, bool quantize, int colors, bool dither) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    // Set after jpeg_read_header, which fills in the defaults, and for quantised decodes too, so
    // that the colour map comes out as red, green, blue.
    d.out_color_space = JCS_RGB;
    d.dct_method = JDCT_ISLOW;
    if (quantize) {
        d.quantize_colors = TRUE;
        d.two_pass_quantize = TRUE;
        d.desired_number_of_colors = colors;
        d.dither_mode = dither ? JDITHER_FS : JDITHER_NONE;
    }
    jpeg_start_decompress(&d);
    const int comps = quantize ? 1 : 3;
    Decoded out;
    out.rows.resize(size_t(d.output_width) * d.output_height * comps);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = &out.rows[size_t(d.output_scanline) * d.output_width * comps];
        jpeg_read_scanlines(&d, &r, 1);
    }
    // The colour map lives in the decoder's image pool, which jpeg_finish_decompress releases, so
    // it is copied before that call.
    if (quantize)
        for (int i = 0; i < d.actual_number_of_colors; ++i)
            out.palette.push_back(Rgb{d.colormap[0][i], d.colormap[1][i], d.colormap[2][i]});
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// The decoded pixels, not the ones that were encoded, are the input on our side: JPEG is lossy,
// and both quantisers have to see identical values.
TEST(MedianCutEngine, AgreesWithLibjpegTwoPassQuantizer) {
    const int width = 61, height = 47;
    const std::vector<unsigned char> jpeg = encodeJpeg(width, height, photoPixels(width, height, 3));
    const Decoded rgb = decode(jpeg, false, 0, false);
    std::vector<Rgb> pixels;
    for (size_t i = 0; i < rgb.rows.size(); i += 3)
        pixels.push_back(Rgb{rgb.rows[i], rgb.rows[i + 1], rgb.rows[i + 2]});
    ZrImagePtr image = rgbImage(width, height, pixels);

    // 8 and 256 are the ends of the accepted range; 37 is a count that is not a power of two.
    for (int colors : {8, 37, 256}) {
        SCOPED_TRACE(colors);
        const Decoded ref = decode(jpeg, true, colors, false);
        ZrColorQuantizer q(colors);
        ZrColorTablePtr palette = q.computePalette(image);
        ASSERT_TRUE(palette);
        EXPECT_EQ(paletteOf(*palette), ref.palette);
        ZrImagePtr mapped = q.mapToPalette(image, palette);
        std::vector<JSAMPLE> ours;
        for (int y = 0; y < height; ++y)
            for (int v : indexRow(*mapped, y)) ours.push_back(JSAMPLE(v));
        EXPECT_EQ(ours, ref.rows);

        // Dithered mapping onto the same map, row pointer by row pointer.
        const Decoded dithered = decode(jpeg, true, colors, true);
        // Dithering must not alter the palette. Checked with ASSERT because the map built below
        // comes from ref.palette, and the rows could not be compared if the two differed.
        ASSERT_EQ(dithered.palette, ref.palette);
        Engine e(width, width * 3, 3);
        e.cinfo.dither_mode = JDITHER_FS;
        medianCutQuantizer(&e.cinfo);
        // Three rows of 256 entries, one row per component. The memory belongs to the struct's
        // image pool and goes with the Engine.
        JSAMPARRAY map =
            (*e.cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&e.cinfo), JPOOL_IMAGE, 256, 3);
        for (size_t i = 0; i < ref.palette.size(); ++i) {
            map[0][i] = JSAMPLE(ref.palette[i].r);
            map[1][i] = JSAMPLE(ref.palette[i].g);
            map[2][i] = JSAMPLE(ref.palette[i].b);
        }
        e.cinfo.colormap = map;
        e.cinfo.actual_number_of_colors = int(ref.palette.size());
        // There is no counting pass here, so the colour map and its size must be in place before
        // the mapping pass starts.
        quantizerStartPass(&e.cinfo, false);
        std::vector<JSAMPLE> out(size_t(width) * height);
        // Floyd-Steinberg dithering carries each row's error into the next, so the rows go in from
        // top to bottom within a single pass. Feeding them one at a time shows that this error
        // survives between calls.
        for (int y = 0; y < height; ++y) {
            JSAMPROW inRow = const_cast<JSAMPLE*>(&rgb.rows[size_t(y) * width * 3]);
            JSAMPROW outRow = &out[size_t(y) * width];
            quantizerRun(&e.cinfo, &inRow, &outRow, 1);
        }
        quantizerFinishPass(&e.cinfo);
        EXPECT_EQ(out, dithered.rows);
    }
}

}  // namespace
