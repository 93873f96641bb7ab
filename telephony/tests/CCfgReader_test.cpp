/*
 * Network-free tests of the configuration reader's helpers: ParseCorvaneServers reading a device
 * file's member entries into a priority-ordered server list through an injected resolver, and the
 * TFTP request, ack and decode functions checked byte by byte. Member and Group build the XML, and
 * each table case states the servers or packet kind it must yield.
 */
#include "telephony/phone/CCfgReader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A field given as "-" is left out, so cases can build members without a port or a host.
std::string Member(const std::string& priority, const std::string& port, const std::string& host) {
    std::string m = "<member priority=\"" + priority + "\"><corvane>";
    if (port != "-") m += "<ethernetPhonePort>" + port + "</ethernetPhonePort>";
    if (host != "-") m += "<processNodeName>" + host + "</processNodeName>";
    return m + "</corvane></member>";
}

std::string Group(const std::vector<std::string>& members) {
    std::string s = "<device><corvaneGroup><members>";
    for (const auto& m : members) s += m;
    return s + "</members></corvaneGroup></device>";
}

uint32_t Ip(const char* dotted) {
    return ::inet_addr(dotted);
}

// Resolves "cc-east" only; everything else fails with 11001.
bool FakeResolve(const char* host, uint32_t& address, uint32_t& error) {
    // Lets the cases resolve names without the host's resolver; address is set only on success and
    // error only on failure.
    if (std::string(host) == "cc-east") {
        address = Ip("10.9.9.9");
        return true;
    }
    error = 11001;
    return false;
}

struct Expect {
    const char* ip;
    uint16_t port;
    int priority;
};

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<Expect> want;
};

TEST(CfgServerList, ScansMembersIntoAPrioritisedList) {
    std::vector<std::string> eleven;
    // Priorities 0 to 10 for eleven members, so the limit of ten drops the last.
    for (int i = 0; i < 11; ++i) eleven.push_back(Member(std::to_string(i), "2000", "10.0.0.1"));
    // Ordering is stable and lowest first, compared on the low 16 bits: 65537 compares as 1 and
    // sorts before 2 while keeping its full value. A member missing its port, host or priority, or
    // with a port that is not a number up to 65535, stops the scan, so only earlier members are
    // listed; a trailing unterminated member is skipped, and an unresolved name becomes
    // 255.255.255.255.
    const ParseCase cases[] = {
        {"no group", Member("1", "2000", "10.0.0.1"), {}},
        {"empty group", Group({}), {}},
        {"sorted by priority, lowest first",
         Group({Member("2", "2002", "10.0.0.2"), Member("1", "2001", "10.0.0.1"),
                Member("3", "2003", "10.0.0.3")}),
         {{"10.0.0.1", 2001, 1}, {"10.0.0.2", 2002, 2}, {"10.0.0.3", 2003, 3}}},
        {"equal priorities keep their order",
         Group({Member("5", "1", "10.0.0.1"), Member("5", "2", "10.0.0.2"),
                Member("4", "3", "10.0.0.3")}),
         {{"10.0.0.3", 3, 4}, {"10.0.0.1", 1, 5}, {"10.0.0.2", 2, 5}}},
        {"compared on the low 16 bits",
         Group({Member("65537", "1", "10.0.0.1"), Member("2", "2", "10.0.0.2")}),
         {{"10.0.0.1", 1, 65537}, {"10.0.0.2", 2, 2}}},
        {"member without a port ends the list",
         Group({Member("1", "2001", "10.0.0.1"), Member("2", "-", "10.0.0.2"),
                Member("3", "2003", "10.0.0.3")}),
         {{"10.0.0.1", 2001, 1}}},
        {"member without a host ends the list",
         Group({Member("1", "2001", "-"), Member("3", "2003", "10.0.0.3")}),
         {}},
        {"member without a priority ends the list",
         Group({"<member ><ethernetPhonePort>1</ethernetPhonePort><processNodeName>10.0.0.1"
                "</processNodeName></member>"}),
         {}},
        {"unterminated member is not read",
         "<corvaneGroup>" + Member("1", "2001", "10.0.0.1") + "<member priority=\"0\">",
         {{"10.0.0.1", 2001, 1}}},
        {"port beyond 16 bits ends the list", Group({Member("1", "70000", "10.0.0.1")}), {}},
        {"non-numeric port ends the list", Group({Member("1", "abc", "10.0.0.1")}), {}},
        {"host names resolve; failures become the broadcast address",
         Group({Member("1", "2001", "cc-east"), Member("2", "2002", "no-such-host")}),
         {{"10.9.9.9", 2001, 1}, {"255.255.255.255", 2002, 2}}},
        {"at most ten members",
         Group(eleven),
         {{"10.0.0.1", 2000, 0},
          {"10.0.0.1", 2000, 1},
          {"10.0.0.1", 2000, 2},
          {"10.0.0.1", 2000, 3},
          {"10.0.0.1", 2000, 4},
          {"10.0.0.1", 2000, 5},
          {"10.0.0.1", 2000, 6},
          {"10.0.0.1", 2000, 7},
          {"10.0.0.1", 2000, 8},
          {"10.0.0.1", 2000, 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The resolver is passed in, so only FakeResolve decides the host names here.
        auto got = ParseCorvaneServers(c.text, FakeResolve);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].address, Ip(c.want[i].ip)) << i;
            EXPECT_EQ(got[i].port, c.want[i].port) << i;
            EXPECT_EQ(got[i].priority, c.want[i].priority) << i;
        }
    }
}

// A read request is opcode 1, the name, a zero, octet and a zero: 2 + 12 + 1 + 6 bytes. An empty
// name and a 1020-character name are refused. The ack writes the block number high byte first,
// 0x1234 as 0x12, 0x34.
TEST(TftpPackets, ReadRequestAndAckBytes) {
    std::vector<uint8_t> rrq;
    ASSERT_TRUE(EncodeTftpReadRequest("SEP1.cnf.xml", rrq));
    const std::string want("\x00\x01SEP1.cnf.xml\x00octet\x00", 2 + 12 + 1 + 6);
    EXPECT_EQ(std::string(rrq.begin(), rrq.end()), want);
    EXPECT_FALSE(EncodeTftpReadRequest("", rrq));
    EXPECT_FALSE(EncodeTftpReadRequest(std::string(1020, 'a'), rrq));
    EXPECT_EQ(EncodeTftpAck(0x1234), (std::vector<uint8_t>{0, 4, 0x12, 0x34}));
}

TEST(TftpPackets, DecodeChecksLengthAndOpcodeFirst) {
    using K = TftpPacket::Kind;
    struct Case {
        std::string bytes;
        K kind;
        uint16_t block;
        size_t payload;
        const char* error;
    };
    // An empty datagram is Empty; one byte, or data or error without a full 4-byte header, is
    // Malformed; data carries 0 to 512 payload bytes and 513 is Malformed. An error's text runs to
    // its first zero or to the end, and an ack or unknown opcode is Other, even at 2 bytes.
    const Case cases[] = {
        {"", K::Empty, 0, 0, ""},
        {std::string("\x00", 1), K::Malformed, 0, 0, ""},
        {std::string("\x00\x03\x00", 3), K::Malformed, 0, 0, ""},
        {std::string("\x00\x03\x01\x02", 4), K::Data, 0x0102, 0, ""},
        {std::string("\x00\x03\x00\x01", 4) + std::string(512, 'x'), K::Data, 1, 512, ""},
        {std::string("\x00\x03\x00\x01", 4) + std::string(513, 'x'), K::Malformed, 0, 0, ""},
        {std::string("\x00\x05\x00\x01not found\x00junk", 18), K::Error, 0, 0, "not found"},
        {std::string("\x00\x05\x00\x01no zero", 11), K::Error, 0, 0, "no zero"},
        {std::string("\x00\x05\x00", 3), K::Malformed, 0, 0, ""},
        {std::string("\x00\x04\x00\x01", 4), K::Other, 0, 0, ""},
        {std::string("\xff\xff", 2), K::Other, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto p = DecodeTftpPacket(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(p.kind, c.kind);
        // Block and payload are checked only for Data, and the error text only for Error.
        if (c.kind == K::Data) {
            EXPECT_EQ(p.block, c.block);
            EXPECT_EQ(p.payload.size(), c.payload);
        }
        if (c.kind == K::Error) {
            EXPECT_EQ(p.errorText, c.error);
        }
    }
}

}  // namespace
