// Small drivers for the row-filter tests: a producer that sends a given
// description and rows, image descriptions with their padded row size, and
// a chain source -> filter -> recording consumer.
#ifndef PIXELD_TESTS_FILTERS_ROWFIXTURES_H
#define PIXELD_TESTS_FILTERS_ROWFIXTURES_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "image/ZrImageParams.h"
#include "image/ZrImageStream.h"
#include "tests/support/RecordingConsumer.h"

typedef std::vector<unsigned char> Bytes;

// Sends what the test gives it, in the order given.
class RowSource : public ZrImageProducer {
public:
    void start(const ZrImageParams& p, int32_t hints = 3) {
        PParams = p;
        PropagateParams(hints);
    }
    // Sends a new segment holding `bytes` at (x, y); answers its address.
    const ZrImageBuffer* send(int32_t y, const Bytes& bytes, int32_t x = 0) {
        ZrImageBufferPtr b(new ZrImageBuffer(static_cast<int32_t>(bytes.size())));
        if (!bytes.empty()) std::memcpy(b->getData(), bytes.data(), bytes.size());
        b->origin = ZrPoint(x, y);
        PropagatePixels(b);
        return b.get();
    }
    void complete() { PropagateComplete(); }
    void abort() { PropagateAbort(); }
};

inline ZrImageParams imageParams(int32_t width, int32_t height, int32_t bits, int32_t spp) {
    ZrImageParams p;
    p.Width = width;
    p.Height = height;
    p.XResolution = 300.0;
    p.YResolution = 300.0;
    p.BitsPerSample = bits;
    p.SamplesPerPixel = spp;
    p.MinIsBlack = 1;
    p.Encoding = spp == 1 ? ZrImageParams::EncodingGrey : ZrImageParams::EncodingRGB;
    p.BytesPerRow = ZrImageParams::checkedBytesPerRow(bits, spp, width);
    return p;
}

// bytes padded with zeros to size.
inline Bytes padded(Bytes bytes, size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

// source -> filter -> recorder.
struct Chain {
    explicit Chain(ZrImageFilter* f) : filter(f), rec(makeRecorder()) {
        filter->consumers.push_back(rec.ptr);
        source.consumers.push_back(filter);
    }
    // Sends p, then every row in order (row i at y = i), then completion.
    void run(const ZrImageParams& p, const std::vector<Bytes>& rows, int32_t hints = 3) {
        source.start(p, hints);
        for (size_t i = 0; i < rows.size(); ++i) source.send(static_cast<int32_t>(i), rows[i]);
        source.complete();
    }
    const ZrImageParams& out() const { return rec.rec->CParams; }
    std::vector<Bytes> rows() const {
        std::vector<Bytes> r;
        for (const RecordedCall* c : rec.rec->segments()) r.push_back(c->bytes);
        return r;
    }
    std::vector<int32_t> ys() const {
        std::vector<int32_t> r;
        for (const RecordedCall* c : rec.rec->segments()) r.push_back(c->y);
        return r;
    }

    RowSource source;
    ZrImageFilterPtr filter;
    RecorderHandle rec;
};

#endif
