// Request reading in the child that serves one connection. The first three
// bytes tell the two forms apart: '#' starts a properties request (v2), read
// as properties text up to a byte 4 or the end of input; anything else is a
// two-letter command code (v1) followed by one ignored byte and at most 256
// argument bytes, or the code alone when nothing follows it for a moment; a
// longer argument text is dropped whole, never served cut.
// Arguments that arrive in later segments are waited for, under the same
// moment of quiet, until they hold the fields the code's task reads.
// The method or code is looked up in the task table, the expert gate
// applied, and the task run under the connection's rate rule; a request
// that cannot be served gets no reply, only a log line.
#ifndef PIXELD_DAEMON_REQUEST_H
#define PIXELD_DAEMON_REQUEST_H

#include "daemon/pixeldConnection.h"
#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"

// Longest v1 argument text; longer paths go in a properties request.
const int maxCommandArgs = 256;

// Serves one request.
void process(ZrSocketStream* conn);

// The v1 form, after the three header bytes; code is the two-letter code.
void processCmd(pixeldRequestInput& in, ZrSocketStream* conn, const char* code);

// The v2 form, after the three header bytes.
void processProps(pixeldRequestInput& in, ZrSocketStream* conn);

// Derives the long keys and the method of a properties request that names no
// method from its short keys (fp, w, h, dr, x1, x2, y1, y2, dpi, br, rt, pd,
// rs, in). Does nothing when the list holds "method".
void convertShortKeys(ZrParameterList& list);

#endif
