// Task interface and task table. Every request names a task, by its long
// method name (properties requests) or its two-letter code (command
// requests); the table maps both to one stateless object per task class.
// A task turns a command's argument text into its parameter list
// (convertArgs), does its work and writes its reply onto the connection
// (run), and says whether it changes files and so needs the "expert" option
// (requiresExpert); for the command form it also says how many leading
// fields its argument text must carry (commandFields), so that the reader
// waits for arguments that arrive in a later segment.
#ifndef PIXELD_DAEMON_TASK_H
#define PIXELD_DAEMON_TASK_H

#include <map>

#include "daemon/pixeldOptions.h"
#include "zr_base/ZrNewPtr.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

class pixeldTask {
public:
    virtual ~pixeldTask() {}
    virtual ZrParameterList convertArgs(const char* args) = 0;
    virtual void run(ZrParameterList& request, ZrSocketStream* conn) = 0;
    virtual bool requiresExpert() = 0;
    // The leading fields of a command's argument text (the path or name
    // first, quoted or one word) that convertArgs reads and that the
    // request reader waits for. Fields after them (an image command's output
    // type and padding flag) are read when they came with the rest.
    virtual int commandFields() const = 0;
};

// "decimate", "reduce", "df": the image reply.
class decimateTask : public pixeldTask {
public:
    ZrParameterList convertArgs(const char* args) override;
    void run(ZrParameterList& request, ZrSocketStream* conn) override;
    bool requiresExpert() override { return false; }
    // The path and four numbers: rsize or width, dpi or height, brightness
    // and rotation (a request cut before its rotation would come back
    // unturned).
    int commandFields() const override { return 5; }
};

// "decimate_size", "ds": the size line of the reduction.
class decimateSizeTask : public decimateTask {
public:
    void run(ZrParameterList& request, ZrSocketStream* conn) override;
};

// "thumbnail", "tn".
class thumbnailTask : public decimateTask {
public:
    ZrParameterList convertArgs(const char* args) override;
};

// "count_pages", "cp".
class countPagesTask : public pixeldTask {
public:
    ZrParameterList convertArgs(const char* args) override;
    void run(ZrParameterList& request, ZrSocketStream* conn) override;
    bool requiresExpert() override { return false; }
    int commandFields() const override { return 1; }  // the quoted pattern
};

// Tasks whose argument is one file name.
class fileOpTask : public pixeldTask {
public:
    ZrParameterList convertArgs(const char* args) override;
    int commandFields() const override { return 1; }
};

// "get_mtime", "mt".
class getMtimeTask : public fileOpTask {
public:
    void run(ZrParameterList& request, ZrSocketStream* conn) override;
    bool requiresExpert() override { return false; }
};

// "delete_file", "rm".
class deleteFileTask : public fileOpTask {
public:
    void run(ZrParameterList& request, ZrSocketStream* conn) override;
    bool requiresExpert() override { return true; }
};

// "unique_file", "uf".
class uniqueFileTask : public pixeldTask {
public:
    ZrParameterList convertArgs(const char* args) override;
    void run(ZrParameterList& request, ZrSocketStream* conn) override;
    bool requiresExpert() override { return true; }
    int commandFields() const override { return 0; }
};

// Tasks offered only to properties requests.
class pixeldV2Task : public pixeldTask {
public:
    ZrParameterList convertArgs(const char* args) override;
    int commandFields() const override { return 0; }
};

// "put_file".
class putFileTask : public pixeldV2Task {
public:
    void run(ZrParameterList& request, ZrSocketStream* conn) override;
    bool requiresExpert() override { return true; }
};

typedef std::map<ZrString, ZrNewPtr<pixeldTask>, ZrStringLess> pixeldTaskTable;

// Process-wide task table, filled once by buildTaskTable before the server
// loop so that every child inherits it.
extern pixeldTaskTable taskTable;

void buildTaskTable();

// The task for a method name or command code, or null.
pixeldTask* findTask(const char* key);

// Copies the first quoted text of source (the opening quote is whichever of
// ' and " comes first, closed by the next one of the same kind) into target,
// at most size - 1 characters, NUL-terminated. Sets *end (when given) to the
// position after the closing quote. Returns target, or null when the source
// holds no quoted text.
char* extractQuoted(const char* source, char* target, size_t size, const char** end);

// Whether an argument text holds that many fields, read as convertArgs
// reads them: a quoted path counts as one field with the blank-delimited
// words after its closing quote, else every blank-delimited word counts. A
// quote that is not closed yet holds no field beyond it. A field counts
// from its first byte: a number cut inside is not told from a shorter one.
bool commandFieldsArrived(const char* args, int fields);

#endif
