/* Leptonica peer of the end-to-end benchmark: reduces a bilevel page to
 * grey with Leptonica's scale-to-gray and writes a GIF, as the daemon does
 * for a decimate (factor 4) or thumbnail (fitted into a box) request.
 * Usage: e2e_leptonica_peer in.tif out.gif 4
 *        e2e_leptonica_peer in.tif out.gif box WIDTH HEIGHT */
#include <leptonica/allheaders.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    PIX* page = pixRead(argv[1]);
    if (page == NULL)
        return 1;
    PIX* grey = NULL;
    if (strcmp(argv[3], "box") == 0 && argc == 6) {
        float w = (float)atof(argv[4]) / (float)pixGetWidth(page);
        float h = (float)atof(argv[5]) / (float)pixGetHeight(page);
        grey = pixScaleToGray(page, w < h ? w : h);
    } else {
        grey = pixScaleToGray4(page);
    }
    if (grey == NULL || pixWrite(argv[2], grey, IFF_GIF) != 0)
        return 1;
    pixDestroy(&grey);
    pixDestroy(&page);
    return 0;
}
