// One request off a connection, both forms: the bytes arrive through a
// socket pair (written by a second thread, which also drains the reply so
// that a large image never blocks), and the child's whole road runs:
// request reading, task lookup, argument conversion, and the task itself
// on a small image volume of its own. The expert option is on, so uploads,
// deletions and unique names are reached too; the volume is put back after
// every input.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/pixeldOptions.h"
#include "daemon/pixeldRequest.h"
#include "daemon/pixeldTask.h"
#include "filters/ZrDecimation.h"
#include "fuzz/FuzzSupport.h"
#include "image/ZrJPEGConsumer.h"
#include "image/ZrPNMProducer.h"
#include "image/ZrTIFFConsumer.h"

namespace {

std::string volumeDir;
// Every file of the volume as it must stand before each input.
std::map<std::string, std::string> fixtures;

std::string readWhole(const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
    fclose(f);
    return bytes;
}

void writeWhole(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string pnm(const char* magic, int w, int h, int maxValue, int samples, int bits) {
    std::string text = std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    if (maxValue > 0) text += std::to_string(maxValue) + "\n";
    const int rowBytes = (w * samples * bits + 7) / 8;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < rowBytes; ++x) text += char((x * 7 + y * 13) ^ (y & 1 ? 0x5a : 0x33));
    return text;
}

// Re-encodes a PNM fixture of the volume through one of the system's
// consumers.
void convert(const std::string& from, ZrFileConsumer* consumer) {
    ZrFileConsumerPtr keep(consumer);
    try {
        ZrPNMProducer producer{ZrString(from.c_str())};
        producer.consumers.push_back(ZrConsumerInterfacePtr(keep));
        producer.startProducing();
        producer.produce();
    } catch (const ZrErr&) {}
}

void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (struct dirent* e = readdir(dir))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(dir);
            for (const std::string& n : names) removeTree(path + "/" + n);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Removes what an input added and rewrites what it changed.
void restoreVolume(const std::string& dir, const std::string& relative) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        const std::string rel = relative + n;
        const std::string full = dir + "/" + n;
        struct stat st;
        if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && rel == "map")
            restoreVolume(full, rel + "/");
        else if (fixtures.count(rel) == 0)
            removeTree(full);
    }
    for (const auto& f : fixtures) {
        if (f.first.compare(0, relative.size(), relative) != 0 ||
            f.first.find('/', relative.size()) != std::string::npos)
            continue;
        const std::string full = volumeDir + "/" + f.first;
        if (readWhole(full) != f.second) writeWhole(full, f.second);
    }
}

void removeVolume() {
    if (!volumeDir.empty()) removeTree(volumeDir);
}

void makeVolume() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/pixeld-fuzz-vol.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) abort();
    volumeDir = name.data();
    atexit(removeVolume);
    mkdir((volumeDir + "/map").c_str(), 0755);
    const std::string v = volumeDir + "/";
    writeWhole(v + "page.pbm", pnm("P4", 96, 64, 0, 1, 1));
    writeWhole(v + "grey.pgm", pnm("P5", 40, 30, 255, 1, 8));
    writeWhole(v + "colour.ppm", pnm("P6", 24, 20, 255, 3, 8));
    writeWhole(v + "map/page.txt", "rect a 4,4 40,20\nrect b 10,30 90,60\n");
    writeWhole(v + "map/grey.txt", "rect a 1,1 20,10\n");
    convert(v + "page.pbm", new ZrTIFFConsumer(ZrString((v + "page.tif").c_str())));
    convert(v + "grey.pgm", new ZrJPEGConsumer(ZrString((v + "grey.jpg").c_str())));
    convert(v + "colour.ppm", new ZrJPEGConsumer(ZrString((v + "colour.jpg").c_str())));
    for (const char* f : {"page.pbm", "grey.pgm", "colour.ppm", "map/page.txt", "map/grey.txt", "page.tif",
                          "grey.jpg", "colour.jpg"})
        fixtures[f] = readWhole(v + f);
}

void initOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    setFuzzDecodeLimits();
    makeVolume();
    setDefaultSettings();
    expertFlag = true;
    volumePrefix = ZrString((volumeDir + "/").c_str());
    initDecimationTables(tableSize);
    buildTaskTable();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    initOnce();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The client side: sends the request, ends its sending side, reads the
    // reply until the server side closes.
    std::thread client([&]() {
        size_t done = 0;
        while (done < size) {
            ssize_t n = send(fds[1], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
        shutdown(fds[1], SHUT_WR);
        char reply[16384];
        while (recv(fds[1], reply, sizeof reply, 0) > 0) {}
        close(fds[1]);
    });
    {
        ZrSocketStream conn(fds[0]);
        try {
            process(&conn);
        } catch (const ZrErr&) {
        } catch (const ZrString&) {
        } catch (const std::exception&) {}
    }
    client.join();
    restoreVolume(volumeDir, "");
    return 0;
}
