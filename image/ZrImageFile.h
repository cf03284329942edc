// Reading and writing in-memory images. ZrImageRAM fills itself from a file
// by running the push pipeline inside its own operations (the format's file
// producer into a bitmap consumer on the new image) and writes itself the
// other way (a bitmap producer on the image into the format's file
// consumer); raw Group 4 data go through the G4 functions (ZrG4.h). The
// operations themselves are members of ZrImageRAM (ZrImageRAM.h); this
// header holds what they share.
//
// A stream the caller lends (an open stream, or a FILE) stays the caller's:
// the producers and consumers close their stream when they finish, so they
// are handed a borrowed view whose close only flushes, and the caller's
// stream or FILE is closed once, by its owner.
#ifndef PIXELD_IMAGE_ZRIMAGEFILE_H
#define PIXELD_IMAGE_ZRIMAGEFILE_H

#include <vector>

#include "zr_base/ZrParameter.h"
#include "zr_base/ZrStream.h"
#include "zr_base/ZrString.h"

// Input view of a caller's stream: every operation is the stream's, except
// that close() leaves it open.
class ZrBorrowedIStream : public ZrIStream {
public:
    explicit ZrBorrowedIStream(ZrIStream& in) : stream(in) {}
    ~ZrBorrowedIStream() override {}

    int close() override { return 0; }
    int flush() override { return stream.flush(); }
    int getChar(char& c) override { return stream.getChar(c); }
    int read(std::vector<char>& buffer) override { return stream.read(buffer); }
    int read(std::vector<char>& buffer, int offset, int count) override {
        return stream.read(buffer, offset, count);
    }
    int read(char* buffer, int count) override { return stream.read(buffer, count); }
    long seek(long offset, int whence) override { return stream.seek(offset, whence); }
    bool isOpen() override { return stream.isOpen(); }
    bool waitForInput(unsigned long microseconds) override { return stream.waitForInput(microseconds); }
    bool inputReady() override { return stream.inputReady(); }

private:
    ZrIStream& stream;
};

// Output view of a caller's stream: close() only flushes.
class ZrBorrowedOStream : public ZrOStream {
public:
    explicit ZrBorrowedOStream(ZrOStream& out) : stream(out) {}
    ~ZrBorrowedOStream() override {}

    int close() override { return stream.flush(); }
    int flush() override { return stream.flush(); }
    int putChar(char c) override { return stream.putChar(c); }
    int write(const std::vector<char>& buffer) override { return stream.write(buffer); }
    int write(const std::vector<char>& buffer, int offset, int count) override {
        return stream.write(buffer, offset, count);
    }
    int write(const char* buffer, int count) override { return stream.write(buffer, count); }
    int putChar(unsigned char c) override { return stream.putChar(c); }
    long seek(long offset, int whence) override { return stream.seek(offset, whence); }
    bool isOpen() override { return stream.isOpen(); }

private:
    ZrOStream& stream;
};

// The file format named by the parameter "Method": 1 "GIF", 2 "JPEG", any
// other value or none "TIFF".
ZrString writeFormatOf(const ZrParameterList& params);

#endif
