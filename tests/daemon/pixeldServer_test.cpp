// The real daemon over loopback TCP: start-up lines, the file tasks' exact
// replies, malformed connections, the access list, the path check and the
// reaping of children.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"

namespace {

// The byte that closes a properties block. In a put_file request the raw upload starts right
// behind it.
const std::string eot(1, '\x04');

// Wraps property lines as one request block. Each line must bring its own newline:
// props("method=cp\n") gives "#v2\nmethod=cp\n" and the closing byte. Upload bytes are appended to
// the result by the caller, so they lie outside the block.
std::string props(const std::string& lines) {
    return "#v2\n" + lines + eot;
}

// Holds at most one daemon for a test. Its log is checked when the test ends and also before a
// second start replaces it, so a test that starts several daemons has each log examined.
class ServerTest : public ::testing::Test {
protected:
    // googletest runs this even after a failed ASSERT has ended the test body, so a sanitizer
    // report shows up beside the failure it caused.
    void TearDown() override { expectCleanLog(); }
    // A child that crashes sends no reply either: its sanitizer report in
    // the log is the only trace of it.
    void expectCleanLog() {
        // Null before the first startDaemon, which itself calls this check.
        if (!daemon) return;
        std::string log = daemon->log();
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    }
    // Starts a daemon, replacing the one the test had. The old log has to be checked first,
    // because reset destroys the launcher it is read through. The fatal assertion needs a void
    // function and leaves only this helper, not the calling test.
    void startDaemon(const DaemonOptions& options = DaemonOptions()) {
        expectCleanLog();
        daemon.reset(new DaemonLauncher(options));
        ASSERT_TRUE(daemon->start()) << daemon->log();
    }
    // The daemon still answers a request after whatever came before.
    void expectStillServing() {
        // The same name is written at every call, so the count stays 1 however often a test asks.
        // The call leaves "alive" in the volume: a test that counts the volume's top directory
        // must do so before it.
        daemon->writeVolumeFile("alive/one.tif", "x");
        EXPECT_EQ(daemon->request("cp 'alive/*.tif'"), "1\n") << daemon->log();
    }
    std::unique_ptr<DaemonLauncher> daemon;
};

TEST_F(ServerTest, StartUpLines) {
    startDaemon();
    std::string log = daemon->log();
    EXPECT_NE(log.find("           Listening on port: " + std::to_string(daemon->port()) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Image Volume Pathname Prefix: " + daemon->volume() + "/\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Initialization completed - ready to accept connections"), std::string::npos);
}

TEST_F(ServerTest, CountPagesReplies) {
    startDaemon();
    // Names picked to tell the wildcards apart: three digits twice, two digits once, and two
    // digits followed by a letter.
    for (const char* name : {"page001.tif", "page123.tif", "page12.tif", "page01a.tif"})
        daemon->writeVolumeFile(std::string("docs/") + name, "x");
    struct Case {
        std::string request;
        std::string reply;
    };
    // '#' takes one digit, so page### matches 001 and 123 but neither 12 nor 01a. In page?2*.tif
    // the '?' takes the 1 of page123 and page12, and '*' takes "3" or nothing, hence 2. Both quote
    // characters and both spellings of the method are covered.
    const Case cases[] = {
        {"cp 'docs/page###.tif'", "2\n"},
        {"cp \"docs/page*.tif\"", "4\n"},
        {"cp 'docs/*'", "6\n"},  // "." and ".." count too
        {"cp 'nowhere/*'", "0\n"},
        {props("method=count_pages\ninputpath=docs/page?2*.tif\n"), "2\n"},
        {props("method=cp\ninputpath=docs/*.tif\n"), "4\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(daemon->request(c.request), c.reply) << c.request;
}

TEST_F(ServerTest, CountPagesWithoutSlashListsTheCurrentDirectory) {
    DaemonOptions options;
    // Without a prefix, a bare name is looked up in the daemon's working directory, so the files
    // are made there and not in the volume.
    options.withPrefix = false;
    startDaemon(options);
    for (const char* name : {"a1.tif", "a2.tif", "b1.tif"}) {
        std::string path = daemon->workDir() + "/" + name;
        fclose(fopen(path.c_str(), "w"));
    }
    // a1 and a2 match, b1 does not. The pattern is narrow because the working directory holds
    // other files too, such as the daemon's log.
    EXPECT_EQ(daemon->request("cp 'a#.tif'"), "2\n");
    for (const char* name : {"a1.tif", "a2.tif", "b1.tif"}) unlink((daemon->workDir() + "/" + name).c_str());
}

TEST_F(ServerTest, GetMtimeReplyIsTheCtimeTextWithItsNul) {
    // Set before the start, since a process gets its environment when it is launched; the expected
    // text below is in UTC.
    setenv("TZ", "UTC", 1);
    startDaemon();
    daemon->writeVolumeFile("old.tif", "x");
    // Access and modification time both become second 0 of the epoch, which gives a reply known in
    // advance.
    struct utimbuf times = {0, 0};
    ASSERT_EQ(utime(daemon->volumePath("old.tif").c_str(), &times), 0);
    // 24 characters of date, a newline and a NUL make 26 bytes. The length is passed because a
    // string built from the literal alone would stop before the NUL.
    const std::string expected("Thu Jan  1 00:00:00 1970\n\0", 26);
    EXPECT_EQ(daemon->request("mt 'old.tif'"), expected);
    // mt accepts a path without quotes, whereas cp insists on them (see the "unquoted pattern"
    // case below).
    EXPECT_EQ(daemon->request("mt old.tif"), expected);
    EXPECT_EQ(daemon->request(props("method=get_mtime\ninputpath=old.tif\n")), expected);
    // A missing file yields an empty reply, so the log line is what shows that the request got as
    // far as the prefixed path.
    EXPECT_EQ(daemon->request("mt 'missing.tif'"), "");
    EXPECT_TRUE(daemon->waitForLog("Get Mtime for: " + daemon->volume() + "/missing.tif"));
}

TEST_F(ServerTest, UniqueFileWalksTheSeededSequence) {
    DaemonOptions options;
    options.expert = true;
    startDaemon(options);
    // Replays the daemon's number sequence in the test process. In glibc srandom and rand share
    // one state, so this seeds the rand calls below. They are separate statements to fix which
    // number comes first.
    srandom(10032);
    std::string first = "zrtmp" + std::to_string(rand());
    std::string second = "zrtmp" + std::to_string(rand());
    // The reply is the name, a NUL and a newline, and the explicit length 2 keeps that NUL. The
    // next request arrives on another connection and must get the second number: the sequence goes
    // on between connections instead of starting again.
    EXPECT_EQ(daemon->request("uf"), first + std::string("\0\n", 2));
    EXPECT_EQ(daemon->request(props("method=unique_file\n")), second + std::string("\0\n", 2));
    EXPECT_TRUE(daemon->volumeFileExists(first));
    EXPECT_TRUE(daemon->volumeFileExists(second));
    EXPECT_EQ(daemon->readVolumeFile(first), "");
}

TEST_F(ServerTest, PutFileWritesExactlyTheAnnouncedBytes) {
    DaemonOptions options;
    options.expert = true;
    startDaemon(options);
    std::string big(100000, '\0');
    // Because 7 is odd, i * 7 + 3 runs through all 256 byte values in every 256 steps. The upload
    // thus contains NULs (first at i = 219) and the block's own closing byte 4 (first at i = 183),
    // neither of which may end it early.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + 3);
    struct Case {
        const char* name;
        std::string request;
        std::string before;  // content of target.bin first ("" = absent)
        std::string after;
        // The upload ends before the announced length, which adds one "ended short" line to the
        // log.
        bool readError;
    };
    const Case cases[] = {
        {"exact length", props("method=put_file\ninputpath=target.bin\nfilelength=5\n") + "hello", "",
         "hello", false},
        {"extra bytes are not written",
         props("method=put_file\ninputpath=target.bin\nfilelength=5\n") + "helloEXTRA", "", "hello", false},
        {"replaces the old file", props("method=put_file\ninputpath=target.bin\nfilelength=3\n") + "new",
         "old content", "new", false},
        {"large binary upload", props("method=put_file\ninputpath=target.bin\nfilelength=100000\n") + big, "",
         big, false},
        {"zero length empties", props("method=put_file\ninputpath=target.bin\nfilelength=0\n"), "old", "",
         false},
        {"short upload keeps the old file",
         props("method=put_file\ninputpath=target.bin\nfilelength=1000\n") + std::string(600, 'z'), "old",
         "old", true},
    };
    int readErrors = 0;
    for (const Case& c : cases) {
        // Starts each case without a target, so that content left by the previous case cannot pass
        // for this one's result.
        unlink(daemon->volumePath("target.bin").c_str());
        if (!c.before.empty()) daemon->writeVolumeFile("target.bin", c.before);
        // put_file answers nothing whether it succeeds or fails; only the log and the file on disk
        // tell the two apart.
        EXPECT_EQ(daemon->request(c.request), "") << c.name;
        if (c.readError) ++readErrors;
        // The log grows over all cases, so the wait is for a number of lines. c refers to an array
        // element, and &c - cases is its index: the third case waits for the third "put file"
        // line.
        EXPECT_TRUE(daemon->waitForLog("put file: " + daemon->volume() + "/target.bin", int(&c - cases) + 1))
            << c.name;
        EXPECT_EQ(daemon->readVolumeFile("target.bin"), c.after) << c.name;
    }
    EXPECT_TRUE(daemon->waitForLog("put file: upload ended short: 600 of 1000 bytes received", readErrors));
    // No temporary file is left beside the target.
    EXPECT_EQ(daemon->request("cp '.zrput*'"), "0\n");
}

// Sends each modifying request, in its command and properties forms where both are used here, to a
// daemon started without expert. put_file is tried on an existing name and on a new one, since
// replacing and creating are different effects.
TEST_F(ServerTest, ExpertGateLeavesTheDiskUntouched) {
    startDaemon();
    daemon->writeVolumeFile("keep.tif", "keep");
    const std::string requests[] = {
        "rm 'keep.tif'",
        props("method=delete_file\ninputpath=keep.tif\n"),
        "uf",
        props("method=unique_file\n"),
        props("method=put_file\ninputpath=keep.tif\nfilelength=3\n") + "new",
        props("method=put_file\ninputpath=new.tif\nfilelength=3\n") + "new",
    };
    // An empty reply proves little, as rm and put_file are silent on success too. The checks of
    // the disk below carry the test.
    for (const std::string& r : requests) EXPECT_EQ(daemon->request(r), "") << r;
    EXPECT_EQ(daemon->readVolumeFile("keep.tif"), "keep");
    // Counts the whole volume, so it also catches a file made by uf under a name not known here.
    // It must precede expectStillServing, which adds an entry.
    EXPECT_EQ(daemon->request("cp '*'"), "3\n");  // ".", ".." and keep.tif
    expectStillServing();
}

TEST_F(ServerTest, DeleteFileWithExpert) {
    DaemonOptions options;
    options.expert = true;
    startDaemon(options);
    daemon->writeVolumeFile("a.tif", "a");
    daemon->writeVolumeFile("b.tif", "b");
    // One file for each request form. Success is silent, so the result is read from the volume.
    EXPECT_EQ(daemon->request("rm 'a.tif'"), "");
    EXPECT_EQ(daemon->request(props("method=delete_file\ninputpath=b.tif\n")), "");
    EXPECT_FALSE(daemon->volumeFileExists("a.tif"));
    EXPECT_FALSE(daemon->volumeFileExists("b.tif"));
}

TEST_F(ServerTest, MalformedConnectionsGetNoReply) {
    startDaemon();
    // A fixed seed gives the same bytes in every run, and the standard defines this generator's
    // output exactly, so a failing input can be reproduced.
    std::mt19937 generator(20240611);
    std::string randomBytes(2000, '\0');
    for (char& c : randomBytes) c = char(generator() & 0xFF);
    // The first byte selects the request form. 'q' keeps this input a command, and the copy with
    // '#' in front sends the same bytes to the properties parser.
    randomBytes[0] = 'q';  // not '#'
    std::string randomProps = "#" + randomBytes;

    struct Case {
        const char* name;
        std::string bytes;
        // Null where no particular log line is required, only silence and a daemon that goes on
        // serving.
        const char* logged;
    };
    const Case cases[] = {
        {"empty", "", nullptr},
        {"three NULs", std::string(3, '\0'), "unknown cmd"},
        {"unknown code", "zz 'x'", "unknown cmd"},
        {"unknown method", props("method=frobnicate\n"), "processPropsFile: unknown method 'frobnicate'"},
        {"method without value", props("method\n"), "exception '"},
        {"bad number", props("w=wide\n"), "String Parameter is not parseable"},
        {"unquoted pattern", "cp docs/*", "countPages: no args specified"},
        {"300-byte argument", "cp " + std::string(300, 'a'), "request too long, dropped"},
        {"no file name", "mt", "fileOpTask: unable to get filename"},
        {"random bytes", randomBytes, nullptr},
        {"random properties", randomProps, nullptr},
        {"bad escape", props("fp=a\\q\n"), nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(daemon->request(c.bytes), "") << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(daemon->waitForLog(c.logged)) << c.name << "\n" << daemon->log();
        }
        // Asked after every case, so a daemon brought down by one input is noticed at that input
        // and not at the end.
        expectStillServing();
    }
    // The long argument is cut at 256 bytes in its log line.
    EXPECT_NE(daemon->log().find("args \"" + std::string(256, 'a') + "\""), std::string::npos);
    // With the check above this fixes the cut exactly: 256 of the 300 characters are logged, and
    // no longer run appears anywhere.
    EXPECT_EQ(daemon->log().find(std::string(257, 'a')), std::string::npos);
}

TEST_F(ServerTest, ClientTextIsEscapedInTheLog) {
    startDaemon();
    // The escape character and the newline must appear as \x1B and \x0A, so a client can neither
    // drive a terminal nor start a log line of its own. %s%n must come out unchanged, which shows
    // that the text is not used as a format.
    EXPECT_EQ(daemon->request("zz \x1b[2J\nfake line %s%n"), "");
    EXPECT_TRUE(daemon->waitForLog("args \"\\x1B[2J\\x0Afake line %s%n\""));
    // Here the client sends a backslash and an n. The properties parser turns them into a real
    // newline, which the log then has to escape: the check applies to the decoded value, not to
    // the bytes received.
    EXPECT_EQ(daemon->request(props("method=x\\nFORGED %s\n")), "");
    EXPECT_TRUE(daemon->waitForLog("processPropsFile: unknown method 'x\\x0AFORGED %s'\n")) << daemon->log();
    expectStillServing();
}

TEST_F(ServerTest, SplitHeaderIsStillServed) {
    startDaemon();
    daemon->writeVolumeFile("s/a.tif", "x");
    // The first byte alone, then the rest: the header is read until three
    // bytes arrived.
    EXPECT_EQ(daemon->requestInPieces({"c", "p 's/*.tif'"}), "1\n");
    // The pieces break the properties form after its first byte and again between two lines. The 3
    // counts ".", ".." and a.tif.
    EXPECT_EQ(daemon->requestInPieces({"#", "v2\nmethod=count_pages\n", "inputpath=s/*\n\x04"}), "3\n");
    // Two bytes and a pause longer than a bare code's quiet: a properties
    // header still waits for its third byte.
    EXPECT_EQ(daemon->requestInPieces({"#v", "2\nmethod=count_pages\ninputpath=s/*\n\x04"}), "3\n");
}

TEST_F(ServerTest, CommandArgumentsInLaterSegmentsAreWaitedFor) {
    startDaemon();
    TiffPage page = scanPage(300, 200);
    mkdir(daemon->volumePath("docs").c_str(), 0755);
    ASSERT_TRUE(writeTiff(daemon->volumePath("docs/page001.tif"), {page}));
    // The file a cut path names, of another size.
    page.width = 150;
    ASSERT_TRUE(writeTiff(daemon->volumePath("docs/pa"), {page}));
    struct Case {
        std::vector<std::string> pieces;
        const char* reply;
    };
    // The first blank-separated number of the reply is the width, so a lost last argument shows
    // too: with the final 1 the page is turned and the answer is "50 75" instead of "75 50".
    const Case cases[] = {
        {{"ds docs/pa", "ge001.tif 0 80 0 0"}, "75 50\n"},    // inside the path
        {{"ds ", "docs/page001.tif 0 80 0 0"}, "75 50\n"},    // after the code's blank
        {{"ds docs/page001.tif 0 80 0 ", "1"}, "50 75\n"},    // before the last number
        {{"ds 'docs/pa", "ge001.tif' 0 80 0 0"}, "75 50\n"},  // inside a quoted path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces[0]);
        EXPECT_EQ(daemon->requestInPieces(c.pieces, 50), c.reply) << daemon->log();
    }
    // Sent whole, the request is served with the client's side left open;
    // a text that stays short is served once the client is quiet, as it came.
    EXPECT_EQ(daemon->request("ds docs/page001.tif 0 80 0 0", false), "75 50\n");
    // No more text comes, so docs/pa is taken as the whole path and the decoy's size is the right
    // answer.
    EXPECT_EQ(daemon->request("ds docs/pa", false), "37 50\n");
}

// An argument text that does not fit its 256 bytes is dropped, not served
// cut: cut, the requests below would lose their rotation and output type.
TEST_F(ServerTest, CommandTextLongerThanItsBufferIsDropped) {
    startDaemon();
    const size_t buffer = 256;
    const std::string file = "/page001.tif";
    // A page at docs/ddd.../page001.tif, the path length characters long.
    auto pageAt = [&](size_t length) {
        // "docs/" takes 5 characters and "/page001.tif" 12, and the d's fill the rest: a length of
        // 249 needs 232 of them. That stays below the usual limit of 255 for one directory name.
        const std::string dir = "docs/" + std::string(length - 5 - file.size(), 'd');
        mkdir(daemon->volumePath("docs").c_str(), 0755);
        mkdir(daemon->volumePath(dir).c_str(), 0755);
        EXPECT_TRUE(writeTiff(daemon->volumePath(dir + file), {scanPage(300, 200)}));
        return dir + file;
    };
    const std::string turned = " 0 80 0 1 TIFF";  // a quarter turn, as TIFF
    // The tail has 14 characters, so the path gets 242 and the two together fill the 256 bytes
    // exactly. With the 249-character path the text comes to 263.
    const std::string fitsPage = pageAt(buffer - turned.size());
    const std::string fits = fitsPage + turned;
    const std::string over = pageAt(249) + turned;
    // The buffer filled with blanks before the turn and the output type.
    std::string padded = fitsPage + " 0 80 0";
    // 242 characters of path and 7 of numbers make 249, then 7 blanks fill the buffer. What was
    // kept looks like a complete request without a turn, so only the later " 1 TIFF" shows that it
    // was cut.
    padded.resize(buffer, ' ');

    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* reply;  // empty: dropped
    };
    // The limit is on the argument text alone: 256 bytes are served, 257 are not, however they are
    // split into segments. A closing NUL does not count towards the 256, and whatever follows it
    // is ignored.
    const Case cases[] = {
        {"exactly 256 bytes", {"ds " + fits}, "50 75\n"},
        {"256 bytes and the closing NUL", {"ds " + fits + std::string(1, '\0') + "x"}, "50 75\n"},
        {"one byte more", {"ds " + fits + "F"}, ""},
        {"a 249-character path", {"df " + over}, ""},
        {"the rest in a later segment", {"ds " + fits.substr(0, 200), fits.substr(200) + "F"}, ""},
        // The buffer full, and the rest after a pause.
        {"the rest after byte 256", {"ds " + fits, "F"}, ""},
        {"a padded text, the rest after byte 256", {"df " + padded, " 1 TIFF"}, ""},
        {"the closing NUL after byte 256", {"ds " + fits, std::string(1, '\0')}, "50 75\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request;
        for (const std::string& piece : c.pieces) request += piece;
        // Taken before sending, because earlier cases have left the same line in the log; the wait
        // below is for one more.
        const int dropped = daemon->countInLog("request too long, dropped");
        EXPECT_EQ(daemon->requestInPieces(c.pieces, 50), c.reply) << daemon->log();
        if (c.reply[0] != '\0') continue;
        // The request's line with what was kept, then, from the same child,
        // why nothing came.
        ASSERT_TRUE(daemon->waitForLog("request too long, dropped", dropped + 1)) << daemon->log();
        const std::string log = daemon->log();
        // Rebuilds the request's log line from the joined pieces: two characters of code, a blank
        // skipped, then at most 256 bytes of argument.
        const std::string kept =
            "cmd \"" + request.substr(0, 2) + "\" args \"" + request.substr(3, buffer) + "\"\n";
        // Several cases keep the same 256 bytes, so the last occurrence is the one that belongs to
        // this request.
        const size_t line = log.rfind(kept);
        ASSERT_NE(line, std::string::npos) << log;
        // If no newline comes before, rfind gives npos, and adding 1 wraps it to 0, the start of
        // the log.
        const size_t lineStart = log.rfind('\n', line) + 1;
        const std::string child = log.substr(lineStart, line - lineStart);  // "pid=N "
        // Matching the process prefix, from this line onwards, ties the reason to this request and
        // not to an earlier dropped one.
        EXPECT_NE(log.find(child + "request too long, dropped\n", line), std::string::npos) << log;
    }
    // A full buffer from a client that waits for its reply is answered once
    // the client is quiet.
    EXPECT_EQ(daemon->request("ds " + fits, false), "50 75\n");
}

TEST_F(ServerTest, BareCommandIsAnsweredWhileTheClientWaits) {
    DaemonOptions options;
    options.expert = true;
    startDaemon(options);
    srandom(10032);
    // The first uf of a fresh daemon takes the first number of the sequence.
    const std::string name = "zrtmp" + std::to_string(rand());
    // Two bytes, no blank, the sending side left open: the reply comes
    // long before the request would be dropped.
    EXPECT_EQ(daemon->request("uf", false), name + std::string("\0\n", 2)) << daemon->log();
    EXPECT_TRUE(daemon->waitForLog("cmd \"uf\" args \"\""));
    EXPECT_TRUE(daemon->volumeFileExists(name));
}

TEST_F(ServerTest, ReplyArrivesWhenTheClientSentMoreThanWasRead) {
    setenv("TZ", "UTC", 1);
    startDaemon();
    daemon->writeVolumeFile("old.tif", "x");
    struct utimbuf times = {0, 0};
    ASSERT_EQ(utime(daemon->volumePath("old.tif").c_str(), &times), 0);
    // The NUL ends the command, so the 200000 bytes behind it are more than the request needs.
    // Closing a TCP socket with unread input can reset the connection and destroy a reply on its
    // way; all 26 bytes must arrive nevertheless.
    std::string request = std::string("mt 'old.tif'") + '\0' + std::string(200000, 'x');
    EXPECT_EQ(daemon->request(request, false).size(), 26u);
}

TEST_F(ServerTest, PathsOutsideTheVolumeAreRefused) {
    DaemonOptions options;
    options.expert = true;
    startDaemon(options);
    std::string outside = daemon->workDir() + "/outside";
    mkdir(outside.c_str(), 0755);
    std::string victim = outside + "/victim.txt";
    fclose(fopen(victim.c_str(), "w"));
    // A second way out of the volume, through a link inside it, whose path contains no "..".
    ASSERT_EQ(symlink(outside.c_str(), daemon->volumePath("escape").c_str()), 0);
    daemon->writeVolumeFile("inside.tif", "x");

    const std::string requests[] = {
        "cp '../work/*'",
        props("method=count_pages\ninputpath=..\\\\work/*\n"),
        "mt '../work/daemon.log'",
        "rm '../work/outside/victim.txt'",
        "rm 'escape/victim.txt'",
        props("method=put_file\ninputpath=../work/new.txt\nfilelength=1\n") + "x",
        props("method=put_file\ninputpath=escape/new.txt\nfilelength=1\n") + "x",
        props("method=put_file\ninputpath=escape/victim.txt\nfilelength=1\n") + "x",
    };
    int refused = 0;
    for (const std::string& r : requests) {
        EXPECT_EQ(daemon->request(r), "") << r;
        ++refused;
        EXPECT_TRUE(daemon->waitForLog("refused path '", refused)) << r << "\n" << daemon->log();
    }
    // The victim must still exist and still be empty: a delete would remove it, and a put_file
    // would leave its one byte there. new.txt must have appeared in neither target directory.
    struct stat st;
    EXPECT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(access((outside + "/new.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((daemon->workDir() + "/new.txt").c_str(), F_OK), 0);
    // The file goes first, since rmdir removes only an empty directory.
    unlink(victim.c_str());
    rmdir(outside.c_str());
}

TEST_F(ServerTest, AbsolutePathsNeedAPrefix) {
    DaemonOptions options;
    options.withPrefix = false;
    startDaemon(options);
    // Without a prefix there is no volume to confine an absolute path to, so it is refused, with
    // an empty reply for both commands.
    EXPECT_EQ(daemon->request("cp '/etc/*'"), "");
    EXPECT_EQ(daemon->request("mt '/etc/passwd'"), "");
    EXPECT_TRUE(daemon->waitForLog("refused path '/etc/passwd'"));
}

TEST_F(ServerTest, AccessList) {
    startDaemon();
    bool connected = false;
    EXPECT_EQ(daemon->request("cp '*'", true, "127.0.0.2", &connected), "");
    EXPECT_TRUE(connected);
    EXPECT_TRUE(daemon->waitForLog("Refused connect from 127.0.0.2")) << daemon->log();

    DaemonOptions options;
    options.extraArgs = {"-addr", "127.0.0.0/8"};
    startDaemon(options);
    EXPECT_EQ(daemon->request("cp '*'", true, "127.0.0.2"), "2\n");
    EXPECT_TRUE(daemon->waitForLog("Connect from host 127.0.0.2"));

    // An entry with an unreadable prefix length admits nobody: it is reported, and the same client
    // is refused again.
    options.extraArgs = {"-addr", "127.0.0.0/x"};
    startDaemon(options);
    EXPECT_EQ(daemon->request("cp '*'", true, "127.0.0.2"), "");
    EXPECT_TRUE(daemon->waitForLog("addr: prefix length must be 0 to 32: '127.0.0.0/x'"));
    EXPECT_TRUE(daemon->waitForLog("Refused connect from 127.0.0.2"));
}

TEST_F(ServerTest, LocalConfigurationFile) {
    DaemonOptions options;
    // Options are taken from both elements: expert is proved by the uf reply, crashandburn by its
    // message.
    options.localConfig = "<mirelith><pixeld expert='1'/><unix crashandburn='yes'/></mirelith>";
    startDaemon(options);
    EXPECT_TRUE(daemon->waitForLog("crashandburn: no connection to serve"));
    srandom(10032);
    EXPECT_EQ(daemon->request("uf"), "zrtmp" + std::to_string(rand()) + std::string("\0\n", 2));
}

TEST_F(ServerTest, SystemConfigurationFileAfterTheLocalOne) {
    DaemonOptions options;
    options.localConfig = "<mirelith><pixeld expert='1'/></mirelith>";
    options.systemConfig = "<mirelith><pixeld expert='0' addr='127.0.0.2'/></mirelith>";
    startDaemon(options);
    // The system file's addr takes effect because the local file says nothing about it. Its
    // expert='0' does not undo the local '1', as uf shows below: the first file to set an option
    // wins, option by option.
    EXPECT_EQ(daemon->request("cp '*'", true, "127.0.0.2"), "2\n");
    srandom(10032);
    EXPECT_EQ(daemon->request("uf"), "zrtmp" + std::to_string(rand()) + std::string("\0\n", 2));
}

TEST_F(ServerTest, TraceOptionsSendLogLinesToTheLogFile) {
    DaemonOptions options;
    options.extraArgs = {"-logfile", "trace.txt", "-loglevel", "3", "-addtag", "10"};
    startDaemon(options);
    EXPECT_EQ(daemon->request("zz"), "");
    std::string path = daemon->workDir() + "/trace.txt";
    bool reaped = false;
    // The child is reaped after its reply has gone out, so the line may come late; this looks
    // every 50 ms for about 10 s.
    for (int i = 0; i < 200 && !reaped; ++i) {
        reaped = DaemonLauncher::readFile(path).find("cleanup(): pid=0x") != std::string::npos;
        usleep(50000);
    }
    EXPECT_TRUE(reaped);
    // Read afresh after the wait, so the checks below see the lines written up to then. The 10 in
    // their prefix is the tag given with -addtag.
    std::string text = DaemonLauncher::readFile(path);
    EXPECT_NE(text.find("/1/10)Initialization completed - ready to accept connections - 0 / 0x0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("/1/10)unknown cmd - "), std::string::npos) << text;
    EXPECT_NE(text.find(" exited - 0 / 0x0"), std::string::npos) << text;
}

TEST_F(ServerTest, NoZombiesAfterManyRequests) {
    startDaemon();
    daemon->writeVolumeFile("z/a.tif", "x");
    const int requests = 300;
    for (int i = 0; i < requests; ++i) {
        // Takes turns between a served request, an unknown command and a connection that sends
        // nothing, 100 of each, so that children with different endings all have to be reaped.
        const std::string r = i % 3 == 0 ? "cp 'z/*'" : i % 3 == 1 ? "zz" : "";
        daemon->request(r);
    }
    EXPECT_TRUE(daemon->waitForLog("cleanup", requests));
    // Starts at a value other than 0 so that the loop asks at least once.
    int children = -1;
    for (int i = 0; i < 200 && children != 0; ++i) {
        children = daemon->liveChildren();
        usleep(50000);
    }
    EXPECT_EQ(children, 0);
    EXPECT_EQ(daemon->zombieChildren(), 0);
}

// Uses the launcher's static helpers instead of the fixture, because the process started here ends
// by design and the daemon that remains is not a child of the test.
TEST(Detach, WithoutVerboseTheLauncherExitsOnceTheDaemonListens) {
    TempDir tmp;
    const std::string& dir = tmp.path();
    std::string out = tmp.file("out.txt");
    int port = DaemonLauncher::freePort();
    std::string portText = std::to_string(port);
    std::string prefix = dir + "/";
    pid_t launcher =
        DaemonLauncher::spawn({PIXELD_TEST_DAEMON, "-port", portText, "-prefix", prefix}, dir, out, out);
    int status = -1;
    ASSERT_TRUE(DaemonLauncher::waitForExit(launcher, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Listening before the launcher ended: the first connection is served.
    int fd = DaemonLauncher::connectLoopback(port, 30);
    // Not fatal, so that after a failed connection the test still goes on to find the detached
    // daemon and end it.
    EXPECT_GE(fd, 0);
    std::string reply;
    if (fd >= 0 && DaemonLauncher::sendAll(fd, "cp '*'")) {
        // Ends the request while the receiving side stays open for the reply.
        shutdown(fd, SHUT_WR);
        reply = DaemonLauncher::readToClose(fd);
    }
    if (fd >= 0) close(fd);
    EXPECT_EQ(reply, "3\n");  // ".", ".." and out.txt
    // The daemon was forked before the launcher ended, and leads a session of
    // its own (no terminal). The child that served the request may not have
    // ended yet: it shares the command line but leads nothing.
    std::vector<pid_t> daemons;
    // The port and the temporary directory together single out this test's processes among all
    // those running.
    for (pid_t pid : DaemonLauncher::processesWith({"-port " + portText, prefix}))
        if (getsid(pid) == pid) daemons.push_back(pid);
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_NE(daemons[0], launcher);
    // Served, and silent: without verbose and trace options nothing is written.
    EXPECT_EQ(DaemonLauncher::readFile(out), "");

    kill(daemons[0], SIGTERM);
    // Signal 0 only asks whether the process exists. waitpid cannot be used on a process that is
    // not a child, so this polls for up to about 5 s, before the temporary directory is removed at
    // the end of the scope.
    for (int i = 0; i < 100 && kill(daemons[0], 0) == 0; ++i) usleep(50000);
}

}  // namespace
