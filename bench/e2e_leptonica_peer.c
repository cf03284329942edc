/* Leptonica peer of the end-to-end benchmark: the same reduction as a
 * pixeld request, done by Leptonica as a whole process on the same file.
 * Usage: e2e_leptonica_peer in out gray4        scale-to-gray 1/4, GIF
 *        e2e_leptonica_peer in out gray16       scale-to-gray 1/16, GIF
 *        e2e_leptonica_peer in out box W H      scale-to-gray into a box, GIF
 *        e2e_leptonica_peer in out area N       area map 1/N, JPEG
 *        e2e_leptonica_peer in out areaquant N  area map 1/N, median cut, GIF
 * ("4" alone is gray4, as before.) */
#include <leptonica/allheaders.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    PIX* page = pixRead(argv[1]);
    if (page == NULL) return 1;
    const char* mode = argv[3];
    PIX* result = NULL;
    int format = IFF_GIF;
    if (strcmp(mode, "box") == 0 && argc == 6) {
        float w = (float)atof(argv[4]) / (float)pixGetWidth(page);
        float h = (float)atof(argv[5]) / (float)pixGetHeight(page);
        result = pixScaleToGray(page, w < h ? w : h);
    } else if (strcmp(mode, "gray16") == 0) {
        result = pixScaleToGray16(page);
    } else if (strcmp(mode, "area") == 0 && argc == 5) {
        float f = 1.0f / (float)atof(argv[4]);
        result = pixScaleAreaMap(page, f, f);
        format = IFF_JFIF_JPEG;
    } else if (strcmp(mode, "areaquant") == 0 && argc == 5) {
        float f = 1.0f / (float)atof(argv[4]);
        PIX* reduced = pixScaleAreaMap(page, f, f);
        if (reduced != NULL) result = pixMedianCutQuant(reduced, 0);
        pixDestroy(&reduced);
    } else {
        result = pixScaleToGray4(page);
    }
    if (result == NULL || pixWrite(argv[2], result, format) != 0) return 1;
    pixDestroy(&result);
    pixDestroy(&page);
    return 0;
}
