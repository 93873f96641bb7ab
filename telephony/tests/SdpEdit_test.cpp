/*
 * Tests SDP rewriting against offers and local descriptions. MakeEarlyUpdateAnswer keeps the
 * offer's lines, takes the local origin and connection addresses and first-medium port, and
 * appends a direction. SdpText parses text, reports medium ports and names the first codec.
 * MakeOfferAnswer rebuilds an offer at a given address and port.
 */
#include "telephony/sip/SdpEdit.h"

#include <gtest/gtest.h>

namespace {

// Only the first (audio) medium is changed in the answers. The video line comes back exactly as
// offered.
const char* kOffer =
    "v=0\r\no=gw 7 8 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
    "m=audio 40002 RTP/AVP 0 8\r\nc=IN IP4 192.0.2.10\r\na=rtpmap:0 PCMU/8000\r\n"
    "m=video 50000 RTP/AVP 31\r\n";

TEST(SdpEdit, EarlyUpdateAnswerTakesOurAddressesAndPort) {
    const char* local =
        "v=0\r\no=dialer 1 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n"
        "m=audio 19994 RTP/AVP 0\r\nc=IN IP4 10.0.0.6\r\n";
    EXPECT_EQ(
        MakeEarlyUpdateAnswer(kOffer, local),
        "v=0\r\no=gw 7 8 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n"
        "m=audio 19994 RTP/AVP 0 8\r\nc=IN IP4 10.0.0.6\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n"
        "m=video 50000 RTP/AVP 31\r\n");
}

TEST(SdpEdit, LocalPortZeroMakesTheStreamInactive) {
    // The local SDP uses bare "\n" line ends, yet the answer keeps the offer's "\r\n".
    const char* local =
        "v=0\no=dialer 1 1 IN IP4 0.0.0.0\ns=-\nc=IN IP4 0.0.0.0\nt=0 0\nm=audio 0 RTP/AVP 0\n";
    std::string answer = MakeEarlyUpdateAnswer(kOffer, local);
    EXPECT_NE(answer.find("m=audio 0 RTP/AVP 0 8\r\nc=IN IP4 192.0.2.10\r\na=rtpmap:0 "
                          "PCMU/8000\r\na=inactive\r\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("a=recvonly"), std::string::npos);
}

TEST(SdpEdit, TextThatIsNotSdpIsLeftAlone) {
    EXPECT_EQ(MakeEarlyUpdateAnswer("LS\r\n", "v=0\r\n"), "LS\r\n");
    SdpText t;
    // Parsing fails when "v=" is not the first line. MediumPort then reports -1.
    EXPECT_FALSE(t.Parse("s=x\r\nv=0\r\n"));
    EXPECT_EQ(t.MediumPort(0), -1);
}

// The codec is named from the first payload type on the first m= line. An rtpmap entry gives the
// name; otherwise static types 0 and 8 give PCMU and PCMA. Dynamic type 96 without an rtpmap, or a
// medium with no formats, gives "".
TEST(SdpEdit, FirstCodecOfTheFirstMedium) {
    struct Case {
        const char* media;
        const char* codec;
    } cases[] = {
        {"m=audio 4000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n", "PCMU"},
        {"m=audio 4000 RTP/AVP 8 0\r\n", "PCMA"},
        {"m=audio 4000 RTP/AVP 0\r\n", "PCMU"},
        {"m=audio 4000 RTP/AVP 18 0\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:18 G729/8000\r\n", "G729"},
        {"m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n", "opus"},
        {"m=audio 4000 RTP/AVP 96\r\n", ""},
        {"m=audio 4000\r\n", ""},
    };
    for (const Case& c : cases) {
        SdpText t;
        ASSERT_TRUE(t.Parse(std::string("v=0\r\ns=-\r\n") + c.media));
        EXPECT_EQ(t.FirstCodecName(0), c.codec) << c.media;
    }
    SdpText none;
    ASSERT_TRUE(none.Parse("v=0\r\n"));
    EXPECT_EQ(none.FirstCodecName(0), "");
}

TEST(SdpEdit, StreamTakenHereIsRecvonlyAtOurAddressAndPort) {
    const std::string offer =
        "v=0\r\no=gw 7 8 IN IP4 10.0.0.5\r\ns=-\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 0\r\nc=IN IP4 10.0.0.5\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n";
    // The offer has no session-level c= line. The answer gains one before t=, and both addresses
    // and the port are replaced.
    EXPECT_EQ(MakeOfferAnswer(offer, "10.0.0.9", 7002, true),
              "v=0\r\no=gw 7 8 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n"
              "m=audio 7002 RTP/AVP 0\r\nc=IN IP4 10.0.0.9\r\na=rtpmap:0 PCMU/8000\r\n"
              "a=ptime:20\r\na=recvonly\r\n");
}

}  // namespace
