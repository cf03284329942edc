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

#include "image/ZrColorTable.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"

void doProcessing(ZrParameterList& request, ZrSocketStream* conn);
void decimateSize(ZrParameterList& request, ZrSocketStream* conn);

// The palette cache of a stored image: "paletteDir" (the directory colormap
// beside the image, made with mode 0755 when missing) and "paletteFile" (in
// it, named like the image), formed from the checked path of the image;
// false when that path has no file name.
bool paletteCacheLocation(const std::string& imagePath, ZrParameterList& location);

// Writes the palette to "paletteFile" of the set, after making sure
// "paletteDir" exists. The table goes to a temporary file in that directory
// and is renamed into place, so a reader never sees half a palette and a
// symbolic link there is replaced rather than written through. Nothing is
// written when the directory is no directory, cannot be made, or does not
// resolve inside the volume; a failed write is printed when verbose.
void cachePalette(const ZrColorTablePtr& palette, const ZrParameterList& location);

#endif
