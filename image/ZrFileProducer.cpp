/*
 * Runs a decode as a state machine and holds a consumer's image description until there is an
 * output to write it to. startProducing takes the producer from idle to started, and produce
 * carries it on to complete, aborted or error; both rely on runState, which the row loop's helpers
 * change to end a run early. The last function splits an input path into string parameters.
 */
#include "image/ZrFileProducer.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "image/ZrDecodeLimits.h"
#include "zr_base/ZrErr.h"

// ---- ZrFileProducer ----

ZrFileProducer::ZrFileProducer() : runState(RunIdle) {}

ZrFileProducer::~ZrFileProducer() {}

// Looks up the target state and tests the current one against it. Nothing leads out of RunComplete
// or RunError, so a producer that got there cannot be run again.
bool ZrFileProducer::isValidRunStateTransition(int32_t newState) const {
    switch (newState) {
        case RunStarting: return runState == RunIdle;
        case RunStarted: return runState == RunStarting;
        case RunProducing: return runState == RunStarted || runState == RunAborted;
        case RunComplete:
        case RunAborted: return runState == RunProducing;
        default:  // idle, error and unknown states are never entered this way
            return false;
    }
}

void ZrFileProducer::setRunState(int32_t newState, const ZrString& who) {
    if (!isValidRunStateTransition(newState)) {
        ZrString message(who);
        message += ZrString(": bad run-state transition");
        throw ZrErr(message);
    }
    runState = newState;
}

// Takes one post per call. The state is stored directly, without the transition check, so this
// belongs inside a run.
bool ZrFileProducer::checkAbortRequest() {
    if (abortSemaphore.tryWait() != 0) return false;
    PropagateAbort();
    runState = RunAborted;
    return true;
}

const char* ZrFileProducer::runName() const {
    return "ZrFileProducer";
}

void ZrFileProducer::startProducing() {
    // Comes before the state changes, so a throw here leaves the producer idle and it can still be
    // started.
    checkStart();
    setRunState(RunStarting, runName());
    prepareRun();
    // The decoder starts before the consumers hear of the image: a decoder
    // that cannot start (its buffers past the memory cap) leaves them
    // untouched, so an encoder behind them has written nothing.
    beginDecoding();
    PropagateParams(ZrImageParams::HintRowsInOrder | ZrImageParams::HintWholeRows);
    setRunState(RunStarted, runName());
}

void ZrFileProducer::produce() {
    checkProduce();
    setRunState(RunProducing, runName());
    beginRows();
    const int32_t rows = rowCount();
    for (int32_t row = 0; row < rows; ++row) {
        // Tested before each row but not after the last: an abort posted during the last row does
        // not stop the run.
        if (checkAbortRequest()) break;
        if (!produceRow(row)) {
            failProducing();
            break;
        }
    }
    // Only a loop that ran to its end, or had no rows, is still in RunProducing; both breaks leave
    // RunAborted or RunError, from which RunComplete is refused.
    if (!isValidRunStateTransition(RunComplete)) {
        endRun(false);
        return;
    }
    finishRows();
    PropagateComplete();
    runState = RunComplete;
    endRun(true);
}

int ZrFileProducer::refuseTooManyPixels(uint64_t width, uint64_t height) {
    // Three 64-bit numbers of up to 20 digits make at most 104 characters with the text around
    // them, so nothing is cut.
    char text[128];
    std::snprintf(text, sizeof text,
                  "image of %" PRIu64 "x%" PRIu64 " pixels is past the cap of %" PRIu64 " pixels", width,
                  height, ZrDecodeLimits::maxPixels());
    refusal = ZrString(text);
    return -1;
}

ZrSourceReport ZrFileProducer::sourceReport() const {
    ZrSourceReport report;
    report.earlyEnd = earlyEnd;
    return report;
}

bool ZrFileProducer::dataEndBefore(int32_t row, const char* what, const char* detail) {
    char text[160];
    std::snprintf(text, sizeof text, "%s end before row %d of %d", what, int(row), int(PParams.Height));
    earlyEnd = ZrString(text);
    // Appended outside the fixed buffer, so a long detail is kept whole. With "strips", row 12,
    // height 100 and detail "short read" the text is "strips end before row 12 of 100: short
    // read".
    if (detail) {
        earlyEnd += ZrString(": ");
        earlyEnd += ZrString(detail);
    }
    return false;
}

void ZrFileProducer::failProducing() {
    // Stored directly because the transition check never admits RunError, and before the abort is
    // sent, so the state holds even if a consumer throws.
    runState = RunError;
    // Without a connected stream there is nobody holding partial output.
    if (effectiveConsumer.get() != nullptr) PropagateAbort();
}

// ---- ZrFileConsumer ----

ZrFileConsumer::ZrFileConsumer() : paramsPending(false) {}

ZrFileConsumer::~ZrFileConsumer() {}

ZrConsumerInterfacePtr ZrFileConsumer::setImageParameters(const ZrImageParams& params) {
    // Stored first, since applyParameters reads the description from CParams; a later description
    // replaces one still waiting.
    CParams = params;
    if (!hasOutput()) {
        paramsPending = true;
        return ZrConsumerInterfacePtr();
    }
    applyParameters();
    paramsPending = false;
    return ZrConsumerInterfacePtr();
}

void ZrFileConsumer::applyPendingParameters() {
    if (!paramsPending) return;
    applyParameters();
    // Cleared only after applyParameters returns: if it throws, the description still counts as
    // pending.
    paramsPending = false;
}

// ---- input path parameters ----

void setInputPathParameters(ZrParameterList& parameters, const ZrString& path) {
    const char* given = path.c_str();
    // For an empty path given[0] is the terminator, so given[1] is not read.
    const bool driveLetter =
        ((given[0] >= 'A' && given[0] <= 'Z') || (given[0] >= 'a' && given[0] <= 'z')) && given[1] == ':';
    std::string full;
    if (given[0] == '/' || driveLetter) {
        full = given;
    } else {
        char cwd[4095];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            full = cwd;
            full += '/';
            full += given;
        } else {
            full = given;  // unreadable working directory: keep the path as given
        }
    }
    // Must come before the split, which looks only for "/". With working directory "/data",
    // "in\a.tif" becomes "/data/in/a.tif", split into "/data/in" and "a.tif".
    for (char& c : full)
        if (c == '\\') c = '/';

    const std::string::size_type slash = full.rfind('/');
    // A file directly under the root, such as "/a.tif", gets an empty directory, as does a path
    // without any "/".
    const std::string dir = slash == std::string::npos ? std::string() : full.substr(0, slash);
    const std::string file = slash == std::string::npos ? full : full.substr(slash + 1);

    parameters.setString(ZrString("inputPath"), ZrString(full.c_str()));
    parameters.setString(ZrString("inputFile"), ZrString(file.c_str()));
    parameters.setString(ZrString("inputDir"), ZrString(dir.c_str()));
}
