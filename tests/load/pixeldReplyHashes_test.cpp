// Reply hashes: the real daemon serves a fixed set of requests over the
// bench corpus (bench/make_corpus.sh, made afresh by the test) and the
// SHA-256 of every reply is compared with tests/load/data/reply_hashes.txt.
// The set covers every image task and output type, source depths 1, 4, 8
// and 24, ratios 1 to 32, brightness, padding, crop, rotation, link map,
// watermark and the palette cache both empty and filled. A change meant to
// keep replies byte-identical must leave the list alone; a change meant to
// alter replies regenerates it (bench/reply_hashes.sh --update) and the
// diff of the list shows which replies moved.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"

namespace {

// The same path is read by readHashList and overwritten in update mode, so an update changes the
// list in the source tree itself and not a copy beside the test's other temporary files.
const std::string hashListPath = std::string(PIXELD_SOURCE_DIR) + "/tests/load/data/reply_hashes.txt";

// Wraps property lines into one request: the version line first, the byte 4 last. The lines must
// bring their own newlines, the final one included, or the last value runs straight into the
// closing byte.
std::string props(const std::string& lines) {
    return "#v2\n" + lines + std::string(1, '\x04');
}

// The two ratios are separate so that a case can reduce unevenly: 3 and 5 give the lines xratio=3
// and yratio=5. Whatever is in extra follows brightness=0 and must consist of whole lines ending
// in a newline. Cases that need another brightness build their request with props directly, which
// keeps a second brightness line out of it.
std::string reduce(const std::string& path, int xratio, int yratio, const std::string& extra = "") {
    return props("method=reduce\ninputpath=" + path + "\nxratio=" + std::to_string(xratio) +
                 "\nyratio=" + std::to_string(yratio) + "\nbrightness=0\n" + extra);
}

std::string decimate(const std::string& path, const std::string& dpi, const std::string& extra = "") {
    return props("method=decimate\ninputpath=" + path + "\ndpi=" + dpi + "\nrsize=0\nbrightness=0\n" + extra);
}

// One request and the key its hash is stored under. The name must be unique, since the list is
// read into a map where a later line replaces an earlier one of the same name, and renaming a case
// makes it count as not in the list until the list is regenerated.
struct ReplyCase {
    const char* name;
    std::string request;
    const char* dropPalette;  // volume file removed first (the palette cache), or null
};

// The order of the cases matters: they run one after another against one daemon and one volume, so
// a palette file left by one request is there for the next. Each "palette cached" case relies on
// the "palette made" case just before it, and must stay behind it.
std::vector<ReplyCase> replyCases() {
    // These fragments end in a newline each, so they can be joined in any order and handed on as
    // the extra lines of reduce and decimate.
    const std::string gif = "outputtype=GIF\n", jpeg = "outputtype=JPEG\n", tiff = "outputtype=TIFF\n";
    const std::string crop = "bbox_x1=200\nbbox_y1=300\nbbox_x2=1800\nbbox_y2=2500\n";
    // In the one-line requests the number after the first 0 is the wanted resolution, from which
    // the ratio in the name follows by rounding: for page300 a value of 80 gives 300 / 80 = 3.75,
    // so 1/4, and 38 gives 7.9, so 1/8.
    return {
        // Bilevel pages: decimation by round(resolution / dpi).
        {"page300 1/4 GIF", "df page300.tif 0 80 0 0 GIF", nullptr},
        {"page300 1/16 GIF", "df page300.tif 0 19 0 0 GIF", nullptr},
        {"page300 1/1 GIF", "df page300.tif 0 300 0 0 GIF", nullptr},
        {"page300 1/2 JPEG", "df page300.tif 0 150 0 0 JPEG", nullptr},
        {"page300 1/3 TIFF", "df page300.tif 0 100 0 0 TIFF", nullptr},
        {"page300 1/5 rsize 1 GIF", "df page300.tif 1 50 0 0 GIF", nullptr},
        {"page300 1/30 GIF", "df page300.tif 0 10 0 0 GIF", nullptr},
        {"page300 1/32 GIF", decimate("page300.tif", "9.375", gif), nullptr},
        {"page300 1/4 brightness 20", "df page300.tif 0 80 20 0 GIF", nullptr},
        {"page300 1/4 brightness -30 JPEG", "df page300.tif 0 80 -30 0 JPEG", nullptr},
        {"page300 1/4 rotation 1", "df page300.tif 0 80 0 1 GIF", nullptr},
        {"page300 1/8 rotation 2 TIFF", "df page300.tif 0 38 0 2 TIFF", nullptr},
        {"page300 1/6 rotation 3", "df page300.tif 0 50 0 3 GIF", nullptr},
        {"page300 1/4 padded", decimate("page300.tif", "80", "dopadding=true\n" + gif), nullptr},
        {"page300 1/4 crop in", decimate("page300.tif", "80", crop + gif), nullptr},
        {"page300 1/4 crop out TIFF", decimate("page300.tif", "80", crop + "bbox_out=true\n" + tiff),
         nullptr},
        {"page300 1/4 watermark", decimate("page300.tif", "80", "watermark=mark.pbm\n" + gif), nullptr},
        {"linked 1/4 link map", "df linked.tif 0 80 0 0 GIF", nullptr},
        {"linked 1/4 link map JPEG", "df linked.tif 0 80 0 0 JPEG", nullptr},
        {"linked 1/4 link map TIFF", "df linked.tif 0 80 0 0 TIFF", nullptr},
        {"linked 1/4 link map off", decimate("linked.tif", "80", "linkmap=false\n" + gif), nullptr},
        {"page600 1/4", "df page600.tif 0 150 0 0 GIF", nullptr},
        {"page600 1/16", "df page600.tif 0 38 0 0 GIF", nullptr},
        {"page1200 1/4", "df page1200.tif 0 300 0 0 GIF", nullptr},
        {"page1200 1/16", "df page1200.tif 0 75 0 0 GIF", nullptr},
        {"page300 size 1/4", "ds page300.tif 0 80", nullptr},
        {"page1200 size 1/16", "ds page1200.tif 0 75", nullptr},
        {"page300 thumbnail GIF", "tn page300.tif 100 100 0 0 GIF", nullptr},
        {"page600 thumbnail JPEG", "tn page600.tif 200 0 0 0 JPEG", nullptr},
        {"page300 thumbnail TIFF", props("fp=page300.tif\nw=0\nh=150\noutputtype=TIFF\n"), nullptr},
        {"page count", "cp 'page*.tif'", nullptr},
        // Colour JPEG (24 bits): the palette cache empty, then filled.
        {"colour 1/4 GIF palette made", reduce("colour.jpg", 4, 4, gif), "colormap/colour.jpg"},
        {"colour 1/4 GIF palette cached", reduce("colour.jpg", 4, 4, gif), nullptr},
        {"colour 1/4 JPEG", reduce("colour.jpg", 4, 4, jpeg), nullptr},
        {"colour 1/3 TIFF", reduce("colour.jpg", 3, 3, tiff), nullptr},
        {"colour 1/8 brightness 15 JPEG",
         props("method=reduce\ninputpath=colour.jpg\nxratio=8\nyratio=8\nbrightness=15\n" + jpeg), nullptr},
        {"colour 1/16 brightness -40 GIF",
         props("method=reduce\ninputpath=colour.jpg\nxratio=16\nyratio=16\nbrightness=-40\n" + gif),
         "colormap/colour.jpg"},
        {"colour 3x5 TIFF", reduce("colour.jpg", 3, 5, tiff), nullptr},
        {"colour 1/32 JPEG", reduce("colour.jpg", 32, 32, jpeg), nullptr},
        {"colour 1/4 crop in JPEG", reduce("colour.jpg", 4, 4, crop + jpeg), nullptr},
        {"colour 1/4 padded JPEG", reduce("colour.jpg", 4, 4, "dopadding=true\n" + jpeg), nullptr},
        {"colour 1/4 watermark JPEG", reduce("colour.jpg", 4, 4, "watermark=mark.pbm\n" + jpeg), nullptr},
        {"colour thumbnail JPEG", "tn colour.jpg 120 120 0 0 JPEG", nullptr},
        {"colour thumbnail GIF", "tn colour.jpg 160 0 0 0 GIF", nullptr},
        {"lowres jpeg 1/4 GIF, resampled first", reduce("lowres.jpg", 4, 4, gif), "colormap/lowres.jpg"},
        {"colour ppm 1/1 GIF", reduce("colour.ppm", 1, 1, gif), "colormap/colour.ppm"},
        {"colour ppm 1/1 TIFF", reduce("colour.ppm", 1, 1, tiff), nullptr},
        {"colour ppm 1/2 rotation 1 TIFF", reduce("colour.ppm", 2, 2, "rotation=1\n" + tiff), nullptr},
        {"colour ppm 1/7 rotation 3 JPEG", reduce("colour.ppm", 7, 7, "rotation=3\n" + jpeg), nullptr},
        // Grey (8 bits).
        {"grey 1/3 JPEG", reduce("grey.jpg", 3, 3, jpeg), nullptr},
        {"grey 1/1 JPEG", reduce("grey.jpg", 1, 1, jpeg), nullptr},
        {"grey 1/2 GIF", reduce("grey.jpg", 2, 2, gif), nullptr},
        {"grey 1/4 TIFF", reduce("grey.jpg", 4, 4, tiff), nullptr},
        {"grey 1/5 brightness 30 GIF",
         props("method=reduce\ninputpath=grey.jpg\nxratio=5\nyratio=5\nbrightness=30\n" + gif), nullptr},
        {"grey 1/6 brightness -10 JPEG",
         props("method=reduce\ninputpath=grey.jpg\nxratio=6\nyratio=6\nbrightness=-10\n" + jpeg), nullptr},
        {"grey 1/16 TIFF", reduce("grey.jpg", 16, 16, tiff), nullptr},
        {"grey 1/32 GIF", reduce("grey.jpg", 32, 32, gif), nullptr},
        {"grey 4x2 rotation 2 JPEG", reduce("grey.jpg", 4, 2, "rotation=2\n" + jpeg), nullptr},
        {"grey 1/3 crop out GIF", reduce("grey.jpg", 3, 3, crop + "bbox_out=true\n" + gif), nullptr},
        {"grey 1/3 watermark GIF", reduce("grey.jpg", 3, 3, "watermark=mark.pbm\n" + gif), nullptr},
        {"ramp pgm 1/5 GIF", reduce("ramp.pgm", 5, 5, gif), nullptr},
        {"ramp pgm 1/1 TIFF", reduce("ramp.pgm", 1, 1, tiff), nullptr},
        {"ramp pgm 1/1 JPEG", reduce("ramp.pgm", 1, 1, jpeg), nullptr},
        {"ramp pgm 1/2 brightness 0.001 TIFF",
         props("method=reduce\ninputpath=ramp.pgm\nxratio=2\nyratio=2\nbrightness=0.001\n" + tiff), nullptr},
        // Colour-mapped sources: GIF, palette TIFFs of 8 and 4 bits; 4-bit grey.
        {"gif 1/2 GIF palette made", reduce("small.gif", 2, 2, gif), "colormap/small.gif"},
        {"gif 1/2 GIF palette cached", reduce("small.gif", 2, 2, gif), nullptr},
        {"gif 1/3 JPEG", reduce("small.gif", 3, 3, jpeg), nullptr},
        {"gif 1/1 TIFF", reduce("small.gif", 1, 1, tiff), nullptr},
        {"gif thumbnail GIF", "tn small.gif 64 64 0 0 GIF", nullptr},
        {"palette8 1/2 GIF", reduce("palette8.tif", 2, 2, gif), "colormap/palette8.tif"},
        {"palette8 1/5 brightness 25 JPEG",
         props("method=reduce\ninputpath=palette8.tif\nxratio=5\nyratio=5\nbrightness=25\n" + jpeg), nullptr},
        {"palette4 1/3 GIF", reduce("palette4.tif", 3, 3, gif), "colormap/palette4.tif"},
        {"palette4 1/2 TIFF", reduce("palette4.tif", 2, 2, tiff), nullptr},
        {"palette4 1/4 rotation 1 JPEG", reduce("palette4.tif", 4, 4, "rotation=1\n" + jpeg), nullptr},
        {"grey4 1/2 GIF", reduce("grey4.tif", 2, 2, gif), nullptr},
        {"grey4 1/1 TIFF", reduce("grey4.tif", 1, 1, tiff), nullptr},
        {"grey4 1/3 TIFF", reduce("grey4.tif", 3, 3, tiff), nullptr},
        {"grey4 1/3 brightness -20 JPEG",
         props("method=reduce\ninputpath=grey4.tif\nxratio=3\nyratio=3\nbrightness=-20\n" + jpeg), nullptr},
        {"grey4 1/2 padded TIFF", reduce("grey4.tif", 2, 2, "dopadding=true\n" + tiff), nullptr},
        {"grey4 size", "ds grey4.tif 0 80", nullptr},
    };
}

// Hashes through the sha256sum tool. Every call writes the same file name in the temporary
// directory, so the calls must follow one another and never overlap.
std::string sha256(const TempDir& tmp, const std::string& bytes) {
    const std::string file = tmp.file("reply");
    writeBytes(file, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    // Fed from standard input, the tool prints the hash, blanks and a dash in place of a file
    // name; cutting at the first blank leaves the hash alone.
    const std::string line = toolOutput("sha256sum < " + file);
    return line.substr(0, line.find(' '));
}

// name -> hash, from lines "<hash> <size> <name>".
std::map<std::string, std::string> readHashList() {
    std::map<std::string, std::string> list;
    // A list that cannot be opened makes the loop end at once and the map come back empty, which
    // the test turns into a failure of its own.
    std::ifstream in(hashListPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string hash, size, name;
        fields >> hash >> size;
        // Names contain blanks, so the rest of the line is taken whole once the blank after the
        // size is skipped: "ab12 345 page300 1/4 GIF" gives the hash ab12, the size 345 and the
        // name "page300 1/4 GIF".
        std::getline(fields >> std::ws, name);
        // Hash and size are joined just as the test joins them for a fresh reply, so one string
        // comparison covers both and a mismatch prints both sizes.
        list[name] = hash + " " + size;
    }
    return list;
}

// Makes the corpus in the daemon's volume, then sends each case in turn and either compares the
// result with the list or, in update mode, collects it for a new one.
TEST(ReplyHashes, EveryReplyMatchesTheList) {
    DaemonLauncher daemon;
    ASSERT_TRUE(daemon.start());
    // PIXELD_SOURCE_DIR has to be a string literal, as it is joined to its neighbours at compile
    // time. Without a complete corpus the replies would mean nothing, so a failing script ends the
    // test here.
    ASSERT_EQ(runTool("bash " PIXELD_SOURCE_DIR "/bench/make_corpus.sh " + daemon.volume()), 0);
    TempDir tmp;

    // Only the presence of the variable counts: set to 0 or to nothing, it still switches to
    // update mode.
    const bool update = std::getenv("PIXELD_UPDATE_REPLY_HASHES") != nullptr;
    const std::map<std::string, std::string> expected =
        update ? std::map<std::string, std::string>() : readHashList();
    if (!update) {
        // Stops with one message where otherwise each case would be reported as missing from the
        // list.
        ASSERT_FALSE(expected.empty()) << "no hash list at " << hashListPath;
    }

    std::ostringstream written;
    // Both heading lines start with #, which readHashList skips.
    written << "# SHA-256, size and name of each reply of tests/load/pixeldReplyHashes_test.cpp;\n"
               "# regenerate with bench/reply_hashes.sh --update\n";
    for (const ReplyCase& c : replyCases()) {
        // Done right before the request, so that this very reply is made with no cached palette.
        // The result is ignored because the file may not exist yet.
        if (c.dropPalette) std::remove(daemon.volumePath(c.dropPalette).c_str());
        const std::string reply = daemon.request(c.request);
        const std::string got = sha256(tmp, reply) + " " + std::to_string(reply.size());
        // The order of hash, size and name is what readHashList parses; change the two together.
        written << got << " " << c.name << "\n";
        if (update) continue;
        const auto want = expected.find(c.name);
        // Both failures are non-fatal, so one run reports every case that is missing or has
        // changed.
        if (want == expected.end())
            ADD_FAILURE() << c.name << ": not in the list";
        else
            EXPECT_EQ(want->second, got) << c.name;
    }
    if (update) {
        // Opened only after the last case has run, as opening empties the old list; the new one
        // replaces it whole, in the order of the cases.
        std::ofstream out(hashListPath);
        out << written.str();
        ASSERT_TRUE(out.good()) << "cannot write " << hashListPath;
    }
}

}  // namespace
