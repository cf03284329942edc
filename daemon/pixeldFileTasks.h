// The file tasks: counting the page files of a document (countPages),
// reporting a file's modification time (getMtime), deleting a file
// (deleteFile), creating a file under a new unique name (uniqueFile) and
// receiving a file from the client (putFile). Each runs once in the child
// that serves a connection; every path goes through the volume path check.
// Replies are short and unframed: the end of the connection ends them.
#ifndef PIXELD_DAEMON_FILETASKS_H
#define PIXELD_DAEMON_FILETASKS_H

#include <string>
#include <vector>

#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"

void countPages(ZrParameterList& request, ZrSocketStream* conn);
void getMtime(ZrParameterList& request, ZrSocketStream* conn);
void deleteFile(ZrParameterList& request, ZrSocketStream* conn);
void uniqueFile(ZrParameterList& request, ZrSocketStream* conn);
void putFile(ZrParameterList& request, ZrSocketStream* conn);

// Every entry name of the directory open on directoryFd, "." and ".."
// included, in the order the system returns them; empty when it cannot be
// read.
std::vector<std::string> listDirectory(int directoryFd);

// '?' any one character, '#' one decimal digit, '*' any run of characters.
// A pattern character that equals the name character matches it first,
// '*' and '#' included. A few word operations per pattern character for a
// name of a directory entry's length, whatever the stars.
bool matchWildcard(const char* name, const char* pattern);

#endif
