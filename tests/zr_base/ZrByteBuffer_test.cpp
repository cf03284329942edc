/*
 * Exercises the byte buffer's damage detection and the row pool that hands such buffers out again.
 * A buffer has guard bytes on both sides of its data and an optional seal, a byte sum taken at
 * some moment; its destructor throws when either no longer matches. Many cases therefore damage a
 * buffer on purpose and must then catch the destructor's exception, repair the bytes, or let the
 * pool find the damage. The pool tests rely on reference counts: a row can be reused only once the
 * pool holds the last share.
 */
#include "zr_base/ZrByteBuffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/CpuLevels.h"

namespace {

// Destroys the buffer and answers the message it threw, or "" when sound.
std::string destroyMessage(ZrByteBuffer* b) {
    // The destructor itself throws on damage, so the delete has to stand inside the try. The text
    // is copied into the returned string before the exception object goes.
    try {
        delete b;
    } catch (const ZrErr& e) {
        return e.message.c_str();
    }
    return "";
}

// checkBytes adds up bits: 1 for a sealed byte that changed, 2 for the guard before the data, 4
// for the guard behind it. The destructor's message shows the same bits one by one, so damage of
// all three kinds must give 1 + 2 + 4 = 7.
TEST(ZrByteBuffer, DamageDetection) {
    const struct Case {
        const char* name;
        void (*act)(ZrByteBuffer&);
        int32_t bits;
        const char* message;
    } cases[] = {
        {"untouched", [](ZrByteBuffer&) {}, 0, ""},
        {"unsealed change is fine", [](ZrByteBuffer& b) { b.getData()[1] = 7; }, 0, ""},
        {"sealed byte changed",
         [](ZrByteBuffer& b) {
             b.setChecksum();
             b.getData()[2] = 1;
         },
         1, "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=1 M1=0 M2=0"},
        {"write past the end", [](ZrByteBuffer& b) { b.getData()[b.getSize()] ^= 0x5A; }, 4,
         "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=0 M1=0 M2=4"},
        {"write before the start", [](ZrByteBuffer& b) { b.getData()[-1] ^= 0x01; }, 2,
         "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=0 M1=2 M2=0"},
        {"all three",
         [](ZrByteBuffer& b) {
             b.setChecksum();
             b.getData()[0] = 3;
             // Together with the next line this touches the fourth byte out on either side, so a
             // guard narrower than four bytes would miss it.
             b.getData()[-4] ^= 0xFF;
             b.getData()[b.getSize() + 3] ^= 0xFF;
         },
         7, "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=1 M1=2 M2=4"},
        {"resize forgets the seal",
         [](ZrByteBuffer& b) {
             b.setChecksum();
             b.resize(6);
             b.getData()[0] = 1;
         },
         0, ""},
        {"setBytes forgets the seal",
         [](ZrByteBuffer& b) {
             b.setChecksum();
             b.setBytes("abc", 3);
             b.getData()[0] = 1;
         },
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On the heap, so that destroyMessage can end its life and catch what the destructor
        // throws.
        ZrByteBuffer* b = new ZrByteBuffer(5);
        c.act(*b);
        EXPECT_EQ(b->checkBytes(), c.bits);
        if (c.bits) {
            try {
                b->checkRejectBytes();
                ADD_FAILURE() << "accepted";
            } catch (const ZrErr& e) {
                EXPECT_STREQ(e.message.c_str(), "ZrByteBuffer::checkRejectBytes(): checkBytes() failed");
            }
        }
        EXPECT_EQ(destroyMessage(b), c.message);
    }
}

// The source is sealed but its copy must not be. If the seal came along, the setByte on the copy
// would count as damage and destroyMessage would answer a message.
TEST(ZrByteBuffer, CopyCarriesBytesButNoSeal) {
    ZrImageBuffer src(4);
    src.setByte(0, 200);
    src.origin = ZrPoint(3, 9);
    src.producerID = 12;
    src.setChecksum();
    ZrImageBuffer* copy = new ZrImageBuffer(src);
    EXPECT_EQ(copy->getByte(0), 200);
    EXPECT_EQ(copy->origin.x, 3);
    EXPECT_EQ(copy->origin.y, 9);
    EXPECT_EQ(copy->getProducerID(), 12);
    EXPECT_FALSE(copy->isChecksumSet());
    copy->setByte(0, 1);
    EXPECT_EQ(destroyMessage(copy), "");
}

TEST(ZrByteBuffer, SizesAndAccessors) {
    ZrByteBuffer empty(0);
    EXPECT_EQ(empty.getData(), nullptr);
    // -1 cannot be mistaken for a stored byte, which reads as 0 to 255.
    EXPECT_EQ(empty.getByte(0), -1);
    EXPECT_EQ(empty.checksum(), 0);
    EXPECT_EQ(empty.checkBytes(), 0);

    ZrByteBuffer b(4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.getByte(i), 0);  // zero-filled
    const uint8_t bytes[] = {1, 2, 3, 250};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.setByte(i, bytes[i]), 0);
    // 1 + 2 + 3 + 250 = 256, one more than a byte can hold, so a sum cut to 8 bits would show up
    // as 0.
    EXPECT_EQ(b.checksum(), 256);
    EXPECT_EQ(b.setByte(-1, 9), -1);
    EXPECT_EQ(b.setByte(4, 9), -1);
    EXPECT_EQ(b.getByte(4), -1);
    EXPECT_EQ(b.checkBytes(), 0);

    ZrImageBuffer seg(8);
    EXPECT_EQ(seg.getProducerID(), -1);
    EXPECT_EQ(seg.origin.x, 0);
    EXPECT_EQ(seg.origin.y, 0);
}

// Negative sizes and sizes close to INT32_MAX are refused alike. The resize and setBytes calls
// must refuse before they touch the old block, since the same buffer is then expected to hold its
// 3 bytes unchanged.
TEST(ZrByteBuffer, BadSizesThrowRangeError) {
    const int32_t sizes[] = {-1, INT32_MIN, INT32_MAX, INT32_MAX - 7};
    for (int32_t n : sizes) {
        SCOPED_TRACE(n);
        EXPECT_THROW(ZrByteBuffer b(n), ZrParamRangeErr);
        ZrByteBuffer b(3);
        b.setByte(1, 42);
        EXPECT_THROW(b.resize(n), ZrParamRangeErr);
        // The literal is only two bytes long, so the size has to be refused before anything is
        // copied from it.
        EXPECT_THROW(b.setBytes("x", n), ZrParamRangeErr);
        EXPECT_EQ(b.getSize(), 3);  // left as it was
        EXPECT_EQ(b.getByte(1), 42);
        EXPECT_EQ(b.checkBytes(), 0);
    }
}

TEST(ZrByteBuffer, SetBytesFromItsOwnBytes) {
    ZrByteBuffer b("abcdef", 6);
    // The source lies inside the block being replaced, so its bytes must be taken over before that
    // block is freed or overwritten. Offset 2 of "abcdef" gives c, d, e.
    b.setBytes(b.getData() + 2, 3);
    ASSERT_EQ(b.getSize(), 3);
    EXPECT_EQ(b.getByte(0), 'c');
    EXPECT_EQ(b.getByte(1), 'd');
    EXPECT_EQ(b.getByte(2), 'e');
    EXPECT_EQ(b.checkBytes(), 0);
}

TEST(ZrByteBuffer, RefViewIsBoundsChecked) {
    ZrByteBuffer b("xyz", 3);
    const ZrByteBuffer& cb = b;
    ZrByteBufferRef ref(cb);
    EXPECT_EQ(ref[2], 'z');
    try {
        // Index 3 equals the size and is the first one out of range.
        ref[3];
        ADD_FAILURE() << "index 3 accepted";
    } catch (const ZrParamRangeErr& e) {
        EXPECT_STREQ(e.message.c_str(), "ZrByteBufferRef::operator[]: index out of range error");
    }
    EXPECT_THROW(ref[-1], ZrParamRangeErr);
    ZrByteBufferWriteRef w(b);
    w[0] = 'X';
    EXPECT_EQ(b.getByte(0), 'X');
}

// The buffer is damaged and then destroyed while another exception is unwinding. An exception
// leaving its destructor at that moment would end the process through std::terminate, so the
// destructor has to keep quiet and let the original error reach the handler.
TEST(ZrByteBuffer, NoThrowWhileUnwinding) {
    fflush(stderr);
    // Descriptor 2 leads to a temporary file until it is restored below, which keeps whatever is
    // written there out of the test output. The flushes on either side stop buffered text from
    // landing in the wrong place.
    const int saved = dup(2);
    FILE* sink = tmpfile();
    dup2(fileno(sink), 2);
    bool caughtOriginal = false;
    try {
        ZrByteBuffer b(2);
        b.setChecksum();
        b.getData()[0] = 5;
        throw ZrParamErr("original");
    } catch (const ZrParamErr& e) {
        caughtOriginal = std::string(e.message.c_str()) == "original";
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(sink);
    EXPECT_TRUE(caughtOriginal);
}

TEST(ZrByteBuffer, ResetOfLastPointerPassesTheDamageOn) {
    ZrImageBufferPtr seg(new ZrImageBuffer(4));
    seg->setChecksum();
    seg->getData()[3] = 1;
    ZrImageSegmentPtr held = seg;
    seg.reset();  // another holder remains: nothing happens
    try {
        // Dropping the last share destroys the buffer, so the destructor's exception comes out of
        // reset.
        held.reset();
        ADD_FAILURE() << "damage not reported";
    } catch (const ZrErr& e) {
        EXPECT_STREQ(e.message.c_str(), "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=1 M1=0 M2=0");
    }
    // The pointer must be empty even though reset threw; otherwise its own destructor would
    // release the same buffer a second time.
    EXPECT_TRUE(held == 0);
}

TEST(ZrByteBuffer, ChecksumIsTheByteSumAtEverySize) {
    // The word-at-a-time sum must agree with a plain byte loop across the
    // lane fold (every 1024 bytes) and for every tail length.
    const int32_t sizes[] = {1, 7, 8, 9, 15, 1023, 1024, 1025, 2048 + 3, 70001};
    for (int32_t n : sizes) {
        ZrByteBuffer b(n);
        uint32_t expected = 0;
        for (int32_t i = 0; i < n; ++i) {
            b.getData()[i] = static_cast<uint8_t>(i % 7 == 0 ? 0xFF : i * 31);
            expected += b.getData()[i];
        }
        EXPECT_EQ(b.checksum(), static_cast<int32_t>(expected)) << "size " << n;
    }
}

TEST(ZrByteBuffer, ChecksumIsTheSameAtEveryProcessorLevel) {
    // Sizes around the vector blocks (128 and 64 bytes) and the lane fold;
    // bytes at 255 where a narrow lane would overflow.
    std::mt19937 rng(23);
    for (int32_t n : {1, 63, 127, 128, 129, 191, 1000, 4096 + 37, 70001}) {
        for (bool full : {false, true}) {
            ZrByteBuffer b(n);
            for (int32_t i = 0; i < n; ++i) b.getData()[i] = full ? 0xFF : static_cast<uint8_t>(rng());
            SCOPED_TRACE(testing::Message() << "size " << n << (full ? " of 255s" : " random"));
            // The callback answers bytes, so the sum is split into four, low byte first. The top
            // one matters too: 70001 bytes of 255 add up to 17850255, which needs more than 24
            // bits.
            expectEveryCpuLevelGivesThePortableBytes([&b] {
                const uint32_t sum = static_cast<uint32_t>(b.checksum());
                return std::vector<uint8_t>{static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8),
                                            static_cast<uint8_t>(sum >> 16), static_cast<uint8_t>(sum >> 24)};
            });
        }
    }
}

// checkRejectAndSeal first tests the guards and any earlier seal, and only then seals the present
// bytes. Sealing first would accept a changed byte as the new truth.
TEST(ZrByteBuffer, CheckAndSealInOnePass) {
    struct Case {
        const char* name;
        void (*act)(ZrByteBuffer&);
        bool refused;
    };
    const Case cases[] = {
        {"new bytes", [](ZrByteBuffer&) {}, false},
        {"sealed, unchanged", [](ZrByteBuffer& b) { b.setChecksum(); }, false},
        {"sealed, changed",
         [](ZrByteBuffer& b) {
             b.setChecksum();
             b.getData()[3] ^= 1;
         },
         true},
        {"back guard hit", [](ZrByteBuffer& b) { b.getData()[b.getSize()] ^= 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrByteBuffer b("abcdefgh", 8);
        c.act(b);
        if (c.refused) {
            try {
                b.checkRejectAndSeal();
                ADD_FAILURE() << "not refused";
            } catch (const ZrErr& e) {
                EXPECT_STREQ(e.message.c_str(), "ZrByteBuffer::checkRejectBytes(): checkBytes() failed");
            }
            b.setBytes("abcdefgh", 8);  // a sound block for the destructor
            continue;
        }
        b.checkRejectAndSeal();
        EXPECT_TRUE(b.isChecksumSet());
        b.getData()[0] = 'z';
        EXPECT_EQ(b.checkBytes(), 1);
        // Puts the sealed sum right again; otherwise the destructor would throw when b leaves the
        // loop body.
        b.getData()[0] = 'a';
    }
}

TEST(ZrRowPool, GivesARowBackOnlyWhenNoOtherHolderRemains) {
    ZrRowPool pool(0);  // no room beyond the minimum
    ZrImageBufferPtr first = pool.take(16, 0);
    const ZrImageBuffer* const firstRow = first.get();
    EXPECT_EQ(first.refCount(), 2);  // the caller's share and the pool's

    ZrImageSegmentPtr heldBelow(first);  // a buffered stage keeps it
    first.reset();
    ZrImageBufferPtr second = pool.take(16, 0);
    EXPECT_NE(second.get(), firstRow);

    const ZrImageBuffer* const secondRow = second.get();
    heldBelow.reset();
    second.reset();
    // Idle rows come back in turn, oldest first.
    EXPECT_EQ(pool.take(16, 0).get(), firstRow);
    // The temporary pointer of the line before is already gone, so firstRow is idle as well.
    // secondRow is still expected because it has been idle longer.
    EXPECT_EQ(pool.take(16, 0).get(), secondRow);

    // Another size replaces an idle row.
    ZrImageBufferPtr other = pool.take(9, 0);
    EXPECT_EQ(other->getSize(), 9);
    EXPECT_EQ(other.refCount(), 2);
    ZrImageBufferPtr a = pool.take(16, 0);
    // secondRow is still in the pool, so it was firstRow that made way for the 9-byte row.
    EXPECT_EQ(a.get(), secondRow);

    // Beyond the minimum and the byte budget, rows are not kept.
    std::vector<ZrImageBufferPtr> inFlight;
    // Counting starts at 2 because other and a already take two places. After the loop minimumRows
    // rows are in flight, and the next one belongs to the caller alone, hence its count of 1.
    for (size_t i = 2; i < ZrRowPool::minimumRows; ++i) inFlight.push_back(pool.take(16, 0));
    EXPECT_EQ(inFlight.back().refCount(), 2);
    EXPECT_EQ(pool.take(16, 0).refCount(), 1);
}

TEST(ZrRowPool, GrowsToTheRowsInFlightWithinItsBudget) {
    // A buffered stage below holds a window of rows: once the pool has as
    // many, every further row is a reused one.
    const size_t window = 40;
    // The budget is exactly 40 rows of 100 bytes.
    ZrRowPool pool(window * 100);
    std::vector<ZrImageSegmentPtr> heldBelow;
    std::vector<const ZrImageBuffer*> seen;
    for (int row = 0; row < 200; ++row) {
        ZrImageBufferPtr sent = pool.take(100, 0);
        if (std::find(seen.begin(), seen.end(), sent.get()) == seen.end()) seen.push_back(sent.get());
        heldBelow.push_back(sent);
        // At most 39 rows stay held after a turn. With the next one taken that makes 40 in flight,
        // so 200 turns must show just 40 different addresses.
        if (heldBelow.size() > window - 1) heldBelow.erase(heldBelow.begin());
    }
    EXPECT_EQ(seen.size(), window);
}

// The second argument of take says how many leading bytes the caller will overwrite itself. Those
// may keep old contents, while the rest must be zero as in a new buffer.
TEST(ZrRowPool, ARowThatComesBackIsAsANewOneFromWhereTheCallerStopsWriting) {
    const int32_t n = 12;
    for (int32_t written : {0, 5, n, -3, n + 4}) {
        SCOPED_TRACE(written);
        ZrRowPool pool;
        const ZrImageBuffer* row;
        {
            // The inner scope drops the caller's share, which leaves the row idle for the second
            // take.
            ZrImageBufferPtr sent = pool.take(n, 0);
            row = sent.get();
            std::memset(sent->getData(), 0xA5, n);
            sent->checkRejectAndSeal();
            sent->origin = ZrPoint(3, 4);
            sent->producerID = 9;
        }
        ZrImageBufferPtr back = pool.take(n, written);
        ASSERT_EQ(back.get(), row);
        EXPECT_FALSE(back->isChecksumSet());
        EXPECT_EQ(back->origin.x, 0);
        EXPECT_EQ(back->origin.y, 0);
        EXPECT_EQ(back->producerID, -1);
        // Values out of range are clamped: -3 keeps nothing and 16 keeps all 12 bytes. With 5,
        // bytes 0 to 4 still read 0xA5 and bytes 5 to 11 read 0.
        const int32_t kept = std::max(0, std::min(written, n));
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(back->getData()[i], i < kept ? 0xA5 : 0) << "byte " << i;
        back->getData()[0] = 1;  // unsealed: the caller may write again
    }
}

// No destructor runs here: the pool has to check an idle row when it is taken again, and throw the
// message the destructor would have given.
TEST(ZrRowPool, ARowDamagedAfterItWasSentIsReportedAsItsDestructorWould) {
    struct Case {
        const char* name;
        void (*damage)(uint8_t* data, int32_t size);
        const char* message;
    };
    const Case cases[] = {
        {"changed after sealing", [](uint8_t* d, int32_t) { d[1] ^= 0x10; },
         "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=1 M1=0 M2=0"},
        {"written past the end", [](uint8_t* d, int32_t n) { d[n] ^= 0x10; },
         "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=0 M1=0 M2=4"},
        {"written before the start", [](uint8_t* d, int32_t) { d[-1] ^= 0x10; },
         "ZrByteBuffer::~ZrByteBuffer(): checkBytes() CHECKSUM=0 M1=2 M2=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZrRowPool pool;
        uint8_t* stray;
        {
            ZrImageBufferPtr sent = pool.take(8, 0);
            sent->checkRejectAndSeal();
            // Stays valid after sent has gone, because the pool's share keeps the row alive.
            stray = sent->getData();
        }
        c.damage(stray, 8);
        try {
            pool.take(8, 0);
            ADD_FAILURE() << "damage not found";
        } catch (const ZrErr& e) {
            EXPECT_STREQ(e.message.c_str(), c.message);
        }
        // The damaged row has gone; the pool goes on with sound ones.
        ZrImageBufferPtr next = pool.take(8, 0);
        EXPECT_EQ(next->checkBytes(), 0);
    }
}

}  // namespace
