// File producer base: the run-state rules, the abort semaphore, the abort
// sent on a failed read, and the input path parameters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "image/ZrFileProducer.h"
#include "tests/support/RecordingConsumer.h"
#include "zr_base/ZrErr.h"

namespace {

// Follows the file producers' order over rows of its own; a read fails at
// failAtRow.
class RowsProducer : public ZrFileProducer {
public:
    int32_t failAtRow = -1;

    RowsProducer(int32_t height = 4)
    {
        PParams.Width = 8;
        PParams.Height = height;
        PParams.BitsPerSample = 8;
        PParams.SamplesPerPixel = 1;
        PParams.updateBytesPerRow();
    }
    int openHandle(void*) override { return -1; }
    int openFile(const ZrString&) override { return -1; }
    int openStream(ZrIStream*) override { return -1; }
    void startProducing() override
    {
        setRunState(RunStarting, "RowsProducer");
        PropagateParams(3);
        runState = RunStarted;
    }
    void produce() override
    {
        setRunState(RunProducing, "RowsProducer");
        for (int32_t y = 0; y < PParams.Height; ++y) {
            if (checkAbortRequest())
                return;
            if (y == failAtRow) {
                failProducing();
                return;
            }
            ZrImageBufferPtr b(new ZrImageBuffer(PParams.BytesPerRow));
            b->origin = ZrPoint(0, y);
            PropagatePixels(b);
        }
        if (isValidRunStateTransition(RunComplete)) {
            PropagateComplete();
            runState = RunComplete;
        }
    }
    void forceState(int32_t s) { runState = s; }
};

}  // namespace

TEST(ZrFileProducer, RunStateTransitionMatrix)
{
    // allowed[from][to] for the states -1..7 (index + 1).
    const int states[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7};
    auto allowed = [](int from, int to) {
        return (to == 1 && from == 0) || (to == 2 && from == 1) || (to == 3 && (from == 2 || from == 5)) ||
               (to == 4 && from == 3) || (to == 5 && from == 3);
    };
    RowsProducer p;
    for (int from : states) {
        for (int to : states) {
            p.forceState(from);
            EXPECT_EQ(p.isValidRunStateTransition(to), allowed(from, to)) << from << " -> " << to;
            if (allowed(from, to)) {
                p.setRunState(to, "RowsProducer");
                EXPECT_EQ(p.getRunState(), to);
            } else {
                try {
                    p.setRunState(to, "ZrJPEGProducer");
                    ADD_FAILURE() << from << " -> " << to << " accepted";
                } catch (const ZrErr& e) {
                    EXPECT_STREQ(e.message.c_str(), "ZrJPEGProducer: bad run-state transition");
                }
                EXPECT_EQ(p.getRunState(), from);
            }
        }
    }
}

TEST(ZrFileProducer, RunsInOrderAndRefusesWrongCalls)
{
    RowsProducer p(2);
    RecorderHandle r = makeRecorder();
    p.consumers.push_back(r.ptr);
    EXPECT_THROW(p.produce(), ZrErr);  // before start
    EXPECT_TRUE(r.rec->calls.empty());
    p.startProducing();
    EXPECT_EQ(p.getRunState(), ZrFileProducer::RunStarted);
    EXPECT_THROW(p.startProducing(), ZrErr);
    p.produce();
    EXPECT_EQ(p.getRunState(), ZrFileProducer::RunComplete);
    EXPECT_EQ(r.rec->sequence(), "P S0 S1 C");
    EXPECT_THROW(p.produce(), ZrErr);
    EXPECT_EQ(r.rec->sequence(), "P S0 S1 C");
}

TEST(ZrFileProducer, AbortSemaphoreStopsTheRun)
{
    struct Case {
        int32_t postAtRow;  // -2: posted before produce
        const char* sequence;
    };
    const Case cases[] = {
        {-2, "P A"},
        {0, "P S0 A"},
        {2, "P S0 S1 S2 A"},
        {3, "P S0 S1 S2 S3 C"},  // posted at the last row: no row left to stop
    };
    for (const Case& c : cases) {
        RowsProducer p(4);
        RecorderHandle r = makeRecorder();
        r.rec->abortSemaphore = &p.getAbortSemaphore();
        r.rec->abortAtRow = c.postAtRow;
        p.consumers.push_back(r.ptr);
        p.startProducing();
        if (c.postAtRow == -2)
            p.getAbortSemaphore().post();
        p.produce();
        EXPECT_EQ(r.rec->sequence(), c.sequence) << c.postAtRow;
        const bool aborted = std::string(c.sequence).back() == 'A';
        EXPECT_EQ(p.getRunState(), aborted ? ZrFileProducer::RunAborted : ZrFileProducer::RunComplete);
        if (aborted) {
            EXPECT_EQ(r.rec->calls.back().producerID, p.getProducerID());
        }
    }
    RowsProducer idle;
    EXPECT_FALSE(idle.checkAbortRequest());
    EXPECT_EQ(idle.getRunState(), ZrFileProducer::RunIdle);
}

TEST(ZrFileProducer, FailedReadSendsAbort)
{
    RowsProducer p(4);
    p.failAtRow = 2;
    RecorderHandle r = makeRecorder();
    p.consumers.push_back(r.ptr);
    p.startProducing();
    p.produce();
    EXPECT_EQ(r.rec->sequence(), "P S0 S1 A");
    EXPECT_EQ(p.getRunState(), ZrFileProducer::RunError);
}

TEST(ZrFileProducer, InputPathParameters)
{
    char dir[] = "/tmp/zrpath_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    char cwdBuf[4096];
    ASSERT_NE(getcwd(cwdBuf, sizeof cwdBuf), nullptr);
    const std::string cwd = cwdBuf;

    struct Case {
        std::string path, inputPath, inputDir, inputFile;
    };
    const Case cases[] = {
        {"/img/page.tif", "/img/page.tif", "/img", "page.tif"},
        {"a\\b.gif", cwd + "/a/b.gif", cwd + "/a", "b.gif"},
        {"C:\\scan\\p.jpg", "C:/scan/p.jpg", "C:/scan", "p.jpg"},
        {"/top.tif", "/top.tif", "", "top.tif"},
        {"/img/", "/img/", "/img", ""},
        {"C:p.jpg", "C:p.jpg", "", "C:p.jpg"},
        {"page.tif", cwd + "/page.tif", cwd, "page.tif"},
    };
    for (const Case& c : cases) {
        ZrParameterList list;
        list.setString("inputFile", "old");
        setInputPathParameters(list, c.path.c_str());
        ASSERT_NE(list.find("inputPath"), nullptr);
        EXPECT_STREQ(list.find("inputPath")->GetValueAsString().c_str(), c.inputPath.c_str()) << c.path;
        EXPECT_STREQ(list.find("inputDir")->GetValueAsString().c_str(), c.inputDir.c_str()) << c.path;
        EXPECT_STREQ(list.find("inputFile")->GetValueAsString().c_str(), c.inputFile.c_str()) << c.path;
    }

    // A working directory that no longer exists cannot be read: the path
    // stays as given.
    ASSERT_EQ(rmdir(dir), 0);
    ZrParameterList list;
    setInputPathParameters(list, "sub/p.tif");
    EXPECT_STREQ(list.find("inputPath")->GetValueAsString().c_str(), "sub/p.tif");
    EXPECT_STREQ(list.find("inputDir")->GetValueAsString().c_str(), "sub");
    EXPECT_STREQ(list.find("inputFile")->GetValueAsString().c_str(), "p.tif");
    ASSERT_EQ(chdir(saved), 0);
}
