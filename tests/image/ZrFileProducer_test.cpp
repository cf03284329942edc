// File producer and consumer bases: the run-state rules and the run's steps,
// the abort semaphore, the abort sent on a failed read, a description that
// waits for the consumer's output, and the input path parameters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "image/ZrColorTable.h"
#include "image/ZrFileProducer.h"
#include "image/ZrGIFProducer.h"
#include "image/ZrJPEGConsumer.h"
#include "image/ZrJPEGProducer.h"
#include "image/ZrTIFFConsumer.h"
#include "tests/support/FormatFixtures.h"
#include "tests/support/RecordingConsumer.h"
#include "zr_base/ZrErr.h"

namespace {

// Runs the base's start and produce sequence over rows of its own; a read
// fails at failAtRow.
class RowsProducer : public ZrFileProducer {
public:
    // Rows count from 0, so -1 matches no row and the run reads to its end.
    int32_t failAtRow = -1;

    RowsProducer(int32_t height = 4) {
        PParams.Width = 8;
        PParams.Height = height;
        PParams.BitsPerSample = 8;
        PParams.SamplesPerPixel = 1;
        // Comes after the fields it derives the row size from; produceRow sizes its buffers with
        // the result.
        PParams.updateBytesPerRow();
    }
    // The tests never open this producer: its image description comes from the constructor, so the
    // open methods just report failure.
    int openHandle(void*) override { return -1; }
    int openFile(const ZrString&) override { return -1; }
    int openStream(ZrIStream*) override { return -1; }
    // Writes the state without the transition check, which lets the matrix test start from states
    // no permitted move reaches, such as -1 or 7.
    void forceState(int32_t s) { runState = s; }

protected:
    const char* runName() const override { return "RowsProducer"; }
    bool produceRow(int32_t y) override {
        // Returning false is how a row reports a failed read; nothing has been propagated for that
        // row by then.
        if (y == failAtRow) return false;
        ZrImageBufferPtr b(new ZrImageBuffer(PParams.BytesPerRow));
        // The recorder names rows by position, so the origin matters here, while the pixel values
        // are left unfilled.
        b->origin = ZrPoint(0, y);
        PropagatePixels(b);
        return true;
    }
};

}  // namespace

TEST(ZrFileProducer, RunStateTransitionMatrix) {
    // allowed[from][to] for the states -1..7 (index + 1).
    const int states[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7};
    // Six moves are legal: 0 to 1, 1 to 2, 2 to 3, 3 to 4, 3 to 5, and 5 back to 3. State 4 has no
    // way out, and -1, 6 and 7 are neither a source nor a target.
    auto allowed = [](int from, int to) {
        return (to == 1 && from == 0) || (to == 2 && from == 1) || (to == 3 && (from == 2 || from == 5)) ||
               (to == 4 && from == 3) || (to == 5 && from == 3);
    };
    RowsProducer p;
    for (int from : states) {
        for (int to : states) {
            // Forced again for each pair, because an accepted move in the previous pass has
            // changed the state.
            p.forceState(from);
            EXPECT_EQ(p.isValidRunStateTransition(to), allowed(from, to)) << from << " -> " << to;
            if (allowed(from, to)) {
                p.setRunState(to, "RowsProducer");
                EXPECT_EQ(p.getRunState(), to);
            } else {
                // A try block is used because the message is checked too. The name passed differs
                // from this class's runName, which shows that the prefix comes from the argument.
                try {
                    p.setRunState(to, "ZrJPEGProducer");
                    ADD_FAILURE() << from << " -> " << to << " accepted";
                } catch (const ZrErr& e) {
                    EXPECT_STREQ(e.message.c_str(), "ZrJPEGProducer: bad run-state transition");
                }
                // A refused move must leave the state as it was.
                EXPECT_EQ(p.getRunState(), from);
            }
        }
    }
}

TEST(ZrFileProducer, RunsInOrderAndRefusesWrongCalls) {
    RowsProducer p(2);
    RecorderHandle r = makeRecorder();
    p.consumers.push_back(r.ptr);
    // The refusal has to come before anything reaches the consumer, hence the check for an empty
    // call list.
    EXPECT_THROW(p.produce(), ZrErr);  // before start
    EXPECT_TRUE(r.rec->calls.empty());
    p.startProducing();
    EXPECT_EQ(p.getRunState(), ZrFileProducer::RunStarted);
    EXPECT_THROW(p.startProducing(), ZrErr);
    p.produce();
    EXPECT_EQ(p.getRunState(), ZrFileProducer::RunComplete);
    EXPECT_EQ(r.rec->sequence(), "P S0 S1 C");
    // A finished run cannot be produced again, and the unchanged sequence shows that the consumer
    // got no second set of rows.
    EXPECT_THROW(p.produce(), ZrErr);
    EXPECT_EQ(r.rec->sequence(), "P S0 S1 C");
}

TEST(ZrFileProducer, AbortSemaphoreStopsTheRun) {
    struct Case {
        int32_t postAtRow;  // -2: posted before produce
        const char* sequence;
    };
    // The request takes effect between rows: posted while row 2 is being delivered, it lets S2
    // stand, and A follows in place of S3.
    const Case cases[] = {
        {-2, "P A"},
        {0, "P S0 A"},
        {2, "P S0 S1 S2 A"},
        {3, "P S0 S1 S2 S3 C"},  // posted at the last row: no row left to stop
    };
    for (const Case& c : cases) {
        RowsProducer p(4);
        RecorderHandle r = makeRecorder();
        // The recorder posts the semaphore itself when the chosen row arrives, so the abort falls
        // at a known point without a second thread. The value -2 matches no row, and that case
        // posts by hand below.
        r.rec->abortSemaphore = &p.getAbortSemaphore();
        r.rec->abortAtRow = c.postAtRow;
        p.consumers.push_back(r.ptr);
        p.startProducing();
        if (c.postAtRow == -2) p.getAbortSemaphore().post();
        p.produce();
        EXPECT_EQ(r.rec->sequence(), c.sequence) << c.postAtRow;
        // The last letter of the expected sequence, A or C, also decides the expected final state.
        const bool aborted = std::string(c.sequence).back() == 'A';
        EXPECT_EQ(p.getRunState(), aborted ? ZrFileProducer::RunAborted : ZrFileProducer::RunComplete);
        if (aborted) {
            EXPECT_EQ(r.rec->calls.back().producerID, p.getProducerID());
        }
    }
    RowsProducer idle;
    // With nothing posted, the check answers false and must not move an idle producer to another
    // state.
    EXPECT_FALSE(idle.checkAbortRequest());
    EXPECT_EQ(idle.getRunState(), ZrFileProducer::RunIdle);
}

TEST(ZrFileProducer, FailedReadSendsAbort) {
    RowsProducer p(4);
    // Rows 0 and 1 are delivered and row 2 fails. The consumer sees the same A as for a requested
    // abort; the producer's state, RunError instead of RunAborted, tells the two apart.
    p.failAtRow = 2;
    RecorderHandle r = makeRecorder();
    p.consumers.push_back(r.ptr);
    p.startProducing();
    p.produce();
    EXPECT_EQ(r.rec->sequence(), "P S0 S1 A");
    EXPECT_EQ(p.getRunState(), ZrFileProducer::RunError);
}

// The steps a format fills in run in one order, and an aborted or failed
// run skips the finish and ends in endRun(false).
TEST(ZrFileProducer, RunStepsInOrder) {
    // Each overridden step appends its name to one string, so the order can be compared as a
    // whole. Two steps also record runState, which pins the state they run in: 1 while preparing
    // and 3 when the rows begin.
    class StepsProducer : public RowsProducer {
    public:
        std::string steps;
        StepsProducer() : RowsProducer(2) {}

    protected:
        void checkStart() override { steps += "checkStart "; }
        void prepareRun() override { steps += "prepare(" + std::to_string(runState) + ") "; }
        void beginDecoding() override { steps += "decode "; }
        void checkProduce() override { steps += "checkProduce "; }
        void beginRows() override { steps += "rows(" + std::to_string(runState) + ") "; }
        bool produceRow(int32_t y) override {
            // Logged before delegating, so a row that fails still appears in the steps: with
            // failAtRow 1 the log has row1, but the consumer never gets S1.
            steps += "row" + std::to_string(y) + " ";
            return RowsProducer::produceRow(y);
        }
        void finishRows() override { steps += "finish "; }
        void endRun(bool complete) override { steps += complete ? "end(complete)" : "end(stopped)"; }
    };
    struct Case {
        int32_t failAtRow;
        int32_t postAtRow;  // the abort semaphore is posted when this row arrives
        const char* steps;
        const char* sequence;
    };
    const char* start = "checkStart prepare(1) decode checkProduce rows(3) ";
    // In the last case the semaphore is posted as row 0 arrives, so row 1 is never asked for. In
    // the second, row 1 is asked for and fails.
    const Case cases[] = {
        {-1, -1, "row0 row1 finish end(complete)", "P S0 S1 C"},
        {1, -1, "row0 row1 end(stopped)", "P S0 A"},
        {-1, 0, "row0 end(stopped)", "P S0 A"},
    };
    for (const Case& c : cases) {
        StepsProducer p;
        p.failAtRow = c.failAtRow;
        RecorderHandle r = makeRecorder();
        r.rec->abortSemaphore = &p.getAbortSemaphore();
        r.rec->abortAtRow = c.postAtRow;
        p.consumers.push_back(r.ptr);
        p.startProducing();
        p.produce();
        EXPECT_EQ(p.steps, std::string(start) + c.steps) << c.steps;
        EXPECT_EQ(r.rec->sequence(), c.sequence) << c.steps;
    }
}

// A description that comes before the output waits for it: each format
// consumer applies it when its file is opened (the file then decodes with
// the format's own tool), and refuses a bad one at that open.
TEST(ZrFileConsumer, DescriptionWaitsForTheOutput) {
    ZrImageParams grey;
    grey.Width = 8;
    grey.Height = 2;
    grey.BitsPerSample = 8;
    grey.SamplesPerPixel = 1;
    grey.MinIsBlack = 1;
    grey.Encoding = ZrImageParams::EncodingGrey;
    grey.Hints = ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows;
    grey.updateBytesPerRow();
    // Copied after the row size is worked out; the palette image also has one 8-bit sample per
    // pixel, so that size still holds.
    ZrImageParams palette = grey;
    ZrColorTablePtr table(new ZrColorTable());
    // All 256 values an 8-bit sample can take get an entry, as a grey ramp.
    for (uint16_t i = 0; i < 256; ++i) table->entries.push_back(ZrColorEntry{i, i, i, 0});
    palette.ColorTable = table;
    palette.ColorMapped = 1;
    palette.Encoding = ZrImageParams::EncodingPalette;

    struct Case {
        const char* name;
        // A function rather than an object, since each case needs two fresh consumers: one that
        // accepts its description and one that refuses.
        std::function<ZrFileConsumer*()> make;
        const ZrImageParams* params;
        const char* decode;  // prints "8 by 2" for the written file
    };
    const Case cases[] = {
        {"x.tif", [] { return new ZrTIFFConsumer(); }, &grey, "tifftopnm %s 2>/dev/null | pnmfile"},
        {"x.jpg", [] { return new ZrJPEGConsumer(); }, &grey, "djpeg -pnm %s | pnmfile"},
        {"x.gif", [] { return new ZrGIFConsumer(); }, &palette, "giftopnm %s | pnmfile"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        std::unique_ptr<ZrFileConsumer> consumer(c.make());
        // Given before openFile on purpose: there is no output yet, so the consumer has to keep
        // the description until the open.
        consumer->setImageParameters(*c.params);
        ASSERT_EQ(consumer->openFile(ZrString(path.c_str())), 0) << c.name;
        for (int32_t y = 0; y < c.params->Height; ++y) {
            ZrImageBufferPtr row(new ZrImageBuffer(c.params->BytesPerRow));
            // Row 0 is filled with 0 and row 1 with 40.
            std::memset(row->getData(), 40 * y, size_t(c.params->BytesPerRow));
            row->origin = ZrPoint(0, y);
            consumer->setPixels(row);
        }
        // The image must be completed before the external tool reads the file.
        consumer->imageComplete(0);
        char command[512];
        std::snprintf(command, sizeof command, c.decode, path.c_str());
        EXPECT_NE(toolOutput(command).find("8 by 2"), std::string::npos) << c.name;

        ZrImageParams empty = *c.params;
        empty.Width = 0;
        std::unique_ptr<ZrFileConsumer> refusing(c.make());
        refusing->setImageParameters(empty);  // nothing to check it against yet
        EXPECT_THROW(refusing->openFile(ZrString(dir.file(std::string("refused-") + c.name).c_str())),
                     ZrParamErr)
            << c.name;
    }
}

TEST(ZrFileProducer, InputPathParameters) {
    char dir[] = "/tmp/zrpath_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    // The directory is read back instead of reusing dir, because /tmp may be a symbolic link and
    // getcwd gives the resolved path.
    char cwdBuf[4096];
    ASSERT_NE(getcwd(cwdBuf, sizeof cwdBuf), nullptr);
    const std::string cwd = cwdBuf;

    struct Case {
        std::string path, inputPath, inputDir, inputFile;
    };
    // Backslashes become slashes, and a relative path gets the working directory in front. A drive
    // letter prevents that, even in "C:p.jpg". The result is split at its last slash: "/top.tif"
    // has an empty directory, "/img/" an empty file name, and "C:p.jpg", with no slash, is all
    // file name.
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
        // An earlier value must be replaced, even by an empty one as for "/img/".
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
    // Leaves the removed directory, so that later tests in this process start from one that
    // exists.
    ASSERT_EQ(chdir(saved), 0);
}
