// ZrLine and ZrRect: the two-corner geometry of the link-map drawing. A
// link map is a list of rectangles over a page, each given by its top-left
// and bottom-right corner (both corners inside it). The image register reads
// a rectangle's edges to hand out a region of an in-memory image; the
// link-map holder and filter of the reduction engine build on ZrRect.
//
// A ZrLine answers its length and end points; a ZrRect answers a length of
// 0.0 and end points (0, 0), and adds the edge accessors.
#ifndef PIXELD_IMAGE_ZRRECT_H
#define PIXELD_IMAGE_ZRRECT_H

#include <cmath>
#include <cstdint>

#include "zr_base/ZrByteBuffer.h"

class ZrLine {
public:
    ZrLine(int x1 = 0, int y1 = 0, int x2 = 0, int y2 = 0) : p1(x1, y1), p2(x2, y2) {}
    ZrLine(const ZrLine&) = default;
    ZrLine& operator=(const ZrLine&) = default;
    virtual ~ZrLine() {}

    virtual void getPoints(int& x1, int& y1, int& x2, int& y2) const {
        x1 = p1.x;
        y1 = p1.y;
        x2 = p2.x;
        y2 = p2.y;
    }
    virtual void setPoints(const int& x1, const int& y1, const int& x2, const int& y2) {
        p1.x = x1;
        p1.y = y1;
        p2.x = x2;
        p2.y = y2;
    }
    virtual void set(const ZrLine& other) { setPoints(other.p1.x, other.p1.y, other.p2.x, other.p2.y); }
    // Integer division truncating toward zero; the sum is taken in 64 bits.
    virtual void getCenter(int& x, int& y) const {
        x = static_cast<int>((int64_t(p1.x) + p2.x) / 2);
        y = static_cast<int>((int64_t(p1.y) + p2.y) / 2);
    }
    virtual ZrPoint getCenter() const {
        int x, y;
        getCenter(x, y);
        return ZrPoint(x, y);
    }
    virtual float length() const {
        const double dx = double(p2.x) - p1.x;
        const double dy = double(p2.y) - p1.y;
        return static_cast<float>(std::sqrt(dx * dx + dy * dy));
    }
    virtual ZrPoint getStart() const { return p1; }
    virtual ZrPoint getEnd() const { return p2; }
    virtual void translate(const int& dx, const int& dy) {
        p1.x += dx;
        p2.x += dx;
        p1.y += dy;
        p2.y += dy;
    }
    // p1 moves to (x, y); p2 keeps its offset from p1.
    virtual void moveTo(const int& x, const int& y) {
        p2.x = p2.x - p1.x + x;
        p2.y = p2.y - p1.y + y;
        p1.x = x;
        p1.y = y;
    }

    ZrPoint p1;
    ZrPoint p2;
};

class ZrRect : public ZrLine {
public:
    ZrRect(int x1 = 0, int y1 = 0, int x2 = 0, int y2 = 0) : ZrLine(x1, y1, x2, y2) {}
    ZrRect(const ZrRect&) = default;
    ZrRect& operator=(const ZrRect&) = default;
    ~ZrRect() override {}

    float length() const override { return 0.0f; }
    ZrPoint getStart() const override { return ZrPoint(0, 0); }
    ZrPoint getEnd() const override { return ZrPoint(0, 0); }

    virtual int32_t getX1() const { return p1.x; }
    virtual int32_t getY1() const { return p1.y; }
    virtual int32_t getX2() const { return p2.x; }
    virtual int32_t getY2() const { return p2.y; }
    virtual void setX1(int v) { p1.x = v; }
    virtual void setY1(int v) { p1.y = v; }
    virtual void setX2(int v) { p2.x = v; }
    virtual void setY2(int v) { p2.y = v; }
    // Differences wrap to 32 bits rather than overflow.
    virtual int32_t getHeight() const { return static_cast<int32_t>(int64_t(p2.y) - p1.y); }
    virtual int32_t getWidth() const { return static_cast<int32_t>(int64_t(p2.x) - p1.x); }
    virtual void setSize(const int& w, const int& h) {
        p2.x = p1.x + w;
        p2.y = p1.y + h;
    }
};

#endif
