/*
 * Makes image files and scratch directories for tests. A page description holds geometry, tags and
 * an optional row callback; writeTiff turns a list of them into one file through libtiff, asking
 * the callback or patternRow for the bytes of each row. The PNM writers build the whole file in
 * memory and pass it to writeBytes. Pixel content is computed from coordinates and a fixed seed,
 * so a test can work out the expected bytes again.
 */
#include "tests/support/FormatFixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char templ[] = "/tmp/pixeld_fmt_XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    dir = templ;
}

TempDir::~TempDir() {
    const std::string cmd = "rm -rf '" + dir + "'";
    // A failed removal is only reported, since throwing from a destructor would end the test
    // program.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

std::vector<std::string> directoryNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (struct dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    return names;
}

int runTool(const std::string& command) {
    const int status = std::system(command.c_str());
    // A shell ended by a signal has no exit status and gives -1 too; a command the shell cannot
    // find gives 127.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string toolOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool dateAhead(const std::string& path) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec += 1;
    // UTIME_OMIT leaves the access time as it is, and the seconds beside it are then ignored.
    times[0].tv_nsec = UTIME_OMIT;
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

TiffPage tiffPage(uint32_t width, uint32_t height, uint16_t bitsPerSample, uint16_t samplesPerPixel,
                  uint16_t photometric) {
    TiffPage page;
    page.width = width;
    page.height = height;
    page.bitsPerSample = bitsPerSample;
    page.samplesPerPixel = samplesPerPixel;
    page.photometric = photometric;
    return page;
}

TiffPage scanPage(uint32_t width, uint32_t height, uint16_t bitsPerSample, uint16_t samplesPerPixel,
                  uint16_t photometric) {
    TiffPage page = tiffPage(width, height, bitsPerSample, samplesPerPixel, photometric);
    page.resolutionUnit = RESUNIT_INCH;
    page.xResolution = page.yResolution = 300;
    return page;
}

size_t tiffRowBytes(const TiffPage& page) {
    // Rounds up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2. The cast comes first so
    // that the product is formed in size_t.
    return (size_t(page.width) * page.bitsPerSample * page.samplesPerPixel + 7) / 8;
}

std::vector<unsigned char> patternRow(const TiffPage& page, uint32_t y) {
    std::vector<unsigned char> row(tiffRowBytes(page));
    // The sum is cut to its low 8 bits. Byte 2 of row 1 is 74 + 11 + 3 = 88.
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * 37 + y * 11 + (i ^ y));
    return row;
}

bool writeTiff(const std::string& path, const std::vector<TiffPage>& pages, const char* mode) {
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    if (!tif) return false;
    bool ok = true;
    for (const TiffPage& p : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bitsPerSample);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samplesPerPixel);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
        if (p.resolutionUnit) TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, p.resolutionUnit);
        if (p.xResolution > 0) {
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, p.xResolution);
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, p.yResolution);
        }
        // libtiff reads 2^bitsPerSample entries from each of the three vectors, so an 8-bit
        // palette page must fill 256 in each.
        if (p.photometric == PHOTOMETRIC_PALETTE)
            TIFFSetField(tif, TIFFTAG_COLORMAP, p.red.data(), p.green.data(), p.blue.data());
        if (p.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, uint16_t(INKSET_CMYK));
        if (!p.extraSamples.empty())
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(p.extraSamples.size()), p.extraSamples.data());
        // The default strip size is worked out from the scanline size, so this has to follow the
        // width, depth, sample and planar tags.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                     p.rowsPerStrip ? p.rowsPerStrip : TIFFDefaultStripSize(tif, uint32_t(-1)));
        if (p.planar == PLANARCONFIG_SEPARATE) {
            // One plane per sample, each row the width of one sample.
            TiffPage plane = p;
            // With one sample, patternRow sizes the row for a single plane: 10 bytes, not 30, for
            // 10 pixels of 8-bit RGB. The planes all get the same bytes, and the row callback is
            // not consulted here.
            plane.samplesPerPixel = 1;
            for (uint16_t s = 0; s < p.samplesPerPixel && ok; ++s)
                for (uint32_t y = 0; y < p.height && ok; ++y) {
                    std::vector<unsigned char> r = patternRow(plane, y);
                    ok = TIFFWriteScanline(tif, r.data(), y, s) == 1;
                }
        } else {
            for (uint32_t y = 0; y < p.height && ok; ++y) {
                std::vector<unsigned char> r = p.row ? p.row(y, tiffRowBytes(p)) : patternRow(p, y);
                // TIFFWriteScanline reads a full scanline whatever the callback returned; a short
                // row is filled up with zeros and a long one cut.
                r.resize(tiffRowBytes(p));
                ok = TIFFWriteScanline(tif, r.data(), y, 0) == 1;
            }
        }
        // With several pages, each directory must be written before the next page's tags are set.
        // The directory of a single page is written by TIFFClose.
        if (ok && pages.size() > 1) ok = TIFFWriteDirectory(tif) == 1;
    }
    TIFFClose(tif);
    return ok;
}

void writePnm(const std::string& path, const std::vector<std::string>& headerLines,
              const std::vector<unsigned char>& body) {
    std::vector<unsigned char> bytes;
    for (const std::string& line : headerLines) {
        bytes.insert(bytes.end(), line.begin(), line.end());
        bytes.push_back('\n');
    }
    bytes.insert(bytes.end(), body.begin(), body.end());
    writeBytes(path, bytes);
}

void writeNetpbm(const std::string& path, const char* magic, int width, int height,
                 const std::vector<unsigned char>& pixels) {
    writePnm(path, {magic, std::to_string(width) + " " + std::to_string(height), "255"}, pixels);
}

TiffPage movedNoisePage(uint32_t width, uint32_t height, uint32_t rowsPerStrip) {
    std::vector<unsigned char> pattern(width);
    // The fixed seed makes the noise the same on every run.
    uint32_t state = 12345;
    for (unsigned char& b : pattern) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    TiffPage page;
    page.width = width;
    page.height = height;
    page.compression = COMPRESSION_ADOBE_DEFLATE;
    page.rowsPerStrip = rowsPerStrip;
    // The pattern is captured by copy because the page outlives this function. Row y starts at
    // pattern byte y and wraps round: with width 4, row 1 holds bytes 1, 2, 3, 0.
    page.row = [pattern](uint32_t y, size_t rowBytes) {
        std::vector<unsigned char> row(rowBytes);
        for (size_t x = 0; x < rowBytes; ++x) row[x] = pattern[(x + y) % pattern.size()];
        return row;
    };
    return page;
}

std::vector<unsigned char> colourPattern(int width, int height) {
    std::vector<unsigned char> px(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &px[(size_t(y) * width + x) * 3];
            // Red runs from 0 at the left edge to 255 at the right: for width 5, x = 2 gives 510 /
            // 4 = 127. A width of 1 divides by 1 instead of 0.
            p[0] = static_cast<unsigned char>(x * 255 / (width > 1 ? width - 1 : 1));
            p[1] = static_cast<unsigned char>(y * 255 / (height > 1 ? height - 1 : 1));
            // Blue wraps every 64 steps along x + y: 63 gives 252, 64 gives 0.
            p[2] = static_cast<unsigned char>((x + y) * 4);
        }
    return px;
}

bool claimProgressiveJpegSize(std::vector<unsigned char>& jpeg, uint16_t width, uint16_t height) {
    // The search starts after the two-byte SOI marker, and the bound keeps the last byte written,
    // i + 8, inside the data. Only the first match is changed.
    for (size_t i = 2; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {
            // Marker, length (2), precision (1), then height and width, big-endian.
            jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
            // A height of 300 (0x012C) is stored as 1, then 44.
            jpeg[i + 6] = static_cast<unsigned char>(height & 0xFF);
            jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
            jpeg[i + 8] = static_cast<unsigned char>(width & 0xFF);
            return true;
        }
    return false;
}
