// A small line editor for SDP bodies: the dialer builds its own answers by
// copying the peer's SDP and changing a few lines.
#pragma once

#include <string>
#include <vector>

struct SdpText {
    std::vector<std::string> session;             // lines before the first m=
    std::vector<std::vector<std::string>> media;  // each from its m= line

    // Accepts CRLF or LF line ends; false when no line starts "v=".
    bool Parse(const std::string& text);
    std::string ToString() const;  // every line ended by CRLF

    // The address of the o= line, empty when there is none.
    std::string OriginAddress() const;
    void SetOriginAddress(const std::string& address);  // IN IP4
    // The session-level c= line, empty when there is none.
    std::string SessionConnection() const;
    void SetSessionConnection(const std::string& line);
    std::string MediumConnection(size_t medium) const;
    void SetMediumConnection(size_t medium, const std::string& line);
    // -1 when there is no such medium.
    int MediumPort(size_t medium) const;
    void SetMediumPort(size_t medium, int port);
    void AddMediumAttribute(size_t medium, const std::string& attribute);
    // The encoding name of the medium's first format: its rtpmap, else the
    // static name of payload types 0 and 8; empty when unknown.
    std::string FirstCodecName(size_t medium) const;
};

// The answer to an UPDATE offer that arrives while our early answer stands:
// the offer with our origin address and connections, our first medium's port,
// and "recvonly" on the first medium ("inactive" when that port is 0).
std::string MakeEarlyUpdateAnswer(const std::string& offer, const std::string& localSdp);

// Our answer to the gateway's SDP: the stream taken here ("recvonly" at our
// address and media port) or declined ("inactive" at 0.0.0.0, the gateway's
// port kept). Only the first medium changes. Empty when the offer does not
// parse.
std::string MakeOfferAnswer(const std::string& offer, const std::string& localAddress,
                            int localMediaPort, bool terminateHere);
