#include "image/ZrPNMProducer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "image/ZrDecodeLimits.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrTrace.h"

namespace {

const int kLineSize = 1024;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// One decimal integer as " %d" reads it, refused when it leaves 32 bits.
bool parseInt(const char*& p, int64_t& value) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise refuse
    // a good number.
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    p = end;
    value = v;
    return true;
}

struct MagicType {
    char digit;
    int32_t bits, samples, encoding, minIsBlack, minIsWhite;
    bool hasMaxValue, plain;
};

// In the bilevel types P1 and P4 a 1 bit is black, hence min-is-white; the others count up from
// black. Only types with hasMaxValue carry a third header line.
const MagicType kTypes[] = {
    {'1', 1, 1, ZrImageParams::EncodingGrey, 0, 1, false, true},
    {'2', 8, 1, ZrImageParams::EncodingGrey, 1, 0, true, true},
    {'3', 8, 3, ZrImageParams::EncodingRGB, 1, 0, true, true},
    {'4', 1, 1, ZrImageParams::EncodingGrey, 0, 1, false, false},
    {'5', 8, 1, ZrImageParams::EncodingGrey, 1, 0, true, false},
    {'6', 8, 3, ZrImageParams::EncodingRGB, 1, 0, true, false},
};

}  // namespace

ZrPNMProducer::ZrPNMProducer() : inputStream(nullptr), ownsStream(false), plain(false), maxValue(0) {}

ZrPNMProducer::ZrPNMProducer(const ZrString& path) : ZrPNMProducer() {
    openFile(path);
}

ZrPNMProducer::ZrPNMProducer(ZrFd fd) : ZrPNMProducer() {
    openDescriptor(std::move(fd));
}

ZrPNMProducer::ZrPNMProducer(ZrIStream* in) : ZrPNMProducer() {
    openStream(in);
}

// A stream given to openStream stays the caller's; only one made by openFile is deleted.
ZrPNMProducer::~ZrPNMProducer() {
    if (ownsStream) delete inputStream;
}

int ZrPNMProducer::openHandle(void*) {
    return -1;
}

int ZrPNMProducer::openFile(const ZrString& path) {
    if (inputStream) return -1;
    return openDescriptor(ZrFd(openRegularFileAt(AT_FDCWD, path.c_str())));
}

int ZrPNMProducer::openDescriptor(ZrFd fd) {
    if (inputStream) return -1;
    ZrFileStream* file = new ZrFileStream(std::move(fd), "rb");
    const int result = openStream(file);
    if (result == 0)
        ownsStream = true;
    else
        delete file;
    return result;
}

int ZrPNMProducer::openStream(ZrIStream* in) {
    if (inputStream || !in || !in->isOpen()) return -1;
    // Set before the header is read because nextHeaderLine reads through this member; it is
    // cleared again if the header is refused.
    inputStream = in;
    if (readHeader() != 0) {
        inputStream = nullptr;
        return -1;
    }
    return 0;
}

// Returns the next line with something on it, cut at any '#'. It reads one character at a time so
// that it stops right after the newline: in the raw types the sample bytes begin there, and
// reading ahead would lose them. A last line without a newline still counts.
bool ZrPNMProducer::nextHeaderLine(char* line) {
    for (;;) {
        int n = 0;
        char c;
        bool ended = false;
        while (n < kLineSize - 1) {
            if (inputStream->getChar(c) != 1) {
                ended = true;
                break;
            }
            line[n++] = c;
            if (c == '\n') break;
        }
        line[n] = '\0';
        if (char* hash = std::strchr(line, '#')) *hash = '\0';
        for (const char* p = line; *p; ++p)
            if (!isBlank(*p)) return true;
        if (ended) return false;
    }
}

int ZrPNMProducer::readHeader() {
    char line[kLineSize];
    if (!nextHeaderLine(line) || line[0] != 'P') return -1;
    const MagicType* type = nullptr;
    for (const MagicType& t : kTypes)
        if (line[1] == t.digit) type = &t;
    if (!type) return -1;

    int64_t width = 0, height = 0;
    if (!nextHeaderLine(line)) return -1;
    const char* p = line;
    if (!parseInt(p, width) || !parseInt(p, height)) return -1;
    if (width < 1 || height < 1) return -1;
    const uint64_t rowBytes =
        ZrImageParams::paddedRowBytes(uint64_t(type->bits), uint64_t(type->samples), uint64_t(width));
    if (ZrDecodeLimits::tooManyPixels(uint64_t(width), uint64_t(height)))
        return refuseTooManyPixels(uint64_t(width), uint64_t(height));
    if (rowBytes > uint64_t(INT32_MAX) || int64_t(rowBytes) > ZrDecodeLimits::maxRowBytes()) return -1;

    int64_t maximum = 1;
    if (type->hasMaxValue) {
        if (!nextHeaderLine(line)) return -1;
        p = line;
        if (!parseInt(p, maximum) || maximum < 1 || maximum > 255) return -1;
    }

    PParams.BitsPerSample = type->bits;
    PParams.SamplesPerPixel = type->samples;
    PParams.Encoding = type->encoding;
    PParams.MinIsBlack = type->minIsBlack;
    PParams.MinIsWhite = type->minIsWhite;
    PParams.Width = int32_t(width);
    PParams.Height = int32_t(height);
    PParams.XResolution = 0.0;
    PParams.YResolution = 0.0;
    PParams.ColorMapped = 0;
    PParams.BytesPerRow = int32_t(rowBytes);
    plain = type->plain;
    maxValue = int32_t(maximum);
    return 0;
}

const char* ZrPNMProducer::runName() const {
    return "ZrPNMProducer";
}

void ZrPNMProducer::checkStart() {
    traceMessage("ZrPNMProducer::startProducing()", producerID, 1, 0);
    if (!inputStream) throw ZrFileBadFormatErr("ZrPNMProducer::startProducing(): no PNM image is open");
}

// Skips white space and comments, then reads one sample. A comment ends on a line break, which the
// outer loop takes as white space and so continues. The end of the stream before a digit is a
// failure, but after one it simply ends the number.
bool ZrPNMProducer::readPlainNumber(uint32_t& value) {
    char c;
    do {
        if (inputStream->getChar(c) != 1) return false;
        if (c == '#') do {
                if (inputStream->getChar(c) != 1) return false;
            } while (c != '\n' && c != '\r');
    } while (c == ' ' || (c >= '\t' && c <= '\r'));
    if (c < '0' || c > '9') return false;
    value = 0;
    for (;;) {
        value = value * 10 + uint32_t(c - '0');
        // Checked after each digit, which keeps the next multiplication by ten far from
        // overflowing 32 bits.
        if (value > 65535) return false;
        // A P1 sample is one digit; its neighbours need no separator.
        if (PParams.BitsPerSample == 1) return true;
        if (inputStream->getChar(c) != 1) return true;
        if (c < '0' || c > '9') return c == ' ' || (c >= '\t' && c <= '\r');
    }
}

bool ZrPNMProducer::readPlainRow(uint8_t* row) {
    const int64_t samples = int64_t(PParams.Width) * PParams.SamplesPerPixel;
    for (int64_t i = 0; i < samples; ++i) {
        uint32_t v;
        if (!readPlainNumber(v)) return false;
        if (PParams.BitsPerSample == 1) {
            if (v > 1) return false;
            // The first sample lands in the top bit: sample 10 sets 0x20 in byte 1. Zeros are not
            // written, so the row must arrive cleared.
            if (v) row[i >> 3] |= uint8_t(0x80u >> (i & 7));
        } else {
            if (v > uint32_t(maxValue)) return false;
            row[i] = uint8_t(v);
        }
    }
    return true;
}

void ZrPNMProducer::checkProduce() {
    if (!inputStream) throw ZrFileBadFormatErr("ZrPNMProducer::produce(): no PNM image is open");
}

bool ZrPNMProducer::produceRow(int32_t row) {
    const int32_t rowBytes = PParams.BytesPerRow;
    const int64_t stored = (int64_t(PParams.BitsPerSample) * PParams.SamplesPerPixel * PParams.Width + 7) / 8;
    // Plain bilevel rows are built by setting bits.
    ZrImageBufferPtr segment = rowPool.take(rowBytes, plain ? 0 : int32_t(stored));
    segment->origin = ZrPoint(0, row);
    char* data = reinterpret_cast<char*>(segment->getData());
    bool ok;
    if (plain) {
        ok = readPlainRow(segment->getData());
    } else {
        // A socket delivers a row in pieces; a file in one read.
        int64_t got = 0;
        while (got < stored) {
            const int n = inputStream->read(data + got, int(stored - got));
            if (n <= 0) break;
            got += n;
        }
        ok = got == stored;
    }
    // A plain row also fails on a value out of range: only a raw one surely ended.
    if (!ok) return plain ? false : dataEndBefore(row, "PNM data");
    PropagatePixels(segment);
    return true;
}

void ZrPNMProducer::endRun(bool complete) {
    if (complete)
        traceMessage("ZrPNMProducer - finish without error", producerID, 1, 0);
    else
        traceMessage("ZrPNMProducer - error condition", producerID, 1, 0);
}
