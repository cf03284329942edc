// Colour images for the quantiser tests: RAM images built from a list of
// RGB pixels, a smooth photograph-like test picture, and readers of index
// rows and palettes.
#ifndef PIXELD_TESTS_FILTERS_COLOURFIXTURES_H
#define PIXELD_TESTS_FILTERS_COLOURFIXTURES_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "image/ZrColorTable.h"
#include "image/ZrImage.h"
#include "image/ZrImageRAM.h"

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

// A RAM image of width x height pixels of spp bytes (3 or 4), filled row by
// row from pixels; the fourth byte of 4-byte pixels is `extra`.
inline ZrImagePtr rgbImage(int width, int height, const std::vector<Rgb>& pixels, int spp = 3,
                           uint8_t extra = 0) {
    ZrImagePtr image(imageRegister.NewImage(width, height, 8 * spp, 300.0, "RAM", spp));
    ZrImageRegion* region = image->GetRegion();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb& c = pixels[size_t(y) * width + x];
            uint8_t* p = region->data + size_t(y) * region->rowBytes + size_t(x) * spp;
            p[0] = uint8_t(c.r);
            p[1] = uint8_t(c.g);
            p[2] = uint8_t(c.b);
            if (spp == 4) p[3] = extra;
        }
    image->PutRegion(region);
    image->FreeRegion(region);
    delete region;
    return image;
}

// Smooth colour fields with some edges and noise, like a scanned photo.
inline std::vector<Rgb> photoPixels(int width, int height, uint32_t seed = 7) {
    std::vector<Rgb> px(size_t(width) * height);
    uint32_t state = seed;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            const int noise = int((state >> 16) & 15) - 8;
            const double fx = double(x) / width, fy = double(y) / height;
            int r = int(128 + 100 * std::sin(6.0 * fx + 2.0 * fy)) + noise;
            int g = int(120 + 90 * std::cos(4.0 * fy - 3.0 * fx)) + noise;
            int b = int(((x / 40 + y / 50) % 3) * 70 + 40 * fx) + noise;
            auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
            px[size_t(y) * width + x] = Rgb{clamp(r), clamp(g), clamp(b)};
        }
    return px;
}

inline std::vector<Rgb> paletteOf(const ZrColorTable& t) {
    std::vector<Rgb> out;
    for (const ZrColorEntry& e : t.entries) out.push_back(Rgb{e.red, e.green, e.blue});
    return out;
}

// Row y of an 8-bit image, width bytes (no padding).
inline std::vector<int> indexRow(const ZrImage& image, int y) {
    ZrImage& img = const_cast<ZrImage&>(image);
    ZrImageRegion* region = img.GetRegion();
    std::vector<int> out;
    for (int x = 0; x < image.Width; ++x) out.push_back(region->data[size_t(y) * region->rowBytes + x]);
    img.FreeRegion(region);
    delete region;
    return out;
}

#endif
