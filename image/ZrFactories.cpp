/*
 * Picks a format class by comparing the name down a chain of early returns and hands back the new
 * object wrapped in its pointer type. No state is kept between calls. The consumer overload that
 * gets only a path turns the extension into a format name and goes on through the two-argument
 * one.
 */
#include "image/ZrFactories.h"

#include <cctype>
#include <string>
#include <utility>

#include "image/ZrGIFProducer.h"
#include "image/ZrJPEGConsumer.h"
#include "image/ZrJPEGProducer.h"
#include "image/ZrPNMProducer.h"
#include "image/ZrTIFFConsumer.h"
#include "image/ZrTIFFProducer.h"

namespace {
bool isJPEG(const ZrString& format) {
    return format == "JPEG" || format == "JFIF";
}
}  // namespace

ZrFileProducerPtr newFileProducer(const ZrString& path, const ZrString& format, int imageNumber) {
    if (format == "TIFF") return ZrFileProducerPtr(new ZrTIFFProducer(path, imageNumber));
    if (isJPEG(format)) return ZrFileProducerPtr(new ZrJPEGProducer(path));
    if (format == "GIF") return ZrFileProducerPtr(new ZrGIFProducer(path));
    if (format == "PNM") return ZrFileProducerPtr(new ZrPNMProducer(path));
    return ZrFileProducerPtr();
}

// fd is held by value and moved in at most one branch, since each branch returns at once; with no
// match it is still here and goes with the parameter.
ZrFileProducerPtr newFileProducerOnDescriptor(ZrFd fd, const ZrString& path, const ZrString& format,
                                              int imageNumber) {
    if (format == "TIFF") return ZrFileProducerPtr(new ZrTIFFProducer(std::move(fd), path, imageNumber));
    if (isJPEG(format)) return ZrFileProducerPtr(new ZrJPEGProducer(std::move(fd), path));
    if (format == "GIF") return ZrFileProducerPtr(new ZrGIFProducer(std::move(fd), path));
    if (format == "PNM") return ZrFileProducerPtr(new ZrPNMProducer(std::move(fd)));
    return ZrFileProducerPtr();
}

// No page number can be given here, unlike on a path or descriptor.
ZrFileProducerPtr newFileProducerOnStream(ZrIStream* in, const ZrString& format) {
    if (format == "TIFF") return ZrFileProducerPtr(new ZrTIFFProducer(in));
    if (isJPEG(format)) return ZrFileProducerPtr(new ZrJPEGProducer(in));
    if (format == "GIF") return ZrFileProducerPtr(new ZrGIFProducer(in));
    if (format == "PNM") return ZrFileProducerPtr(new ZrPNMProducer(in));
    return ZrFileProducerPtr();
}

ZrFileConsumerPtr newFileConsumer(const ZrString& path, const ZrString& format) {
    if (format == "TIFF") return ZrFileConsumerPtr(new ZrTIFFConsumer(path));
    if (isJPEG(format)) return ZrFileConsumerPtr(new ZrJPEGConsumer(path));
    if (format == "GIF") return ZrFileConsumerPtr(new ZrGIFConsumer(path));
    // "PNM" ends here too, so a caller must test the pointer before using it.
    return ZrFileConsumerPtr();
}

ZrFileConsumerPtr newFileConsumerOnStream(ZrOStream* out, const ZrString& format) {
    if (format == "TIFF") return ZrFileConsumerPtr(new ZrTIFFConsumer(out));
    if (isJPEG(format)) return ZrFileConsumerPtr(new ZrJPEGConsumer(out));
    if (format == "GIF") return ZrFileConsumerPtr(new ZrGIFConsumer(out));
    return ZrFileConsumerPtr();
}

ZrFileConsumerPtr newFileConsumer(const ZrString& path) {
    // The last "." of the whole path: a dotted directory with a dotless
    // file name gives a non-matching extension, hence TIFF.
    const std::string text(path.c_str());
    const std::string::size_type dot = text.rfind('.');
    // The "." stays in ext: "scan.JPG" gives ".JPG", while "/a.b/scan" gives ".b/scan", which
    // matches nothing below.
    std::string ext = dot == std::string::npos ? std::string() : text.substr(dot);
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    const char* format = "TIFF";
    if (ext == ".gif")
        format = "GIF";
    else if (ext == ".jpeg" || ext == ".jpg")
        format = "JPEG";
    return newFileConsumer(path, ZrString(format));
}
