/*
 * Checks which concrete type the factories return for a format name, a path and page index, or a
 * file extension. The two kind helpers reduce a returned pointer to an enum value through
 * dynamic_cast, so the tests can compare it with a table entry. None covers both a null pointer
 * and a type the helper does not list, so a test that needs to tell them apart looks at the
 * pointer itself.
 */
#include "image/ZrFactories.h"

#include <gtest/gtest.h>

#include <string>

#include "image/ZrGIFProducer.h"
#include "image/ZrJPEGConsumer.h"
#include "image/ZrJPEGProducer.h"
#include "image/ZrPNMProducer.h"
#include "image/ZrTIFFConsumer.h"
#include "image/ZrTIFFProducer.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/VectorStreams.h"

namespace {

enum Kind { None, TIFF, JPEG, GIF, PNM };

Kind producerKind(const ZrFileProducerPtr& p) {
    if (!p.get()) return None;
    if (dynamic_cast<ZrTIFFProducer*>(p.get())) return TIFF;
    if (dynamic_cast<ZrJPEGProducer*>(p.get())) return JPEG;
    if (dynamic_cast<ZrGIFProducer*>(p.get())) return GIF;
    if (dynamic_cast<ZrPNMProducer*>(p.get())) return PNM;
    return None;
}

Kind consumerKind(const ZrFileConsumerPtr& c) {
    if (!c.get()) return None;
    if (dynamic_cast<ZrTIFFConsumer*>(c.get())) return TIFF;
    if (dynamic_cast<ZrJPEGConsumer*>(c.get())) return JPEG;
    if (dynamic_cast<ZrGIFConsumer*>(c.get())) return GIF;
    return None;
}

TEST(ZrFactories, FormatNamesAreExact) {
    struct Case {
        const char* name;
        Kind producer, consumer;
    };
    // Names match by exact case and with no trimming. JFIF is a second name for JPEG, and PNM can
    // be read but has no consumer.
    const Case cases[] = {
        {"TIFF", TIFF, TIFF}, {"JPEG", JPEG, JPEG},  {"JFIF", JPEG, JPEG},
        {"GIF", GIF, GIF},    {"PNM", PNM, None},    {"tiff", None, None},
        {"Tiff", None, None}, {" TIFF", None, None}, {"", None, None},
    };
    const std::string gif = toolOutput("pgmramp -lr 4 2 | pamtogif 2>/dev/null");
    // Without this stop, a missing tool would hand the GIF producer an empty stream, and the
    // failure would look like a factory fault.
    ASSERT_FALSE(gif.empty());
    for (const Case& c : cases) {
        // Streams that hold no image give objects all the same, except for
        // the GIF producer, which throws for what it cannot read.
        VectorIStream in(c.producer == GIF ? std::vector<unsigned char>(gif.begin(), gif.end())
                                           : std::vector<unsigned char>{});
        VectorOStream out;
        // The returned object is a temporary that dies at the end of this statement, while the
        // stream it was given still exists.
        EXPECT_EQ(producerKind(newFileProducerOnStream(&in, c.name)), c.producer) << c.name;
        EXPECT_EQ(consumerKind(newFileConsumerOnStream(&out, c.name)), c.consumer) << c.name;
    }
}

TEST(ZrFactories, ProducersOnPathsAndTheirOpenFailures) {
    TempDir dir;
    const std::string tif = dir.file("p.tif");
    TiffPage a, b;
    a.width = 5;
    b.width = 9;
    ASSERT_TRUE(writeTiff(tif, {a, b}));
    // The pages are 5 and 9 pixels wide, so a width of 9 shows that index 1 means the second page.
    ZrFileProducerPtr second = newFileProducer(tif.c_str(), "TIFF", 1);
    ASSERT_EQ(producerKind(second), TIFF);
    EXPECT_EQ(second->getImageParameters().Width, 9);

    // A JPEG or PNM path that cannot be opened still gives a producer,
    // which refuses to start.
    const char* lenient[] = {"JPEG", "PNM"};
    for (const char* format : lenient) {
        ZrFileProducerPtr p = newFileProducer(dir.file("absent").c_str(), format, 0);
        ASSERT_TRUE(p.get()) << format;
        EXPECT_THROW(p->startProducing(), ZrFileBadFormatErr) << format;
    }
    // TIFF differs from the lenient formats: the factory call itself throws, before there is any
    // producer to start.
    EXPECT_THROW(newFileProducer(dir.file("absent").c_str(), "TIFF", 0), ZrParamIllegalErr);
    // The file exists here, so the null result comes from the unknown format name alone.
    EXPECT_FALSE(newFileProducer(tif.c_str(), "BMP", 0).get());
}

TEST(ZrFactories, ConsumerFormatFromTheExtension) {
    TempDir dir;
    struct Case {
        const char* name;
        Kind kind;
    };
    // The extension is compared without regard to case. An unlisted one, or none at all, falls
    // back to TIFF.
    const Case cases[] = {{"a.GIF", GIF},   {"a.Jpeg", JPEG}, {"a.jpg", JPEG},
                          {"a.tiff", TIFF}, {"a.png", TIFF},  {"a", TIFF}};
    for (const Case& c : cases)
        EXPECT_EQ(consumerKind(newFileConsumer(dir.file(c.name).c_str())), c.kind) << c.name;
    // The only dot in the part below the temporary directory belongs to a directory, so the file
    // name "a" counts as having no extension.
    ASSERT_EQ(runTool("mkdir " + dir.file("x.d")), 0);
    EXPECT_EQ(consumerKind(newFileConsumer(dir.file("x.d/a").c_str())), TIFF);
}

}  // namespace
