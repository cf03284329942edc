/*
 * Maps format names to prototype ZrImage objects and forwards the static-style NewImage calls to
 * the prototype registered for the name. Image formats and file formats have separate name sets
 * and maps, filled by ZrImageRegister. Entry points that need them call firstUse, which registers
 * the built-in ZrImageRAM prototype once, on demand. The remaining ZrImage methods are defaults
 * that do nothing or reduce one overload to another.
 */
#include "image/ZrImage.h"

#include <utility>

#include "image/ZrImageRAM.h"
#include "zr_base/ZrErr.h"
#include "zr_base/ZrTrace.h"

namespace {

typedef std::map<ZrString, ZrImage*, ZrStringLess> FormatMap;

// The register's containers, built on first reference so that no static
// initialiser elsewhere can reach them before they exist.
ZrFormatNameSet& imageFormatNames() {
    static ZrFormatNameSet names;
    return names;
}
ZrFormatNameSet& fileFormatNames() {
    static ZrFormatNameSet names;
    return names;
}
FormatMap& imageFormatMap() {
    static FormatMap map;
    return map;
}
FormatMap& fileFormatMap() {
    static FormatMap map;
    return map;
}

// 1 until the first call that needs the register, 0 from then on.
int32_t formatsPending = 1;

void firstUse() {
    traceMessage("Init_Formats", 0, 4, 0);
    if (formatsPending != 0) {
        traceMessage("Init_Formats", 1, 4, 0);
        // Cleared first: Init_Formats asks the implementation for its names,
        // which must not come back here.
        formatsPending = 0;
        Init_Formats();
    }
}

// The pointer answered still belongs to the register. An unknown name throws with the kind and the
// name in the text, as in "ZrImage::NewImage: illegal FileFormat ABC".
ZrImage* lookup(FormatMap& map, const ZrString& name, const char* what) {
    FormatMap::iterator it = map.find(name);
    if (it == map.end()) {
        ZrString message("ZrImage::NewImage: illegal ");
        message += what;
        message += " ";
        message += name;
        throw ZrParamIllegalErr(message);
    }
    return it->second;
}

}  // namespace

ZrImage imageRegister;

ZrImage::ZrImage()
    : Width(0),
      Height(0),
      XResolution(0.0),
      YResolution(0.0),
      BitsPerPixel(0),
      reserved{0, 0},
      RasterMade(0),
      SamplesPerPixel(0),
      Raster(nullptr) {}

ZrImage::~ZrImage() {}

void ZrImage::PutRegion(ZrImageRegion*) {}
void ZrImage::FreeRegion(ZrImageRegion*) {}

ZrImage* ZrImage::NewImage(int width, int height, int bitsPerPixel, double resolution,
                           const ZrString& imageFormat, int samplesPerPixel) {
    // One resolution serves both axes.
    return NewImage(width, height, bitsPerPixel, resolution, resolution, imageFormat, samplesPerPixel);
}

ZrImage* ZrImage::NewImage(int width, int height, int bitsPerPixel, double xResolution, double yResolution,
                           const ZrString& imageFormat, int samplesPerPixel) {
    traceMessage("ZrImage::NewImage", 0, 4, 0);
    firstUse();
    ZrImage* implementation = lookup(imageFormatMap(), imageFormat, "ImageFormat");
    // The implementation must bring its own NewImage: this one would look up the same name and
    // call itself without end.
    return implementation->NewImage(width, height, bitsPerPixel, xResolution, yResolution, imageFormat,
                                    samplesPerPixel);
}

ZrImage* ZrImage::NewImage(ZrIStream& file, const ZrString& fileFormat) {
    firstUse();
    ZrImage* implementation = lookup(fileFormatMap(), fileFormat, "FileFormat");
    return implementation->NewImage(file, fileFormat);
}

ZrImage* ZrImage::NewImage(ZrIStream& file, const ZrString& fileFormat, const ZrHeaderCheck& check) {
    firstUse();
    ZrImage* implementation = lookup(fileFormatMap(), fileFormat, "FileFormat");
    return implementation->NewImage(file, fileFormat, check);
}

ZrImage* ZrImage::NewImage(const ZrString& path, const ZrString& fileFormat) {
    // The stream owns its FILE and closes it on every way out.
    ZrFileStream stream(path.c_str(), "rb");
    // The cast picks the ZrIStream overload. The stream is closed when this function returns, so
    // the image must have taken what it needs from it by then.
    return NewImage(static_cast<ZrIStream&>(stream), fileFormat);
}

// Default for images without region access. The other two overloads end here, so overriding this
// one is enough to serve them as well, and their callers must expect null.
ZrImageRegion* ZrImage::GetRegion(int, int, int, int) {
    return nullptr;
}

ZrImageRegion* ZrImage::GetRegion(const ZrRect& rect) {
    return GetRegion(rect.getX1(), rect.getY1(), rect.getWidth(), rect.getHeight());
}

ZrImageRegion* ZrImage::GetRegion() {
    return GetRegion(0, 0, Width, Height);
}

void ZrImage::WriteImage(ZrOStream&, const ZrParameterList&) {}
void ZrImage::WriteImage(ZrFilePtr, const ZrString&) {}
void ZrImage::WriteImage(const ZrString&, const ZrString&) {}
void ZrImage::WriteImage(const ZrString&, const ZrParameterList&) {}

// The reference is to the register's own set: it stays valid until static destruction, and names
// registered later appear in it.
const ZrFormatNameSet& ZrImage::ImageFormats() {
    firstUse();
    return imageFormatNames();
}

const ZrFormatNameSet& ZrImage::FileFormats() {
    firstUse();
    return fileFormatNames();
}

// Stores the bare pointer under each name without taking ownership, so the implementation must
// outlive its last lookup. Registering again is harmless to existing entries: insert leaves a name
// that is already present alone, so the first implementation to claim a name keeps it.
void ZrImageRegister(ZrImage* implementation) {
    traceMessage("ZrImageRegister", 0, 4, 0);
    traceMessage("ZrImageRegister", 1, 4, 0);
    // This may come back through firstUse, which is why the pending flag has to be down by now.
    const ZrFormatNameSet& images = implementation->ImageFormats();
    traceMessage("ZrImageRegister", 2, 4, 0);
    for (const ZrString& name : images) {
        // Set and map are filled together, so a name that is listed can also be looked up.
        imageFormatNames().insert(name);
        imageFormatMap().insert(std::make_pair(name, implementation));
    }
    traceMessage("ZrImageRegister", 3, 4, 0);
    const ZrFormatNameSet& files = implementation->FileFormats();
    traceMessage("ZrImageRegister", 4, 4, 0);
    for (const ZrString& name : files) {
        traceMessage("ZrImageRegister - for", 10, 4, 0);
        fileFormatNames().insert(name);
        // Kept apart from the image formats: the same name may stand in both maps and lead to
        // different implementations.
        fileFormatMap().insert(std::make_pair(name, implementation));
    }
    traceMessage("ZrImageRegister", 5, 4, 0);
}

// The prototype only answers its names and serves NewImage; it lives until
// the process ends, held here so it stays reachable after the maps go.
static ZrImage* ramPrototype = nullptr;

// A repeated call reuses the prototype, and its names are already in the maps, so nothing changes.
void Init_Formats() {
    if (!ramPrototype) ramPrototype = new ZrImageRAM();
    ZrImageRegister(ramPrototype);
}
