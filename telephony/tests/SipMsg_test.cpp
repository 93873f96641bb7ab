// The fields the handlers read, copied from messages the stack parsed.
#include "telephony/sip/SipMsg.h"

#include <gtest/gtest.h>

#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_parser.h>

#include <string>

namespace {

// The stack's message is destroyed before the returned SipMsg is read, so every field the tests
// check has to outlive it.
SipMsg Parse(const std::string& text) {
    msg_t* msg = msg_make(sip_default_mclass(), 0, text.data(), static_cast<isize_t>(text.size()));
    EXPECT_NE(msg, nullptr);
    SipMsg m = SipMsg::FromSip(sip_object(msg));
    msg_destroy(msg);
    return m;
}

TEST(SipMsg, ResponseFieldsAreCopied) {
    SipMsg m = Parse(
        "SIP/2.0 183 Session Progress\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
        "From: <sip:Station01@10.0.0.5>;tag=a1\r\n"
        "To: <sip:5551234@192.0.2.7>;tag=b2\r\n"
        "Call-ID: 1f2e3d4c-0001-0002-0003-000000000004\r\n"
        "CSeq: 101 INVITE\r\n"
        "Contact: <sip:gw@192.0.2.8:5060>\r\n"
        "Reason: Q.850;cause=16;text=\"Normal call clearing\"\r\n"
        "Reason: SIP;cause=480\r\n"
        "Require: 100rel\r\n"
        "RSeq: 7\r\n"
        "Unsupported: timer, 100rel\r\n"
        "Content-Type: multipart/mixed;boundary=uniqueBoundary\r\n"
        "Content-Length: 5\r\n\r\nhello");
    EXPECT_FALSE(m.isRequest);
    EXPECT_EQ(m.status, 183);
    EXPECT_EQ(m.phrase, "Session Progress");
    EXPECT_EQ(m.method, "INVITE");
    EXPECT_EQ(m.cseq, 101u);
    EXPECT_EQ(m.callId, "1f2e3d4c-0001-0002-0003-000000000004");
    EXPECT_EQ(m.fromUser, "Station01");
    EXPECT_EQ(m.toHost, "192.0.2.7");
    EXPECT_EQ(m.toTag, "b2");
    // Only the host of each Contact is kept, without its port.
    EXPECT_EQ(m.contactHosts, std::vector<std::string>{"192.0.2.8"});
    ASSERT_EQ(m.reasons.size(), 2u);
    // Each Reason header becomes one entry, in header order, holding its full value.
    EXPECT_EQ(m.reasons[0], "Q.850;cause=16;text=\"Normal call clearing\"");
    EXPECT_TRUE(m.Requires("100rel"));
    EXPECT_EQ(m.rseq, 7u);
    // Unsupported is split into its tokens, in order.
    EXPECT_EQ(m.unsupported, (std::vector<std::string>{"timer", "100rel"}));
    // The content type drops its parameters, and a multipart body does not count as SDP.
    EXPECT_EQ(m.contentType, "multipart/mixed");
    EXPECT_EQ(m.body, "hello");
    EXPECT_FALSE(m.IsSdp());
    EXPECT_NE(m.Brief().find("SIP/2.0 183 Session Progress"), std::string::npos);
}

TEST(SipMsg, RequestWithoutBody) {
    SipMsg m = Parse(
        "UPDATE sip:dialer@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK2\r\n"
        "From: <sip:gw@127.0.0.1>;tag=b2\r\n"
        "To: <sip:Station01@127.0.0.1>;tag=a1\r\n"
        "Call-ID: x\r\nCSeq: 2 UPDATE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(m.isRequest);
    EXPECT_EQ(m.method, "UPDATE");
    EXPECT_FALSE(m.HasBody());
    // With no RSeq header, rseq stays 0.
    EXPECT_EQ(m.rseq, 0u);
    // A null message yields an empty SipMsg instead of failing.
    EXPECT_TRUE(SipMsg::FromSip(nullptr).callId.empty());
}

}  // namespace
