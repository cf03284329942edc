#include "daemon/pixeldRequest.h"

#include <unistd.h>

#include <cstring>

#include "daemon/pixeldLog.h"
#include "daemon/pixeldOptions.h"
#include "daemon/pixeldTask.h"

namespace {

void logTooLong() {
    logRequest("request too long, dropped");
}

void logDropped(const pixeldRequestInput& in) {
    if (in.timedOut())
        logRequest("request not received in time, dropped");
    else if (in.tooLong())
        logTooLong();
    else
        logRequest("request read error, dropped");
}

// The tasks that change files run only with the expert option; others are
// dropped without a word.
bool expertGatePasses(pixeldTask* task) {
    return expertFlag || !task->requiresExpert();
}

// The request is in: the task's transfers run under the rate rule.
void runTask(pixeldTask* task, ZrParameterList& request, ZrSocketStream* conn) {
    beginTransferPhase(*conn);
    task->run(request, conn);
}

// The header: three bytes, or two when a command code comes alone and
// nothing follows for a moment, as from a client that sends a bare code and
// waits for the reply. A properties header always waits for its three.
void readHeader(pixeldRequestInput& in, char* header) {
    const int got = in.readFull(header, 2);
    // The code "df" with nothing after it returns here with header[2] still 0, as process set it.
    // Once more input arrives, the call below asks for the missing 3 - 2 = 1 byte.
    if (got == 2 && header[0] != '#' &&
        !in.waitForInput(static_cast<unsigned long>(bareCommandQuietMilliseconds) * 1000UL))
        return;
    in.readFull(header + got, 3 - got);
}

// After a full argument buffer: whether the text goes on, a byte other than
// its closing NUL coming next. That byte is awaited as after a bare code
// (quiet for a moment or the client's half-close: the text ends there), so
// a rest sent in a later segment is seen too. Cut there, the text kept
// would ask for something else than the client did (a path without its
// rotation and output type), so such a request is dropped, not served.
bool textRunsOn(pixeldRequestInput& in, unsigned long quietMicroseconds) {
    char c;
    return in.waitForInput(quietMicroseconds) && in.getChar(c) == 1 && c != '\0';
}

// Reads into args what has arrived of the argument text: up to a NUL, the
// end of input or maxCommandArgs bytes. While it holds fewer fields than
// the task reads, more is awaited as after a bare code: quiet for a moment
// or the client's half-close ends the wait, the request bound ends the
// request. A text that came whole is not waited on. False when the text is
// longer than the buffer.
bool readCommandArgs(pixeldRequestInput& in, const pixeldTask* task, char* args) {
    const unsigned long quietMicroseconds = static_cast<unsigned long>(bareCommandQuietMilliseconds) * 1000UL;
    int n = 0;
    for (;;) {
        while (n < maxCommandArgs && in.inputReady()) {
            char c;
            if (in.getChar(c) != 1 || c == '\0') return true;
            args[n++] = c;
        }
        if (n == maxCommandArgs) return !textRunsOn(in, quietMicroseconds);
        if (task == nullptr || commandFieldsArrived(args, task->commandFields()) ||
            !in.waitForInput(quietMicroseconds))
            return true;
    }
}

}  // namespace

void convertShortKeys(ZrParameterList& list) {
    if (list.find(ZrString("method")) != nullptr) return;
    const ZrParameter* fp = list.find(ZrString("fp"));
    const ZrParameter* w = list.find(ZrString("w"));
    const ZrParameter* h = list.find(ZrString("h"));
    const ZrParameter* dr = list.find(ZrString("dr"));
    const ZrParameter* x1 = list.find(ZrString("x1"));
    const ZrParameter* x2 = list.find(ZrString("x2"));
    const ZrParameter* y1 = list.find(ZrString("y1"));
    const ZrParameter* y2 = list.find(ZrString("y2"));
    const ZrParameter* dpi = list.find(ZrString("dpi"));
    const ZrParameter* br = list.find(ZrString("br"));
    const ZrParameter* rt = list.find(ZrString("rt"));
    const ZrParameter* pd = list.find(ZrString("pd"));
    const ZrParameter* rs = list.find(ZrString("rs"));
    const ZrParameter* in = list.find(ZrString("in"));

    struct IntKey {
        const ZrParameter* from;
        const char* to;
    };
    const IntKey intKeys[] = {
        {w, "outwidth"}, {h, "outheight"}, {dr, "xratio"},  {dr, "yratio"},
        {x1, "bbox_x1"}, {x2, "bbox_x2"},  {y1, "bbox_y1"}, {y2, "bbox_y2"},
    };
    if (fp != nullptr) list.setString(ZrString("inputpath"), fp->GetValueAsString());
    // A missing short key adds no long key, so a later lookup can tell it from a given 0. dr=4
    // fills both ratios: xratio 4 and yratio 4.
    for (const IntKey& k : intKeys)
        if (k.from != nullptr) list.setInt(ZrString(k.to), k.from->GetValueAsInt());
    // dpi has the same name in both forms, so a given value stays as it is. The brightness,
    // rotation, dopadding and rsize below are written even without their short key: no br gives
    // brightness 0.
    if (dpi == nullptr) list.setInt(ZrString("dpi"), 80L);
    list.setFloat(ZrString("brightness"), br ? br->GetValueAsFloat() : 0.0f);
    list.setInt(ZrString("rotation"), rt ? rt->GetValueAsInt() : 0L);
    list.setBool(ZrString("dopadding"), pd ? pd->GetValueAsBool() : false);
    list.setInt(ZrString("rsize"), rs ? rs->GetValueAsInt() : 0L);
    if (in != nullptr) list.setInt(ZrString("imagenum"), in->GetValueAsInt());
    // Presence decides, not the value: w=0 still makes a thumbnail, and w or h wins over dr when
    // both are given. A list with only fp becomes a decimate.
    const char* method = (w || h) ? "thumbnail" : dr ? "reduce" : "decimate";
    list.setString(ZrString("method"), ZrString(method));
}

void process(ZrSocketStream* conn) {
    logTimestamp("process");
    pixeldRequestInput in(*conn);
    char header[3] = {0, 0, 0};
    readHeader(in, header);
    if (in.failed()) {
        logDropped(in);
        return;
    }
    if (header[0] == '#') {
        processProps(in, conn);
    } else {
        // The third byte gives way to the terminator: "df " becomes the C string "df".
        header[2] = '\0';
        processCmd(in, conn, header);
    }
}

void processCmd(pixeldRequestInput& in, ZrSocketStream* conn, const char* code) {
    logTimestamp("processCmd");
    char args[maxCommandArgs + 1];
    memset(args, 0, sizeof args);
    pixeldTask* task = findTask(code);
    const bool whole = readCommandArgs(in, task, args);
    if (in.timedOut() || in.tooLong()) {
        logDropped(in);
        return;
    }
    logRequest("cmd \"%s\" args \"%s\"", code, args);
    if (!whole) {
        logTooLong();
        return;
    }
    if (task == nullptr) {
        logRequest("unknown cmd");
        return;
    }
    if (!expertGatePasses(task)) return;
    ZrParameterList request = task->convertArgs(args);
    runTask(task, request, conn);
}

void processProps(pixeldRequestInput& in, ZrSocketStream* conn) {
    ZrParameterList request;
    request.load(in);
    if (in.failed()) {
        logDropped(in);
        return;
    }
    convertShortKeys(request);
    logTimestamp("processProps");
    ZrParameter* method = request.find(ZrString("method"));
    if (method == nullptr) {
        logRequest("processPropsFile: no method specified");
        return;
    }
    const ZrString methodText = method->GetValueAsString();
    pixeldTask* task = findTask(methodText.c_str());
    if (task == nullptr) {
        logRequest("processPropsFile: unknown method '%s'", methodText.c_str());
        return;
    }
    if (expertGatePasses(task)) runTask(task, request, conn);
}
