// Producer and consumer factories: callers that know an image's format by
// name (the daemon after sniffing a file, the in-memory image when it reads
// or writes a file) get a producer or consumer of that format, constructed
// on a path or a stream, without naming the format classes.
//
// Names are compared exactly (case matters, no trimming), in the order
// "TIFF", "JPEG" / "JFIF", "GIF", then "PNM" (producers only); any other
// name answers an empty pointer. The object is handed back whether or not
// its open succeeded (a producer that is not open refuses to start);
// what a constructor throws passes to the caller (the TIFF producer and
// consumer on a path, the GIF producer).
#ifndef PIXELD_IMAGE_ZRFACTORIES_H
#define PIXELD_IMAGE_ZRFACTORIES_H

#include "image/ZrFileProducer.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

// The image number selects the TIFF page (0 the first); others ignore it.
ZrFileProducerPtr newFileProducer(const ZrString& path, const ZrString& format, int imageNumber);
// The same on a file already open for reading, which the producer takes
// over (closed here for an unknown format); path names it.
ZrFileProducerPtr newFileProducerOnDescriptor(ZrFd fd, const ZrString& path, const ZrString& format,
                                              int imageNumber);
ZrFileProducerPtr newFileProducerOnStream(ZrIStream* in, const ZrString& format);

ZrFileConsumerPtr newFileConsumer(const ZrString& path, const ZrString& format);
ZrFileConsumerPtr newFileConsumerOnStream(ZrOStream* out, const ZrString& format);
// The format from the path's last "." on, in lower case: ".gif" GIF,
// ".jpeg" and ".jpg" JPEG; anything else, or no ".", TIFF.
ZrFileConsumerPtr newFileConsumer(const ZrString& path);

#endif
