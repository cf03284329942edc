// The reply of "df <page> 0 <dpi> 0 0 GIF" made in process, as a request's
// child makes it but without the socket: the TIFF producer on the page, the
// reduction engine's chain for the request (the link map of the page's
// map/<name>.txt included) and the GIF consumer into memory. Header only:
// the link-map benchmark uses it as well.
#ifndef PIXELD_TESTS_SUPPORT_DECIMATEDREPLY_H
#define PIXELD_TESTS_SUPPORT_DECIMATEDREPLY_H

#include <string>
#include <vector>

#include "filters/ZrReduceImage.h"
#include "image/ZrGIFProducer.h"
#include "image/ZrTIFFProducer.h"
#include "tests/support/VectorStreams.h"

inline std::vector<unsigned char> decimatedReply(const std::string& page, float dpi) {
    ZrFileProducer* producer = new ZrTIFFProducer(ZrString(page.c_str()));
    ZrFileProducerPtr source(producer);
    ZrImageProducerPtr head(source);
    filterChain built(head, ZrImageFilterPtr());
    // The keys the daemon hands the engine for that request line.
    ZrParameterList request;
    request.setString("method", "decimate");
    request.setFloat("brightness", 0.0f);
    request.setFloat("dpi", dpi);
    request.setInt("rsize", 0L);
    request.setBool("cachecolormap", true);
    request.setBool("docolormap", true);
    ZrReduceImage(head, &built, request);
    VectorOStream out;
    built.tail->consumers.push_back(ZrConsumerInterfacePtr(new ZrGIFConsumer(&out)));
    producer->startProducing();
    producer->produce();
    return out.bytes;
}

#endif
