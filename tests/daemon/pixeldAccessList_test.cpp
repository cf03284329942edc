/*
 * Checks how the daemon's client access list matches peers and how prefix length text is parsed.
 * Both table tests run each row independently and name it in the failure message. Addresses are
 * compared in host byte order, and the list under test is built afresh for each row, apart from
 * one test that reads the process-wide list.
 */
#include "daemon/pixeldAccessList.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

uint32_t ip(const char* text) {
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

TEST(ClientAccessList, AdmitsByMaskedBits) {
    struct Entry {
        const char* address;
        unsigned length;
    };
    struct Case {
        const char* name;
        std::vector<Entry> extra;
        const char* peer;
        bool admitted;
    };
    const Case cases[] = {
        {"default admits the local host", {}, "127.0.0.1", true},
        {"default refuses 127.0.0.2", {}, "127.0.0.2", false},
        {"default refuses 10.0.0.1", {}, "10.0.0.1", false},
        {"/24 admits its network", {{"192.168.1.0", 24}}, "192.168.1.77", true},
        {"/24 refuses the next network", {{"192.168.1.0", 24}}, "192.168.2.1", false},
        {"/0 admits every peer", {{"10.9.9.9", 0}}, "203.0.113.5", true},
        {"length 40 is taken as 32", {{"10.1.2.3", 40}}, "10.1.2.4", false},
        {"/33 admits exactly the address", {{"10.1.2.3", 33}}, "10.1.2.3", true},
        {"only masked bits compare", {{"10.0.0.5", 8}}, "10.200.0.1", true},
        {"a later entry can admit", {{"10.0.0.0", 8}, {"172.16.0.0", 12}}, "172.31.255.255", true},
    };
    for (const Case& c : cases) {
        ClientAccessList list;
        // Rows without extra entries depend on this call alone to put the local host in the list.
        initAccessList(list);
        for (const Entry& e : c.extra) addClientAccess(list, ip(e.address), e.length);
        EXPECT_EQ(checkClientAccess(list, ip(c.peer)), c.admitted) << c.name;
    }
}

TEST(ClientAccessList, GlobalListStartsWithTheLocalHostOnly) {
    // A fatal check, because the lines below index the first entry. It also needs the global list
    // unchanged by earlier tests in the same process.
    ASSERT_EQ(accessList.size(), 1u);
    EXPECT_EQ(accessList[0].address, 0x7F000001u);
    EXPECT_EQ(accessList[0].mask, 0xFFFFFFFFu);
}

TEST(ClientAccessList, PrefixLengthsAboveThirtyTwoOrNegativeAreThirtyTwo) {
    struct Case {
        const char* text;
        bool ok;
        unsigned length;
        bool takenAs32;  // said to the operator
    };
    // Leading zeros do not mean octal: "032" is 32, not 26, and "008" is valid. The twenty-digit
    // row exceeds 64 bits, so it catches a parser that wraps around.
    const Case cases[] = {
        {"0", true, 0, false},
        {"8", true, 8, false},
        {"24", true, 24, false},
        {"32", true, 32, false},
        {"032", true, 32, false},
        {"07", true, 7, false},
        {"008", true, 8, false},
        {"33", true, 32, true},
        {"40", true, 32, true},
        {"100", true, 32, true},
        {"99999999999999999999", true, 32, true},
        {"-1", true, 32, true},
        {"-24", true, 32, true},
        {"-0", true, 32, true},  // a minus sign never makes the length 0
        {"-00", true, 32, true},
        // No digits, or anything besides them, stays refused: never the length 0.
        {"", false, 0, false},
        {"-", false, 0, false},
        {"--1", false, 0, false},
        {"+8", false, 0, false},
        {"24x", false, 0, false},
        {"x24", false, 0, false},
        {" 8", false, 0, false},
        {"8 ", false, 0, false},
        {"-x", false, 0, false},
    };
    for (const Case& c : cases) {
        // 99 is no valid result, so finding it unchanged after a refusal proves the parser left
        // the output alone.
        unsigned length = 99;
        bool takenAs32 = false;
        EXPECT_EQ(parsePrefixLength(c.text, length, takenAs32), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(length, c.length) << c.text;
            EXPECT_EQ(takenAs32, c.takenAs32) << c.text;
        } else {
            EXPECT_EQ(length, 99u) << c.text;
        }
    }
}

}  // namespace
