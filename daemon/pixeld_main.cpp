// The pixeld executable: everything lives in the daemon library.
#include "daemon/pixeldStartup.h"

int main(int argc, char** argv) {
    return pixeldMain(argc, argv);
}
