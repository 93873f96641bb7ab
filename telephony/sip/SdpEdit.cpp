/*
 * Edits SDP bodies as lists of lines. Parse splits the text into session lines and one line list
 * per medium. The getters and setters find single lines by their prefix and rewrite them in place,
 * and ToString joins everything back with CRLF. The two answer builders parse the peer's offer,
 * overwrite its origin address, connections, first medium's port and direction attribute, then
 * serialize it, so any line they leave alone passes through unchanged. Setters do nothing when the
 * line, medium or field they need is missing.
 */
#include "telephony/sip/SdpEdit.h"

#include <cstdlib>

namespace {

// Returns the first line that starts with prefix, as a pointer so setters can rewrite it in place;
// null when no line does.
std::string* FindLine(std::vector<std::string>& lines, const char* prefix) {
    for (std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) return &l;
    return nullptr;
}
const std::string* FindLine(const std::vector<std::string>& lines, const char* prefix) {
    for (const std::string& l : lines)
        if (l.rfind(prefix, 0) == 0) return &l;
    return nullptr;
}

}  // namespace

// Both parts are cleared first, so no lines survive from an earlier body. Each m= line opens a new
// medium, and every later line belongs to it. Blank lines are dropped and a trailing CR is cut, so
// CRLF and LF bodies parse the same. Only the first session line is tested for v=, so a body that
// starts with m= or with any other line fails.
bool SdpText::Parse(const std::string& text) {
    session.clear();
    media.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        if (line.empty()) continue;
        if (line.rfind("m=", 0) == 0)
            media.push_back({line});
        else if (media.empty())
            session.push_back(line);
        else
            media.back().push_back(line);
    }
    return !session.empty() && session.front().rfind("v=", 0) == 0;
}

std::string SdpText::ToString() const {
    std::string out;
    for (const std::string& l : session) out += l + "\r\n";
    for (const auto& m : media)
        for (const std::string& l : m) out += l + "\r\n";
    return out;
}

std::string SdpText::OriginAddress() const {
    const std::string* o = FindLine(session, "o=");
    if (!o) return {};
    size_t sp = o->rfind(' ');
    return sp == std::string::npos ? std::string() : o->substr(sp + 1);
}

void SdpText::SetOriginAddress(const std::string& address) {
    std::string* o = FindLine(session, "o=");
    if (!o) return;
    // o=<user> <id> <version> <nettype> <addrtype> <address>
    std::vector<std::string> f;
    // Splits after "o=" on single spaces, and the loop runs once past the last space so the final
    // field is kept. The line is rebuilt from the first three fields with nettype and addrtype
    // forced to IN IP4, so a line with fewer than six fields is left untouched.
    size_t pos = 2;
    while (pos <= o->size()) {
        size_t sp = o->find(' ', pos);
        if (sp == std::string::npos) sp = o->size();
        f.push_back(o->substr(pos, sp - pos));
        pos = sp + 1;
    }
    if (f.size() < 6) return;
    *o = "o=" + f[0] + " " + f[1] + " " + f[2] + " IN IP4 " + address;
}

std::string SdpText::SessionConnection() const {
    const std::string* c = FindLine(session, "c=");
    return c ? *c : std::string();
}

void SdpText::SetSessionConnection(const std::string& line) {
    // An empty line means the source had no c=, so the existing line, or its absence, is kept;
    // MakeEarlyUpdateAnswer relies on this.
    if (line.empty()) return;
    if (std::string* c = FindLine(session, "c=")) {
        *c = line;
        return;
    }
    // c= goes before t= (or at the end of the session part).
    for (size_t i = 0; i < session.size(); ++i)
        if (session[i].rfind("t=", 0) == 0) {
            session.insert(session.begin() + static_cast<long>(i), line);
            return;
        }
    session.push_back(line);
}

std::string SdpText::MediumConnection(size_t medium) const {
    if (medium >= media.size()) return {};
    const std::string* c = FindLine(media[medium], "c=");
    return c ? *c : std::string();
}

void SdpText::SetMediumConnection(size_t medium, const std::string& line) {
    if (medium >= media.size() || line.empty()) return;
    if (std::string* c = FindLine(media[medium], "c=")) {
        *c = line;
        return;
    }
    // With no c= in the medium, the new line goes right after the m= line, which is element 0 of
    // every medium.
    media[medium].insert(media[medium].begin() + 1, line);
}

int SdpText::MediumPort(size_t medium) const {
    if (medium >= media.size()) return -1;
    const std::string& m = media[medium].front();
    size_t sp = m.find(' ');
    if (sp == std::string::npos) return -1;
    // atoi stops at the first non-digit, so "m=audio 49170/2 RTP/AVP 0" yields 49170, and a port
    // with no digits yields 0.
    return std::atoi(m.c_str() + sp + 1);
}

void SdpText::SetMediumPort(size_t medium, int port) {
    if (medium >= media.size()) return;
    std::string& m = media[medium].front();
    size_t a = m.find(' ');
    if (a == std::string::npos) return;
    size_t b = m.find_first_of(" /", a + 1);  // the port may carry "/count"
    if (b == std::string::npos) b = m.size();
    // Only the port digits change: with port 5004, "m=audio 49170/2 RTP/AVP 0" becomes "m=audio
    // 5004/2 RTP/AVP 0".
    m.replace(a + 1, b - a - 1, std::to_string(port));
}

void SdpText::AddMediumAttribute(size_t medium, const std::string& attribute) {
    if (medium >= media.size()) return;
    media[medium].push_back("a=" + attribute);
}

std::string SdpText::FirstCodecName(size_t medium) const {
    if (medium >= media.size()) return {};
    // m=<media> <port> <proto> <fmt> ...
    const std::string& m = media[medium].front();
    size_t pos = 0;
    // Steps past three spaces to reach the first format, so "m=audio 49170 RTP/AVP 0 8" gives "0".
    // When that format is the last field, substr takes the rest of the line.
    for (int field = 0; field < 3; ++field) {
        pos = m.find(' ', pos);
        if (pos == std::string::npos) return {};
        ++pos;
    }
    const std::string format = m.substr(pos, m.find(' ', pos) - pos);
    if (format.empty()) return {};
    const std::string prefix = "a=rtpmap:" + format + " ";
    for (const std::string& l : media[medium])
        if (l.rfind(prefix, 0) == 0) {
            std::string name = l.substr(prefix.size());
            return name.substr(0, name.find('/'));
        }
    if (format == "0") return "PCMU";
    if (format == "8") return "PCMA";
    return {};
}

// Returns the offer unchanged when either body fails to parse. Local connection lines replace the
// offer's only where the local body has them, because the setters ignore an empty line.
std::string MakeEarlyUpdateAnswer(const std::string& offer, const std::string& localSdp) {
    SdpText answer, local;
    if (!answer.Parse(offer)) return offer;
    if (!local.Parse(localSdp)) return offer;
    std::string origin = local.OriginAddress();
    if (!origin.empty()) answer.SetOriginAddress(origin);
    answer.SetSessionConnection(local.SessionConnection());
    if (!local.media.empty() && !answer.media.empty()) {
        answer.SetMediumConnection(0, local.MediumConnection(0));
        int port = local.MediumPort(0);
        answer.SetMediumPort(0, port);
        answer.AddMediumAttribute(0, port != 0 ? "recvonly" : "inactive");
    }
    return answer.ToString();
}

std::string MakeOfferAnswer(const std::string& offer, const std::string& localAddress,
                            int localMediaPort, bool terminateHere) {
    SdpText sdp;
    if (!sdp.Parse(offer)) return std::string();
    const std::string address = terminateHere ? localAddress : std::string("0.0.0.0");
    sdp.SetOriginAddress(address);
    sdp.SetSessionConnection("c=IN IP4 " + address);
    if (!sdp.media.empty()) {
        sdp.SetMediumConnection(0, "c=IN IP4 " + address);
        if (terminateHere) sdp.SetMediumPort(0, localMediaPort);
        sdp.AddMediumAttribute(0, terminateHere ? "recvonly" : "inactive");
    }
    return sdp.ToString();
}
