// FormatFixtures: small image files made at test time for the format
// adapter tests (TIFF written with libtiff, PNM written by hand, the rest
// converted by the Debian tools), a temporary directory that removes itself,
// and a runner for those tools.
#ifndef PIXELD_TESTS_SUPPORT_FORMATFIXTURES_H
#define PIXELD_TESTS_SUPPORT_FORMATFIXTURES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// The names in a directory, "." and ".." left out; empty when it cannot be
// read.
std::vector<std::string> directoryNames(const std::string& path);

// Runs a shell command; its exit status (-1 when it could not run).
int runTool(const std::string& command);
// Runs a shell command and answers what it wrote on standard output.
std::string toolOutput(const std::string& command);

std::vector<unsigned char> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);
// Sets the file's modification time a second ahead of now: a file planted
// right after another was written is then dated strictly after it.
bool dateAhead(const std::string& path);

// One page of a TIFF fixture. Rows are packed as the file holds them
// (contiguous samples, depths below 8 most significant field first).
struct TiffPage {
    uint32_t width = 8;
    uint32_t height = 4;
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 1;
    uint16_t photometric = 1;  // PHOTOMETRIC_MINISBLACK
    uint16_t compression = 1;  // COMPRESSION_NONE
    uint16_t planar = 1;
    uint16_t resolutionUnit = 0;  // 0: no ResolutionUnit tag
    float xResolution = 0;        // 0: no resolution tags
    float yResolution = 0;
    uint32_t rowsPerStrip = 0;               // 0: libtiff's default
    std::vector<uint16_t> red, green, blue;  // ColorMap for photometric 3
    std::vector<uint16_t> extraSamples;      // ExtraSamples, when not empty
    // Byte row y of the page, scanline-sized; default: a pattern of x and y.
    std::function<std::vector<unsigned char>(uint32_t y, size_t rowBytes)> row;
};

// A page of the given geometry and kind; the other fields keep their defaults.
TiffPage tiffPage(uint32_t width, uint32_t height, uint16_t bitsPerSample, uint16_t samplesPerPixel,
                  uint16_t photometric);
// The same page as a scanner makes it: 300 dpi both ways, inch units.
TiffPage scanPage(uint32_t width, uint32_t height, uint16_t bitsPerSample = 8, uint16_t samplesPerPixel = 1,
                  uint16_t photometric = 1);

// Scanline bytes of a page ((width * bits * samples + 7) / 8).
size_t tiffRowBytes(const TiffPage& page);
// The default row pattern of a page.
std::vector<unsigned char> patternRow(const TiffPage& page, uint32_t y);
// Writes the pages as one TIFF file ("w": host order). False on failure.
bool writeTiff(const std::string& path, const std::vector<TiffPage>& pages, const char* mode = "w");

// A grey page of noise whose every row is the one above moved by a byte,
// deflate-compressed with rowsPerStrip rows a strip: deflate finds each row
// in the last (the file takes a few kilobytes), while no column (a turned
// row) repeats and LZW finds little, so its replies are as large as the
// image.
TiffPage movedNoisePage(uint32_t width, uint32_t height, uint32_t rowsPerStrip);

// A binary PNM: header lines as given (joined with "\n"), then the bytes.
void writePnm(const std::string& path, const std::vector<std::string>& headerLines,
              const std::vector<unsigned char>& body);
// The same for 8-bit samples: magic "P5" (grey) or "P6" (colour), width x
// height, maximum 255.
void writeNetpbm(const std::string& path, const char* magic, int width, int height,
                 const std::vector<unsigned char>& pixels);

// A PPM (P6) of width x height with a smooth colour pattern; the pixels.
std::vector<unsigned char> colourPattern(int width, int height);

// The bytes of a progressive JPEG (its SOF2 marker) made to claim width x
// height: the header reads, the decoder's buffers follow the claim. False
// when the file holds no SOF2 marker.
bool claimProgressiveJpegSize(std::vector<unsigned char>& jpeg, uint16_t width, uint16_t height);

#endif
