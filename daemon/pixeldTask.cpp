/*
 * Maps task names to task objects and turns a command's argument text into the named parameters
 * the processing functions take. Quoted text is looked for first through extractQuoted, and image
 * and file-name commands fall back to sscanf on bare words. Image commands gather their fields in
 * ImageArgs, from which imageRequest builds the list. The run methods then hand request and
 * connection to the functions doing the work. Until buildTaskTable has run, findTask returns null
 * for every key.
 */
#include "daemon/pixeldTask.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "daemon/pixeldFileTasks.h"
#include "daemon/pixeldImageTasks.h"
#include "daemon/pixeldLog.h"
#include "zr_base/ZrErr.h"

pixeldTaskTable taskTable;

namespace {

// Argument texts are at most 256 bytes, so are the words read from them.
const size_t argTextSize = 257;

// Each key gets a copy of the same pointer, so "df" and "decimate" reach one object. A key already
// in the table keeps its first task, as insert does not overwrite.
void addTask(pixeldTask* task, std::initializer_list<const char*> keys) {
    ZrNewPtr<pixeldTask> ptr(task);
    for (const char* key : keys) taskTable.insert(std::make_pair(ZrString(key), ptr));
}

// The fields after the path of "df"/"ds" and "tn" argument texts; those the
// text leaves out keep these values.
struct ImageArgs {
    char path[argTextSize] = "";
    int rsizeOrWidth = 0;  // rsize (df, ds), or outwidth (tn)
    int dpiOrHeight = 0;   // dpi (df, ds), or outheight (tn)
    double brightness = 0.0;
    // -1 marks a rotation that was not given, because 0 is a value the text may carry.
    int rotation = -1;
    char outputType[256] = "";
    int dopadding = -1;
};

// Reads the path (quoted, or the first word) and then the given number of
// fields after it, stopping at the first that does not fit.
void scanImageArgs(const char* args, ImageArgs& a, bool withPadding) {
    const char* rest = nullptr;
    // rest starts after the closing quote, so a quoted path may contain blanks without shifting
    // the fields behind it.
    if (extractQuoted(args, a.path, sizeof a.path, &rest) != nullptr) {
        // sscanf stops at the first mismatch and leaves later fields untouched: after the path, "
        // 4 100 x" sets 4 and 100, while brightness stays 0.0 and rotation -1. The width 255
        // leaves room for the terminator in outputType.
        if (withPadding)
            sscanf(rest, "%d%d%lf%d%255s%d", &a.rsizeOrWidth, &a.dpiOrHeight, &a.brightness, &a.rotation,
                   a.outputType, &a.dopadding);
        else
            sscanf(rest, "%d%d%lf%d%255s", &a.rsizeOrWidth, &a.dpiOrHeight, &a.brightness, &a.rotation,
                   a.outputType);
    } else if (withPadding) {
        sscanf(args, "%256s%d%d%lf%d%255s%d", a.path, &a.rsizeOrWidth, &a.dpiOrHeight, &a.brightness,
               &a.rotation, a.outputType, &a.dopadding);
    } else {
        sscanf(args, "%256s%d%d%lf%d%255s", a.path, &a.rsizeOrWidth, &a.dpiOrHeight, &a.brightness,
               &a.rotation, a.outputType);
    }
}

// The request of an image task: the path, the two numbers under the task's
// names for them, the brightness and the method, and the rotation and
// output type when the text gave them.
ZrParameterList imageRequest(const ImageArgs& a, const char* method, const char* rsizeOrWidthKey,
                             const char* dpiOrHeightKey) {
    ZrParameterList list;
    list.setString(ZrString("inputpath"), ZrString(a.path));
    list.setInt(ZrString(rsizeOrWidthKey), long(a.rsizeOrWidth));
    list.setInt(ZrString(dpiOrHeightKey), long(a.dpiOrHeight));
    list.setFloat(ZrString("brightness"), float(a.brightness));
    list.setString(ZrString("method"), ZrString(method));
    // The key is left out rather than sent as -1, so an explicit -1 in the text counts as not
    // given.
    if (a.rotation != -1) list.setInt(ZrString("rotation"), long(a.rotation));
    if (a.outputType[0] != '\0') list.setString(ZrString("outputtype"), ZrString(a.outputType));
    return list;
}

}  // namespace

char* extractQuoted(const char* source, char* target, size_t size, const char** end) {
    if (source == nullptr || target == nullptr || size == 0) return nullptr;
    const char* single = strchr(source, '\'');
    const char* dbl = strchr(source, '"');
    const char* open = single;
    // The earlier quote opens the text, so in "it's" 5 the double quote wins and the apostrophe is
    // ordinary content.
    if (open == nullptr || (dbl != nullptr && dbl < open)) open = dbl;
    if (open == nullptr) return nullptr;
    const char* close = strchr(open + 1, *open);
    if (close == nullptr) return nullptr;
    size_t n = size_t(close - open - 1);
    // Overlong text is cut to fit, yet *end is still taken from the real closing quote, so the
    // fields after it are read from the right place.
    if (n > size - 1) n = size - 1;
    memcpy(target, open + 1, n);
    target[n] = '\0';
    if (end != nullptr) *end = close + 1;
    return target;
}

namespace {

int blankDelimitedWords(const char* text) {
    int words = 0;
    bool inWord = false;
    for (const char* c = text; *c != '\0'; ++c) {
        // The cast matters because isspace is undefined for negative char values, which bytes
        // above 127 can be.
        const bool blank = isspace(static_cast<unsigned char>(*c)) != 0;
        if (!blank && !inWord) ++words;
        inWord = !blank;
    }
    return words;
}

}  // namespace

// With 'a b.tif' 4 100 0 90 the path counts as one and the rest as four, which meets the five
// fields of an image command. The copied path is scratch; only the position after it is used.
bool commandFieldsArrived(const char* args, int fields) {
    if (fields <= 0) return true;
    char path[argTextSize];
    const char* rest = nullptr;
    if (extractQuoted(args, path, sizeof path, &rest) != nullptr)
        return 1 + blankDelimitedWords(rest) >= fields;
    // An unclosed quote may be a path still arriving, so its words must not be counted as fields.
    if (strpbrk(args, "'\"") != nullptr) return false;
    return blankDelimitedWords(args) >= fields;
}

void buildTaskTable() {
    addTask(new decimateTask, {"decimate", "reduce", "df"});
    addTask(new decimateSizeTask, {"decimate_size", "ds"});
    addTask(new thumbnailTask, {"thumbnail", "tn"});
    addTask(new countPagesTask, {"count_pages", "cp"});
    addTask(new getMtimeTask, {"get_mtime", "mt"});
    addTask(new deleteFileTask, {"delete_file", "rm"});
    addTask(new uniqueFileTask, {"unique_file", "uf"});
    // No short code is registered, since the convertArgs of this task always throws.
    addTask(new putFileTask, {"put_file"});
}

// The table keeps ownership, so callers must not delete the result. Using find avoids adding an
// entry for an unknown key.
pixeldTask* findTask(const char* key) {
    pixeldTaskTable::iterator it = taskTable.find(ZrString(key));
    return it == taskTable.end() ? nullptr : it->second.get();
}

ZrParameterList decimateTask::convertArgs(const char* args) {
    ImageArgs a;
    // Must be set before the scan, which overwrites it only when the text supplies a dpi.
    a.dpiOrHeight = 80;  // dpi when the text ends before it
    scanImageArgs(args, a, true);
    ZrParameterList list = imageRequest(a, "decimate", "rsize", "dpi");
    // Any given value other than 0 and -1 turns padding on.
    if (a.dopadding != -1) list.setBool(ZrString("dopadding"), a.dopadding != 0);
    return list;
}

// Unlike decimation, a missing height stays 0. The run method is inherited, so only the parameter
// list distinguishes a thumbnail.
ZrParameterList thumbnailTask::convertArgs(const char* args) {
    ImageArgs a;
    scanImageArgs(args, a, false);
    return imageRequest(a, "thumbnail", "outwidth", "outheight");
}

ZrParameterList countPagesTask::convertArgs(const char* args) {
    char pattern[argTextSize];
    ZrParameterList list;
    // A bare word is not accepted here: without a closed quoted pattern the list comes back empty.
    if (extractQuoted(args, pattern, sizeof pattern, nullptr) == nullptr) {
        logMessage("countPages: no args specified", nullptr, -1, 1, 1);
        return list;
    }
    list.setString(ZrString("inputpath"), ZrString(pattern));
    return list;
}

ZrParameterList fileOpTask::convertArgs(const char* args) {
    char name[argTextSize];
    ZrParameterList list;
    // sscanf runs only when no quoted name was found; blank text makes it return EOF, which also
    // ends in the empty list.
    if (extractQuoted(args, name, sizeof name, nullptr) == nullptr && sscanf(args, "%256s", name) != 1) {
        logMessage("fileOpTask: unable to get filename", nullptr, -1, 1, 1);
        return list;
    }
    list.setString(ZrString("inputpath"), ZrString(name));
    return list;
}

ZrParameterList uniqueFileTask::convertArgs(const char*) {
    return ZrParameterList();
}

ZrParameterList pixeldV2Task::convertArgs(const char*) {
    throw ZrParamErr(ZrString("convertArgs: this operation is not available under v1 protocol"));
}

void decimateTask::run(ZrParameterList& request, ZrSocketStream* conn) {
    doProcessing(request, conn);
}

// Lists from the inherited convertArgs already say "decimate", so the rewrite affects only
// requests that arrive with the long name.
void decimateSizeTask::run(ZrParameterList& request, ZrSocketStream* conn) {
    // The engine knows no method "decimate_size": size it as the decimation
    // it asks about, as the command "ds" does.
    ZrParameter* method = request.find(ZrString("method"));
    if (method != nullptr && method->GetValueAsString() == "decimate_size")
        request.setString(ZrString("method"), ZrString("decimate"));
    decimateSize(request, conn);
}

void countPagesTask::run(ZrParameterList& request, ZrSocketStream* conn) {
    countPages(request, conn);
}

void getMtimeTask::run(ZrParameterList& request, ZrSocketStream* conn) {
    getMtime(request, conn);
}

void deleteFileTask::run(ZrParameterList& request, ZrSocketStream* conn) {
    deleteFile(request, conn);
}

void uniqueFileTask::run(ZrParameterList& request, ZrSocketStream* conn) {
    uniqueFile(request, conn);
}

// The request cannot come from command text, as the inherited convertArgs throws before a list
// exists.
void putFileTask::run(ZrParameterList& request, ZrSocketStream* conn) {
    putFile(request, conn);
}
