// Run operations of the image tasks: doProcessing drives the whole pipeline
// of a decimate, reduce or thumbnail request and encodes the reduced image
// onto the connection; decimateSize lets only the image parameters travel,
// through the same chain into the same consumer (which writes nowhere), and
// answers with the size the reduction would give, or nothing where the
// image request would be refused. Both run in the child that serves one
// connection, after the request has been read.
#ifndef PIXELD_DAEMON_IMAGETASKS_H
#define PIXELD_DAEMON_IMAGETASKS_H

#include <string>

#include "filters/ZrPaletteCache.h"
#include "image/ZrImageParams.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"

void doProcessing(ZrParameterList& request, ZrSocketStream* conn);
void decimateSize(ZrParameterList& request, ZrSocketStream* conn);

// Writes the palette of a full quantisation (the colour table of sent, the
// image parameters the chain passed on; doProcessing calls it only when the
// engine marked the palette as one to keep, "keepPalette", for a request
// that saw the whole source as it is) to the palette cache entry that the
// engine reads for the same source (paletteCacheEntry of what the producer
// recorded in sent's parameter set), when that entry names the file served
// from fullPath: a source without an entry gets no palette. Written through
// sourceDirFd, the directory the source was read from (buildPipeline), the
// one the engine read the palette through: nothing is written beside a
// source reached through a link out of the volume, nor through a colormap
// that is a link. Kept only while the source's name gives source, the file
// as it was opened (a source replaced during the request keeps no palette),
// and while the directory stays inside the volume; a palette stopped
// because the directory left is one log line, and so is a failed write,
// with why.
void cachePalette(const ZrImageParams& sent, const std::string& fullPath, int sourceDirFd,
                  const ZrPaletteSource& source);

#endif
