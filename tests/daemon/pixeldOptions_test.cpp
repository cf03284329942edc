/*
 * Feeds options to the daemon's settings through setOption, the command line reader and the
 * configuration file readers, then compares the resulting globals, access list, standard error and
 * trace text with expected values. Most options keep their first setting: processedOptions
 * remembers the names seen, so precedence follows from the order in which sources are read. All of
 * this is process-wide state, so the fixture resets it around its tests, and the table loops reset
 * what their rows depend on. The expert flag is judged from outside instead, by the replies of a
 * launched daemon. Tests that need files of another owner are skipped unless run as root.
 */
#include "daemon/pixeldOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/pixeldAccessList.h"
#include "daemon/pixeldConfig.h"
#include "tests/support/DaemonLauncher.h"
#include "tests/support/FormatFixtures.h"
#include "zr_base/ZrFileHandle.h"
#include "zr_base/ZrTrace.h"

namespace {

// Fresh daemon state, with the option lines (trace level 4, category 10)
// written to a temporary trace file.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setDefaultSettings();
        // A name left here by an earlier test would count as already set, and the next value for
        // it would be dropped.
        processedOptions.clear();
        initAccessList(accessList);
        tracePath = tmp.file("trace.txt");
        trace = fopen(tracePath.c_str(), "w");
        setTraceFile(trace);
        setTraceLevel(4);
        setTraceCategory(10, true);
    }
    // The global trace file is pointed back at stdout before the fixture's stream is closed, so
    // that no later trace line can be written to a closed stream.
    void TearDown() override {
        setTraceFile(stdout);
        setTraceLevel(0);
        setTraceCategory(10, false);
        fclose(trace);
        setDefaultSettings();
        processedOptions.clear();
        initAccessList(accessList);
    }
    std::string writeFile(const std::string& name, const std::string& text) {
        std::string path = tmp.file(name);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out. An existing file of the same name is replaced,
        // which lets a loop reuse one name.
        std::ofstream(path) << text;
        return path;
    }
    // Takes the arguments by value: the program name is put in front, as in main's argv, and the
    // reader gets writable pointers into this copy. The pointers are gathered after the insertion,
    // which may move the strings, and hold only until this returns.
    void commandLine(std::vector<std::string> args) {
        args.insert(args.begin(), "pixeld");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        readCmdlineArgs(int(argv.size()), argv.data());
    }
    std::string traceText() {
        // The text is read back through a second stream, which sees only what has left the buffer
        // of the first. The result is everything traced since SetUp, not just the last lines.
        fflush(trace);
        std::ifstream in(tracePath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    TempDir tmp;
    // Must stay below tmp: members are initialised in the order of their declaration, and this one
    // asks tmp for its path.
    const std::string dir = tmp.path();
    std::string tracePath;
    // Opened in SetUp and closed in TearDown. A test whose logfile option replaces the global
    // trace file has to put this one back and close the other itself.
    FILE* trace = nullptr;
};

// The globals that one row checks together. With nothing set they are {false, false, false, 11,
// 8020, ""}, so a row differs from that only where its input took effect.
struct Settings {
    bool verbose, crash, expert;
    int tablesize, port;
    const char* prefix;
};

// Uses EXPECT throughout, so that a failing row reports every setting that differs, each with the
// row's name.
void expectSettings(const Settings& s, const std::string& name) {
    EXPECT_EQ(verboseFlag, s.verbose) << name;
    EXPECT_EQ(crashAndBurnFlag, s.crash) << name;
    EXPECT_EQ(expertFlag, s.expert) << name;
    EXPECT_EQ(tableSize, s.tablesize) << name;
    EXPECT_EQ(serverPort, s.port) << name;
    EXPECT_STREQ(volumePrefix.c_str(), s.prefix) << name;
}

// The first mention of a name settles it, even one without a value: in "-port -expert -port 9100"
// the port stays 8020, yet -expert is still read as an option of its own. A word without a leading
// '-' where an option is due, as in "port 9000", sets nothing.
TEST_F(OptionsTest, CommandLineSettings) {
    struct Case {
        std::vector<std::string> args;
        Settings expected;
    };
    // Negative numbers are the delicate rows. After -tablesize, "-3" is taken as the value and
    // stored; after the flag -expert, "-5" is not, and the flag is on as if it stood alone.
    const Case cases[] = {
        {{}, {false, false, false, 11, 8020, ""}},
        {{"-verbose"}, {true, false, false, 11, 8020, ""}},
        {{"-verbose", "false"}, {false, false, false, 11, 8020, ""}},
        {{"-verbose", "no"}, {false, false, false, 11, 8020, ""}},
        {{"-verbose", "0"}, {false, false, false, 11, 8020, ""}},
        {{"-expert", "0", "-expert"}, {false, false, false, 11, 8020, ""}},
        {{"-crashandburn", "1"}, {false, true, false, 11, 8020, ""}},
        {{"-port", "9000", "-port", "9100"}, {false, false, false, 11, 9000, ""}},
        {{"-port", "-expert", "-port", "9100"}, {false, false, true, 11, 8020, ""}},
        {{"-port", "12x"}, {false, false, false, 11, 8020, ""}},
        {{"-port", "-5", "-expert"}, {false, false, true, 11, 8020, ""}},
        {{"-tablesize", "-3"}, {false, false, false, -3, 8020, ""}},
        {{"-expert", "-5"}, {false, false, true, 11, 8020, ""}},
        {{"-tablesize", "8", "-prefix", "/vol/"}, {false, false, false, 8, 8020, "/vol/"}},
        {{"port", "9000"}, {false, false, false, 11, 8020, ""}},
        {{"-prefix", "a", "-prefix", "b"}, {false, false, false, 11, 8020, "a"}},
    };
    for (const Case& c : cases) {
        // Both resets are needed for each row: the first restores the values, the second lets the
        // same names be set again.
        setDefaultSettings();
        processedOptions.clear();
        commandLine(c.args);
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        expectSettings(c.expected, name);
    }
}

TEST_F(OptionsTest, PortValues) {
    struct Case {
        const char* value;
        int port;      // serverPort afterwards
        bool refused;  // start-up is to stop
    };
    // The large values catch a range check made after narrowing: 89538 cut to 16 bits would be
    // 24002, and 4294975296 cut to 32 bits would be 8000, both plausible ports. Blanks around the
    // number and a leading '+' are accepted, but other characters after it refuse the whole value
    // instead of yielding the digits before them.
    const Case cases[] = {
        {"1", 1, false},
        {"65535", 65535, false},
        {" +9000", 9000, false},  // what "%d" reads
        {"9000 \t", 9000, false},
        {"32003x", 8020, true},
        {"32004.5", 8020, true},
        {"0x10", 8020, true},
        {"0", 8020, true},
        {"65536", 8020, true},
        {"89538", 8020, true},
        {"-5", 8020, true},
        {"4294975296", 8020, true},  // 2^32 + 8000
        {"99999999999999999999", 8020, true},
        {"abc", 8020, true},
        {" ", 8020, true},
    };
    for (const Case& c : cases) {
        setDefaultSettings();
        processedOptions.clear();
        // True means that the name is known, not that the value was accepted; a refusal shows only
        // in startupRefusal, while the port keeps its default.
        EXPECT_TRUE(setOption("port", c.value, optionScopeBoth)) << c.value;
        EXPECT_EQ(serverPort, c.port) << c.value;
        EXPECT_EQ(startupRefusal,
                  c.refused ? "port: '" + std::string(c.value) + "' is not a port number (1..65535)" : "")
            << c.value;
    }
    // A refused setting is the port's first one: a later one does not replace it.
    setDefaultSettings();
    processedOptions.clear();
    commandLine({"-port", "abc", "-port", "9100"});
    EXPECT_EQ(serverPort, 8020);
    EXPECT_NE(startupRefusal, "");
    // Restoring the defaults also empties the refusal, which is why a good row can follow a
    // refused one in the loop above.
    setDefaultSettings();
    EXPECT_EQ(startupRefusal, "");
}

TEST_F(OptionsTest, OptionMessages) {
    // The first -port has no value because the next word starts with '-'. It still uses up the
    // name, so "-port 9000" later changes nothing, and -flag, as the last word, has no value
    // either.
    commandLine({"-bogus", "3", "-port", "-loglevel", "4", "-port", "9000", "-flag"});
    std::string text = traceText();
    EXPECT_NE(text.find("Unrecognized Mirelith option 'bogus' with value '3'"), std::string::npos);
    EXPECT_NE(text.find("Unrecognized Mirelith option 'flag' - "), std::string::npos);
    EXPECT_NE(text.find("port: did not specify a value"), std::string::npos);
    EXPECT_NE(text.find("Mirelith option 'loglevel' with value '4' was processed"), std::string::npos);
    EXPECT_EQ(serverPort, 8020);
    // An unrecognised name is never recorded; a valueless one is.
    EXPECT_EQ(processedOptions.count(ZrString("bogus")), 0u);
    EXPECT_EQ(processedOptions.count(ZrString("port")), 1u);
}

// Each source supplies what the earlier ones left open: the port comes from the command line, the
// table size 9 from the local file's unix element, and the prefix from the system file.
TEST_F(OptionsTest, CommandLineBeatsLocalBeatsSystemFile) {
    std::string local = writeFile(
        "local.conf", "<mirelith><pixeld port='9100' addr='10.0.0.2'/><unix tablesize='9'/></mirelith>");
    std::string system =
        writeFile("system.conf",
                  "<mirelith><pixeld port='9200' tablesize='7' prefix='/sys/' addr='10.0.0.3'/></mirelith>");
    // Has to run before the files are read, because precedence is nothing but reading order under
    // the rule that the first setting stays.
    commandLine({"-port", "9000", "-addr", "10.0.0.1"});
    readStartupConfigFiles(local.c_str(), system.c_str());
    EXPECT_EQ(serverPort, 9000);
    EXPECT_EQ(tableSize, 9);
    EXPECT_STREQ(volumePrefix.c_str(), "/sys/");
    // addr applies every time: three entries besides the built-in one.
    ASSERT_EQ(accessList.size(), 4u);
    EXPECT_EQ(accessList[1].address, 0x0A000001u);
    EXPECT_EQ(accessList[2].address, 0x0A000002u);
    EXPECT_EQ(accessList[3].address, 0x0A000003u);
    // The file's later port setting makes no message at all.
    EXPECT_EQ(traceText().find("9100"), std::string::npos);
}

TEST(SystemConfigFile, IsTheMachinesOwn) {
    // The daemon that scripts/build.sh makes reads the operator's file.
    EXPECT_STREQ(systemConfigPath(), "/etc/pixeld.conf");
}

// A configuration file named on the command line ranks by its position there: its port 9100 wins
// when it comes before "-port 9000" and loses when it comes after.
TEST_F(OptionsTest, ConfigFileIsReadWhereItStands) {
    std::string extra = writeFile("extra.conf", "<mirelith><pixeld port='9100'/></mirelith>");
    commandLine({"-configfile", extra, "-port", "9000"});
    EXPECT_EQ(serverPort, 9100);

    setDefaultSettings();
    processedOptions.clear();
    commandLine({"-port", "9000", "-configfile", extra});
    EXPECT_EQ(serverPort, 9000);
}

TEST_F(OptionsTest, ConfigFileCycleIsCut) {
    // Spelled out by hand because b.conf must name a.conf before that file is written.
    std::string a = dir + "/a.conf";
    std::string b =
        writeFile("b.conf", "<mirelith><pixeld configfile='" + a + "' tablesize='5'/></mirelith>");
    writeFile("a.conf", "<mirelith><pixeld configfile='" + b + "'/><pixeld port='9300'/></mirelith>");
    // Reading goes from a to b and back to a, where it is cut. Only that inner read is dropped: b
    // goes on to its tablesize 5, and then a to its port 9300.
    commandLine({"-configfile", a});
    EXPECT_EQ(tableSize, 5);
    EXPECT_EQ(serverPort, 9300);
    EXPECT_NE(traceText().find("is already being read"), std::string::npos);
}

TEST_F(OptionsTest, ConfigFileShapes) {
    struct Case {
        const char* name;
        const char* xml;
        Settings expected;
    };
    // Options count only inside a mirelith root, as attributes of pixeld or unix or as elements of
    // their own. A bare verbose element turns the flag on while verbose='' leaves it off, and
    // verbose='0' settles the name, so the element after it has no effect. An unknown attribute
    // such as port2 does not stop the ones after it.
    const Case cases[] = {
        {"flag element", "<mirelith><verbose/></mirelith>", {true, false, false, 11, 8020, ""}},
        {"flag attribute 0",
         "<mirelith><pixeld verbose='0'/><verbose/></mirelith>",
         {false, false, false, 11, 8020, ""}},
        {"flag attribute no",
         "<mirelith><pixeld verbose='no'/></mirelith>",
         {false, false, false, 11, 8020, ""}},
        {"flag attribute empty",
         "<mirelith><pixeld verbose=''/></mirelith>",
         {false, false, false, 11, 8020, ""}},
        {"nested at any depth",
         "<mirelith><a><b><unix port='9400'/></b></a></mirelith>",
         {false, false, false, 11, 9400, ""}},
        {"other root",
         "<config><pixeld port='9500'/><verbose/></config>",
         {false, false, false, 11, 8020, ""}},
        {"root attributes ignored",
         "<mirelith port='9600'><expert/></mirelith>",
         {false, false, true, 11, 8020, ""}},
        {"other elements ignored",
         "<mirelith><apache port='9700'/></mirelith>",
         {false, false, false, 11, 8020, ""}},
        {"after the root ends",
         "<x><mirelith/><pixeld port='9800'/></x>",
         {false, false, false, 11, 8020, ""}},
        {"attributes in document order",
         "<mirelith><pixeld port='1' port2='2' prefix='p/'/></mirelith>",
         {false, false, false, 11, 1, "p/"}},
    };
    for (const Case& c : cases) {
        setDefaultSettings();
        processedOptions.clear();
        std::string path = writeFile("shape.conf", c.xml);
        readConfigFile(path.c_str());
        expectSettings(c.expected, c.name);
    }
}

// Beyond the start-up table's layouts: what the walk to a configuration
// file makes of links, "..", a trailing '/', and of the operator's own
// descriptors, whose file alone is judged.
TEST_F(OptionsTest, ConfigFileWays) {
    // Giving a directory to uid 1000 takes root, and the expected messages name uid 0 as the owner
    // of the files made here.
    if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
    const std::string conf = "<mirelith><pixeld port='9100'/></mirelith>";
    ASSERT_EQ(mkdir((dir + "/ok").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/u").c_str(), 0755), 0);
    ASSERT_EQ(lchown((dir + "/u").c_str(), 1000, 1000), 0);
    ASSERT_EQ(mkdir((dir + "/open").c_str(), 0777), 0);
    // The mode given to mkdir is reduced by the umask, so chmod sets it exactly; the refusal
    // expected below quotes mode 0777.
    ASSERT_EQ(chmod((dir + "/open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir + "/sticky").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir + "/sticky").c_str(), 01777), 0);
    writeFile("ok/x.conf", conf);
    writeFile("open/x.conf", conf);
    writeFile("open/shared.conf", conf);
    ASSERT_EQ(chmod((dir + "/open/shared.conf").c_str(), 0666), 0);
    ASSERT_EQ(symlink((dir + "/ok/x.conf").c_str(), (dir + "/sticky/link").c_str()), 0);
    ASSERT_EQ(symlink("ok/x.conf", (dir + "/relative").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
    // Both descriptors must stay open through the loop, since the /dev/fd and /proc/self/fd paths
    // name them by number.
    const ZrFd held(open((dir + "/open/x.conf").c_str(), O_RDONLY | O_CLOEXEC));
    const ZrFd heldShared(open((dir + "/open/shared.conf").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held && heldShared);
    const std::string fd = std::to_string(held.get()), sharedFd = std::to_string(heldShared.get());

    struct Case {
        const char* name;
        std::string path;
        const char* refusal;  // what follows the quoted path, "DIR" for the directory; null: read
    };
    // open/x.conf appears both by name and by descriptor: by name it is refused for its directory,
    // which others may write, while through the descriptor only the file's own owner and mode
    // count. shared.conf has mode 0666 and is refused even that way.
    const Case cases[] = {
        {"'..' out of another user's directory", dir + "/u/../ok/x.conf", nullptr},
        {"root's link in a sticky directory others may write", dir + "/sticky/link", nullptr},
        {"root's relative link", dir + "/relative", nullptr},
        {"a name ending in '/'", dir + "/ok/x.conf/", ": Not a directory"},
        {"a link cycle", dir + "/loop", ": Too many levels of symbolic links"},
        {"by name, in a directory others may write", dir + "/open/x.conf",
         " skipped: directory 'DIR/open' writable by others (owner uid 0, mode 0777)"},
        {"the same file as the operator's descriptor", "/dev/fd/" + fd, nullptr},
        {"the same through /proc/self/fd", "/proc/self/fd/" + fd, nullptr},
        {"a descriptor of a file others may write", "/dev/fd/" + sharedFd,
         " skipped: writable by others (owner uid 0, mode 0666)"},
    };
    for (const Case& c : cases) {
        setDefaultSettings();
        processedOptions.clear();
        testing::internal::CaptureStderr();
        readConfigFile(c.path.c_str());
        const std::string said = testing::internal::GetCapturedStderr();
        // A file that is accepted is read without a word: the port changes, and neither standard
        // error nor the refusal holds anything.
        if (c.refusal == nullptr) {
            EXPECT_EQ(serverPort, 9100) << c.name;
            EXPECT_EQ(said, "") << c.name;
            EXPECT_EQ(startupRefusal, "") << c.name;
            continue;
        }
        std::string reason = "configfile: '" + c.path + "'" + c.refusal;
        // The temporary directory is known only at run time, so the table writes DIR and each
        // occurrence is replaced here.
        for (size_t at = reason.find("DIR"); at != std::string::npos; at = reason.find("DIR"))
            reason.replace(at, 3, dir);
        EXPECT_EQ(serverPort, 8020) << c.name;
        // The same reason is given twice, with a newline on standard error and without one in
        // startupRefusal.
        EXPECT_EQ(said, reason + "\n") << c.name;
        EXPECT_EQ(startupRefusal, reason) << c.name;
    }
}

TEST_F(OptionsTest, MissingStartUpFilesAreSilentAMissingConfigfileIsNot) {
    const std::string absent = dir + "/absent.conf";
    // Neither start-up file has to exist, so their absence leaves no trace line and no refusal.
    // The same path given to readConfigFile is a file somebody asked for, and its absence is
    // reported and refuses the start.
    readStartupConfigFiles(absent.c_str(), absent.c_str());
    EXPECT_EQ(traceText(), "");
    EXPECT_EQ(startupRefusal, "");
    testing::internal::CaptureStderr();
    readConfigFile(absent.c_str());
    const std::string reason = "configfile: '" + absent + "': No such file or directory";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reason + "\n");
    EXPECT_EQ(startupRefusal, reason);
    expectSettings({false, false, false, 11, 8020, ""}, "missing");
}

TEST_F(OptionsTest, MalformedFileKeepsWhatCameBefore) {
    std::string path = writeFile(
        "bad.conf",
        "<mirelith>\n<pixeld port='9100'/>\n<unix tablesize='8'>\n</mirelith>\n<pixeld prefix='x'/>");
    readConfigFile(path.c_str());
    EXPECT_EQ(serverPort, 9100);
    EXPECT_EQ(tableSize, 8);
    EXPECT_STREQ(volumePrefix.c_str(), "");
    std::string text = traceText();
    // Texts of expat errors differ between versions: match the frame only.
    EXPECT_NE(text.find("XML Error : '"), std::string::npos) << text;
    EXPECT_NE(text.find("' in file '" + path + "' at line 4 column "), std::string::npos) << text;
    EXPECT_NE(text.find("config file processing stopped"), std::string::npos);
}

TEST_F(OptionsTest, PlatformScopes) {
    std::string path =
        writeFile("scope.conf", "<mirelith><pixeld nosuch='1'/><unix nosuch2='2'/><nosuch3/></mirelith>");
    readConfigFile(path.c_str());
    std::string text = traceText();
    EXPECT_NE(text.find("Unrecognized Mirelith option 'nosuch' with value '1'"), std::string::npos);
    EXPECT_NE(text.find("Unrecognized Mirelith option 'nosuch2' with value '2'"), std::string::npos);
    EXPECT_NE(text.find("Unrecognized Mirelith option 'nosuch3' - "), std::string::npos);
    EXPECT_FALSE(setOption("port", "1", 1));  // the hook knows no option
    EXPECT_FALSE(setOption("port", "1", 3));
    EXPECT_EQ(serverPort, 8020);
    // Scope 0 accepts the name that scopes 1 and 3 turned away. Those two calls must not have
    // recorded it either, or this value would be ignored as a second setting.
    EXPECT_TRUE(setOption("port", "1", 0));
    EXPECT_EQ(serverPort, 1);
}

TEST_F(OptionsTest, AddrEntries) {
    struct Case {
        const char* value;
        size_t entries;       // after the option
        uint32_t admits;      // a peer the new entry admits (when added)
        const char* message;  // the line said, or null
    };
    // The rows below share this very pointer, and the expected text is chosen by comparing
    // pointers, not characters. A row that spelled the same text out as its own literal could miss
    // that branch.
    const char* const refused = "addr: prefix length must be 0 to 32: ";
    const Case cases[] = {
        {"10.1.2.3", 2, 0x0A010203u, nullptr},
        {"10.1.2.0/24", 2, 0x0A0102FEu, nullptr},
        {"10.1.2.3/0", 2, 0xC0A80001u, nullptr},
        {"10.1.2.3/32", 2, 0x0A010203u, nullptr},
        {"localhost", 2, 0x7F000001u, nullptr},
        {"10.1.2.3/", 1, 0, refused},
        {"10.1.2.3/abc", 1, 0, refused},
        {"10.1.2.3/33", 2, 0x0A010203u, "addr: prefix length 33 taken as 32"},
        {"10.1.2.3/40", 2, 0x0A010203u, "addr: prefix length 40 taken as 32"},
        {"10.1.2.3/-8", 2, 0x0A010203u, "addr: prefix length -8 taken as 32"},
        {"10.1.2.3/-0", 2, 0x0A010203u, "addr: prefix length -0 taken as 32"},
        {"10.1.2.3/24/8", 1, 0, refused},
    };
    for (const Case& c : cases) {
        // Entries add up instead of replacing each other, so each row starts again from the
        // built-in one, and a size of 2 means that one was added.
        initAccessList(accessList);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(setOption("addr", c.value, 2)) << c.value;
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(accessList.size(), c.entries) << c.value;
        if (c.entries == 2) {
            // The built-in entry is left out, so that only the new one can admit the peer.
            ClientAccessList justNew(accessList.begin() + 1, accessList.end());
            EXPECT_TRUE(checkClientAccess(justNew, c.admits)) << c.value;
        }
        const std::string expected = c.message == nullptr ? ""
                                     : c.message == refused ? refused + std::string("'") + c.value + "'\n"
                                                            : c.message + std::string("\n");
        EXPECT_EQ(said, expected) << c.value;
    }
    EXPECT_EQ(processedOptions.count(ZrString("addr")), 0u);
    // A narrower entry only: the clamp admits the address alone.
    initAccessList(accessList);
    setOption("addr", "10.1.2.3/33", 2);
    EXPECT_FALSE(checkClientAccess(accessList, 0x0A010202u));
}

// An operator who writes expert="false" to be safe gets it off: whether uf,
// an expert command, answers.
TEST(ExpertFlag, IsOnOnlyForTheWordsThatSayOn) {
    struct Case {
        std::vector<std::string> args;  // after the launcher's own
        const char* localConfig;        // ./pixeld.conf, when not null
        bool on;
        const char* said;  // the quoted value of "is not on or off, taken as off", or null
    };
    // The accepted words are matched without regard to case. Any other value, the empty one and
    // "10" included, turns the flag off with a warning, whereas the option without a value turns
    // it on.
    const Case cases[] = {
        {{"-expert"}, nullptr, true, nullptr},
        {{"-expert", "1"}, nullptr, true, nullptr},
        {{"-expert", "TRUE"}, nullptr, true, nullptr},
        {{"-expert", "yes"}, nullptr, true, nullptr},
        {{"-expert", "On"}, nullptr, true, nullptr},
        {{"-expert", "0"}, nullptr, false, nullptr},
        {{"-expert", "false"}, nullptr, false, nullptr},
        {{"-expert", "No"}, nullptr, false, nullptr},
        {{"-expert", "OFF"}, nullptr, false, nullptr},
        {{"-expert", ""}, nullptr, false, "''"},
        {{"-expert", "10"}, nullptr, false, "'10'"},
        {{"-expert", "enabled"}, nullptr, false, "'enabled'"},
        {{}, "<mirelith><expert/></mirelith>", true, nullptr},
        {{}, "<mirelith><pixeld expert='yes'/></mirelith>", true, nullptr},
        {{}, "<mirelith><pixeld expert='false'/></mirelith>", false, nullptr},
        {{}, "<mirelith><unix expert='off'/></mirelith>", false, nullptr},
        {{}, "<mirelith><pixeld expert=''/></mirelith>", false, "''"},
    };
    for (const Case& c : cases) {
        DaemonOptions options;
        options.extraArgs = c.args;
        if (c.localConfig != nullptr) options.localConfig = c.localConfig;
        const std::string name = c.localConfig != nullptr ? c.localConfig
                                 : c.args.size() > 1      ? "-expert '" + c.args[1] + "'"
                                                          : "-expert";
        DaemonLauncher daemon(options);
        ASSERT_TRUE(daemon.start()) << name << "\n" << daemon.log();
        const std::string reply = daemon.request("uf");
        // The uf command answers with text that starts with "zrtmp" only when the flag is on, so
        // the reply shows the setting as a client meets it.
        EXPECT_EQ(reply.find("zrtmp") == 0, c.on) << name << ": " << reply;
        const std::string warning =
            c.said == nullptr ? "" : "expert: " + std::string(c.said) + " is not on or off, taken as off";
        EXPECT_EQ(daemon.countInLog("is not on or off"), c.said == nullptr ? 0 : 2) << name;  // stderr and echo
        if (c.said != nullptr) {
            EXPECT_NE(daemon.log().find(warning), std::string::npos) << name << "\n" << daemon.log();
        }
    }
}

// Who may steer the log file: only root's and the daemon's own links are
// followed, in the directories as at the log's name, and a file already at
// the name is taken only when one of them owns it; what is refused leaves
// the log where it was, says why, and leaves every file as it was. What is
// opened is appended to.
TEST_F(OptionsTest, LogFileLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
    const uid_t otherUser = 1000;
    const std::string rootFile = dir + "/root.txt", userFile = dir + "/w/user.txt";
    // Uses lchown so that a symbolic link itself changes owner; chown would follow it and give
    // away the target.
    const auto giveAway = [otherUser](const std::string& path) {
        ASSERT_EQ(lchown(path.c_str(), otherUser, otherUser), 0);
    };
    ASSERT_EQ(mkdir((dir + "/w").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(rootFile.c_str(), (dir + "/w/pixeld.log").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/v").c_str()), 0);
    ASSERT_EQ(symlink("w", (dir + "/rootdirlink").c_str()), 0);
    ASSERT_EQ(symlink("root.txt", (dir + "/rootlink").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir + "/w/fifo").c_str(), 0644), 0);
    std::ofstream(userFile) << "user's own\n";
    giveAway(dir + "/w/pixeld.log");
    giveAway(dir + "/v");
    giveAway(dir + "/w/fifo");
    giveAway(userFile);
    giveAway(dir + "/w");
    // The user holds their FIFO open, so that it could be written.
    const int fifoReader = open((dir + "/w/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifoReader, 0);

    struct Case {
        const char* name;
        const char* logfile;  // in the directory
        const char* reason;   // of the refusal, "DIR" for the directory; null when opened
        const char* opened;   // the file the log then lands in
    };
    const Case cases[] = {
        {"another user's link at the name", "w/pixeld.log",
         "link 'DIR/w/pixeld.log' belongs to uid 1000, not followed", nullptr},
        {"another user's link to a directory", "v/pixeld.log",
         "link 'DIR/v' belongs to uid 1000, not followed", nullptr},
        {"root's link to a directory holding another's link", "rootdirlink/pixeld.log",
         "link 'DIR/w/pixeld.log' belongs to uid 1000, not followed", nullptr},
        {"another user's file at the name", "w/user.txt",
         "owned by uid 1000, not by root or the daemon's user", nullptr},
        {"another user's FIFO, held open", "w/fifo", "owned by uid 1000, not by root or the daemon's user",
         nullptr},
        {"FIFO with no reader", "fifo", "a FIFO with no reader", nullptr},
        {"directory", "real", "Is a directory", nullptr},
        {"\".\" after a file", "root.txt/.", "Not a directory", nullptr},
        {"\"..\" after a file", "root.txt/..", "Not a directory", nullptr},
        {"\"/\" after a file", "root.txt/", "Not a directory", nullptr},
        {"\"/\" after a link to a file", "rootlink/", "Not a directory", nullptr},
        {"root's file, appended to", "root.txt", nullptr, "root.txt"},
        {"root's link, appended to", "rootlink", nullptr, "root.txt"},
        {"\".\" between directories", "./real/./dot.log", nullptr, "real/dot.log"},
        {"new file", "real/new.log", nullptr, "real/new.log"},
    };
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    for (const Case& c : cases) {
        // Written afresh for each row, because the rows that append leave the option's trace line
        // in it.
        std::ofstream(rootFile) << "root's own\n";
        // The logfile option keeps its first setting, so without this only the first row would be
        // acted on.
        processedOptions.clear();
        const std::string path = dir + "/" + c.logfile;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(setOption("logfile", path.c_str(), optionScopeBoth)) << c.name;
        const std::string warning = testing::internal::GetCapturedStderr();
        // Shows where the log goes now: still the fixture's stream after a refusal, a new one
        // after success. The fixture's stream is put back before anything is checked, so a failed
        // assertion cannot leave the global on the other stream.
        FILE* const opened = traceFile;
        setTraceFile(trace);
        if (c.reason != nullptr) {
            std::string reason = c.reason;
            for (size_t at = reason.find("DIR"); at != std::string::npos; at = reason.find("DIR"))
                reason.replace(at, 3, dir);
            EXPECT_EQ(warning, "logfile: '" + path + "': " + reason + "\n") << c.name;
            EXPECT_EQ(opened, trace) << c.name;
            EXPECT_EQ(DaemonLauncher::readFile(rootFile), "root's own\n") << c.name;
            EXPECT_EQ(DaemonLauncher::readFile(userFile), "user's own\n") << c.name;
            char byte;
            // The reader does not block: it gets 0 at end of file or -1 when there is nothing to
            // read yet, so only a written byte would make this positive.
            EXPECT_LE(read(fifoReader, &byte, 1), 0) << c.name;  // nothing was written
            continue;
        }
        EXPECT_EQ(warning, "") << c.name;
        ASSERT_NE(opened, trace) << c.name;
        // Closing flushes the option's trace line to the file, which is read back just below.
        fclose(opened);
        // What was there, then the option's own trace line, written once
        // the log was there.
        const std::string landed = dir + "/" + c.opened;
        const bool existed = std::string(c.opened) == "root.txt";
        const std::string text = DaemonLauncher::readFile(landed);
        EXPECT_EQ(text.rfind("root's own\n", 0) == 0, existed) << c.name;
        EXPECT_NE(text.find("Mirelith option 'logfile'"), std::string::npos) << c.name;
        struct stat st;
        ASSERT_EQ(stat(landed.c_str(), &st), 0);
        if (!existed) {
            // A new file gets 0666 less the umask, for example 0644 under a umask of 022.
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << c.name;
        }
    }
    close(fifoReader);
    // Had the other user's link v been followed, the log would have been created here.
    EXPECT_EQ(access((dir + "/real/pixeld.log").c_str(), F_OK), -1);
}

TEST_F(OptionsTest, TraceOptions) {
    std::string logPath = dir + "/log.txt";
    // Tag options apply every time they are given, so "-remtag 0" still works after "-remtag -1",
    // which names no category. The second logfile is ignored and its file never created.
    commandLine({"-addtag", "5", "-addtag", "64", "-remtag", "-1", "-remtag", "0", "-loglevel", "3",
                 "-logfile", logPath, "-logfile", dir + "/other.txt"});
    EXPECT_EQ(traceLevel, 3);
    EXPECT_EQ(traceCategoryMask[0] & 1u, 0u);
    EXPECT_NE(traceCategoryMask[0] & (1u << 5), 0u);
    EXPECT_NE(traceCategoryMask[0] & (1u << 10), 0u);
    EXPECT_EQ(traceCategoryMask[1], 0u);
    EXPECT_NE(traceFile, trace);
    EXPECT_EQ(access((dir + "/other.txt").c_str(), F_OK), -1);  // first logfile wins
    // The opened log is set aside, the fixture's stream put back, and only then is the log closed,
    // since TearDown closes the fixture's stream alone.
    FILE* opened = traceFile;
    setTraceFile(trace);
    fclose(opened);
    // Puts back the categories that the options changed; the fixture itself resets only category
    // 10.
    setTraceCategory(0, true);
    setTraceCategory(5, false);
}

}  // namespace
