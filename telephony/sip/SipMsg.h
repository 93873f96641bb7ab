// A received or sent SIP message as the handlers see it: a copy of the fields
// the dialer reads, so no handler touches the stack's own message objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sip_s;

struct SipMsg {
    bool isRequest = false;
    std::string method;  // request method, or the CSeq method of a response
    int32_t status = 0;  // responses only
    std::string phrase;
    std::string callId;
    uint32_t cseq = 0;
    std::string fromUser, fromHost;
    std::string toUser, toHost, toTag;
    std::vector<std::string> contactHosts;
    std::vector<std::string> reasons;      // raw value of each Reason header
    std::vector<std::string> unsupported;  // tokens of Unsupported
    std::vector<std::string> require;      // tokens of Require
    uint32_t rseq = 0;                     // 0 without RSeq
    std::string contentType;               // "type/subtype" without parameters
    std::string contentTypeFull;           // with parameters
    std::string body;

    // Copies the fields of a parsed message. isRequest follows the message.
    static SipMsg FromSip(const sip_s* sip);

    // One line: the request line or status line, then Call-ID and CSeq.
    std::string Brief() const;
    bool HasBody() const { return !body.empty(); }
    bool IsSdp() const;
    bool Requires(const char* option) const;
};
