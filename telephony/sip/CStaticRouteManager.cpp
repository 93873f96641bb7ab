/*
 * Keeps the static route table and fills it from the route file. LoadStaticRouteFile clears the
 * singleton manager, parses each line with ParseStaticRouteLine, builds one CStaticRoute per
 * accepted line (resolving host names through the load's resolver), adds it, then pings every
 * valid route once. The manager guards its list with m_cs and its pinger with m_csPing; a ping
 * round copies its targets' shared pointers under m_cs and runs the echoes under m_csPing alone.
 * CStaticRoutePinger's tick re-pings only routes that have not answered. Events are reported when
 * the file cannot be opened or read, or yields no valid route.
 */
#include "telephony/sip/CStaticRouteManager.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hux/Hux.h"
#include "logging/OVL.h"
#include "logging/OVLPlatformMessages.h"
#include "platform/HostName.h"
#include "platform/LastError.h"
#include "telephony/sip/SipCoreServices.h"

namespace {

// A longer line, counted after its line ends are stripped, is skipped whole rather than cut.
constexpr size_t kMaxLineLength = 10240;
// Each echo waits up to this long, so a round over silent routes is slow: ten routes that never
// answer hold the round for about two seconds.
constexpr int kPingTimeoutMs = 200;
// The echo's data: the text and its terminating zero.
constexpr char kPingData[] = "Data Buffer";

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// An all-space string gives "", since b runs up to e.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Reads fields from the left up to each comma. A field asked for once the
// line is used up fails; the first such field is empty and uses the line up.
class FieldReader {
public:
    explicit FieldReader(const std::string& line) : m_line(line) {}
    // Traces: "a,b" gives "a", "b", then "" (used up), then false; "a,b," gives the same; "abc"
    // gives "abc", "", then false, so a line with no comma has only two fields.
    bool Next(std::string& field) {
        if (m_usedUp) return false;
        if (m_pos >= m_line.size()) {
            field.clear();
            m_usedUp = true;
            return true;
        }
        size_t comma = m_line.find(',', m_pos);
        if (comma == std::string::npos) comma = m_line.size();
        field = m_line.substr(m_pos, comma - m_pos);
        // Without a comma the position stops at the end, which makes the next call produce the
        // empty last field; after a comma it moves past it.
        m_pos = comma == m_line.size() ? comma : comma + 1;
        return true;
    }

private:
    // Only a reference is held, so the line must outlive the reader; ParseStaticRouteLine keeps
    // its unquoted copy alive for this.
    const std::string& m_line;
    size_t m_pos = 0;
    bool m_usedUp = false;
};

void ReportRouteFileEvent(const StaticRouteLoad& load) {
    // Without a reporter no event is sent; the callers have logged the failure already.
    if (!load.reporter) return;
    std::string computer;
    PlatformGetComputerName(computer);
    load.reporter->ReportEvent2(SIP_EVENT_ROUTE_FILE, computer.c_str(), load.instanceName.c_str(),
                                480, 10);
}

// A regular file that can be read, else null with errno set.
FILE* OpenRouteFile(const std::string& path) {
    // "e" adds close-on-exec to the read-only open.
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return nullptr;
    struct stat st {};
    // A directory or other non-regular file is refused with errno set to EISDIR, so the caller's
    // log still has a status.
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

}  // namespace

// ---- helpers ----

bool ResolveRouteHost(const char* host, std::string& dotted, uint32_t& error) {
    HUX_HOST_ADDRESS addr;
    // A lookup that succeeds with a non-IPv4 family counts as a failure too; error then holds the
    // platform's last error.
    if (HUXGetHostByName(host, &addr, AF_INET) != 0 || addr.family != AF_INET) {
        error = PlatformGetLastError();
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, addr.address, text, sizeof text);
    dotted = text;
    return true;
}

bool IsDottedIPv4(const char* text) {
    in_addr a{};
    if (!text || ::inet_pton(AF_INET, text, &a) != 1) return false;
    return a.s_addr != INADDR_NONE;
}

// Traces: "555?" matches "5551" but not "555" or "55512"; "55!" matches "55" and "551234"; an
// empty pattern matches only an empty number.
bool MatchRoutePattern(const char* pattern, const char* number) {
    if (!pattern || !number) return false;
    size_t i = 0;
    for (; pattern[i]; ++i) {
        if (pattern[i] == '!') return true;
        // A number shorter than the pattern fails before any read beyond its end.
        if (!number[i]) return false;
        if (pattern[i] != '?' && pattern[i] != number[i]) return false;
    }
    // The pattern ran out without a "!", so the number must end at the same place.
    return number[i] == '\0';
}

RouteLine ParseStaticRouteLine(const std::string& raw, StaticRouteFields& fields) {
    std::string line = Trim(raw);
    // Only a "#" at the start, after trimming, makes a comment; a later "#" is data.
    if (line.empty() || line[0] == '#') return RouteLine::Skip;
    std::string unquoted;
    unquoted.reserve(line.size());
    // Every single quote is dropped before splitting, so quotes cannot hold a comma: "'a,b',c"
    // splits into a, b and c.
    for (char c : line)
        if (c != '\'') unquoted += c;
    FieldReader reader(unquoted);
    std::string f[3];
    for (std::string& field : f)
        if (!reader.Next(field)) return RouteLine::ParseError;
    // A field of spaces is not empty here; trimming comes after.
    if (f[0].empty() && f[1].empty() && f[2].empty()) return RouteLine::AllEmpty;
    fields.pattern = Trim(f[0]);
    fields.address = Trim(f[1]);
    fields.description = Trim(f[2]);
    return RouteLine::Ok;
}

// ---- route ----

void CStaticRoute::SetHostname(const char* name, const StaticRouteResolver& resolve) {
    // The route is reset first, so a failed resolution leaves it invalid with no address even when
    // it had one before.
    m_strHostname = name ? name : "";
    m_strIPAddress.clear();
    m_bValid = false;
    std::string dotted;
    uint32_t error = 0;
    // A null resolver counts as a failure, with error still 0.
    if (!resolve || !resolve(m_strHostname.c_str(), dotted, error)) {
        OVLErrorMessageStatus(error,
                              "CStaticRoute::SetHostname(): HUXGetHostByName() failed for host: "
                              "[%s].",
                              m_strHostname.c_str());
        return;
    }
    m_strIPAddress = dotted;
    m_bValid = IsDottedIPv4(m_strIPAddress.c_str());
}

void CStaticRoute::SetIPAddress(const char* text) {
    // No resolution here; the host name stays as it was, empty for a new route.
    m_strIPAddress = text ? text : "";
    m_bValid = IsDottedIPv4(m_strIPAddress.c_str());
}

// ---- manager ----

CStaticRouteManager* CStaticRouteManager::Instance() {
    // The lambda runs once, on the first call; when the allocation fails every later call returns
    // the same null.
    static CStaticRouteManager* s_instance = [] {
        auto* m = new (std::nothrow) CStaticRouteManager();
        if (!m)
            OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n",
                           "thisStaticRouteManager != NULL", "StaticRouteManager", 142);
        return m;
    }();
    return s_instance;
}

// The real ICMP pinger by default; SetPinger swaps it for tests.
CStaticRouteManager::CStaticRouteManager() : m_pPinger(std::make_unique<CIcmpPinger>()) {}

CStaticRouteManager::~CStaticRouteManager() = default;

void CStaticRouteManager::AddRoute(std::unique_ptr<CStaticRoute> route) {
    if (!route) return;
    CCritSecLock lock(m_cs);
    m_routes.push_back(std::move(route));
}

// Matched by address. A ping round that copied this route's shared pointer keeps it alive until
// the round ends.
bool CStaticRouteManager::RemoveRoute(const CStaticRoute* route) {
    CCritSecLock lock(m_cs);
    for (auto it = m_routes.begin(); it != m_routes.end(); ++it)
        if (it->get() == route) {
            m_routes.erase(it);
            return true;
        }
    return false;
}

void CStaticRouteManager::Clear() {
    CCritSecLock lock(m_cs);
    // As with RemoveRoute, routes copied into a running ping round outlive the clear.
    m_routes.clear();
}

// Validity and ping state are not checked here. Example: "555!" (4 characters) and "5551234" (7)
// both match 5551234, and the second wins.
const CStaticRoute* CStaticRouteManager::FindRoute(const char* number) {
    CCritSecLock lock(m_cs);
    const CStaticRoute* best = nullptr;
    for (const auto& r : m_routes) {
        if (!MatchRoutePattern(r->GetPattern().c_str(), number)) continue;
        if (!best || r->GetPattern().size() > best->GetPattern().size()) best = r.get();
    }
    return best;
}

// Valid means the address parsed as dotted IPv4, whether or not it answered.
int CStaticRouteManager::CountValidRoutes() {
    CCritSecLock lock(m_cs);
    int n = 0;
    for (const auto& r : m_routes)
        if (r->IsValid()) ++n;
    return n;
}

size_t CStaticRouteManager::GetRouteCount() {
    CCritSecLock lock(m_cs);
    return m_routes.size();
}

// LoadStaticRoutes asks this to decide on a re-pinger, and each tick asks it before a round.
bool CStaticRouteManager::HasUnansweredRoutes() {
    CCritSecLock lock(m_cs);
    for (const auto& r : m_routes)
        if (r->IsValid() && !r->IsPingAnswered()) return true;
    return false;
}

void CStaticRouteManager::SetPinger(std::unique_ptr<IIcmpPinger> pinger) {
    CCritSecLock lock(m_csPing);
    m_pPinger = std::move(pinger);
}

void CStaticRouteManager::PingIPAddresses() {
    PingRoutes(false);
}

int CStaticRouteManager::PingUnansweredRoutes() {
    return PingRoutes(true);
}

int CStaticRouteManager::PingRoutes(bool unansweredOnly) {
    std::vector<std::shared_ptr<CStaticRoute>> targets;
    {
        CCritSecLock lock(m_cs);
        for (const auto& r : m_routes)
            if (r->IsValid() && !(unansweredOnly && r->IsPingAnswered())) targets.push_back(r);
    }
    // With nothing to ping no socket is opened.
    if (targets.empty()) return 0;
    // One round at a time: the load's round and a tick never share the socket, while lookups under
    // m_cs go on.
    CCritSecLock lock(m_csPing);
    if (!m_pPinger) return 0;
    int32_t error = 0;
    // A failed open ends the round with 0 and leaves every answered flag as it was.
    if (!m_pPinger->Open(error)) {
        OVLTraceMessage(
            "(SRM)\tPingIPAddresses(): Unable to open handle: IcmpCreatefile() returned error: "
            "[%ld].",
            static_cast<long>(error));
        // Without ICMP no route can be shown to answer: transfers that need
        // one fail until a later round can ping.
        OVLTraceMessage("(SRM)\tPingIPAddresses(): %s; static routes stay unanswered.",
                        IcmpOpenFailureText(error).c_str());
        return 0;
    }
    int answered = 0;
    // Echoes run one after another, each up to kPingTimeoutMs.
    for (const auto& r : targets)
        if (PingIPAddress(*r)) ++answered;
    // Each round opens and closes its own socket.
    m_pPinger->Close();
    return answered;
}

bool CStaticRouteManager::PingIPAddress(CStaticRoute& route) {
    const std::string& ip = route.GetIPAddress();
    in_addr to{};
    if (::inet_pton(AF_INET, ip.c_str(), &to) != 1) {
        OVLTraceMessage("(SRM)\tPingIPAddress(): Host not found: [%s].", ip.c_str());
        return false;
    }
    // sizeof counts the terminating zero, so it goes out with the text.
    IcmpEchoResult r = m_pPinger->Echo(to, kPingData, sizeof kPingData, kPingTimeoutMs);
    if (!r.answered) {
        OVLTraceMessage(
            "(SRM)\tPingIPAddress(): Call to IcmpSendEcho failed for: [%s], error: [%ld],",
            ip.c_str(), static_cast<long>(r.error));
        return false;
    }
    // Nothing in this file sets the flag back to false.
    route.SetPingAnswered(true);
    OVLTraceMessage(
        "(SRM)\tPingIPAddress(): Received ICMP response message from: [%s], status: [%ld], "
        "roundtrip time: [%ldms], dwRetVal: [%ld].",
        r.from.c_str(), static_cast<long>(r.status), static_cast<long>(r.rttMs),
        static_cast<long>(r.replies));
    return true;
}

// Each row is traced as well as appended, under the table lock.
void CStaticRouteManager::DumpRoutes(std::string& out) {
    CCritSecLock lock(m_cs);
    out +=
        "\twildcard pattern, \tIP address or host name, \tDescription, \tValid Address, \tPing "
        "Resp\n";
    for (const auto& r : m_routes) {
        std::string row = "\t" + r->GetPattern() + "\t\t\t" + r->GetIPAddress() + "/" +
                          r->GetHostname() + "\t\t" + r->GetDescription() + "\t\t" +
                          (r->IsValid() ? "y" : "n") + "\t\t" + (r->IsPingAnswered() ? "y" : "n") +
                          "\n";
        OVLTraceMessage("%s", row.c_str());
        out += row;
    }
}

// ---- the route file ----

void LoadStaticRouteFile(CStaticRouteManager& manager, const StaticRouteLoad& load) {
    OVLTraceMessage("(SipServer)\tStart to load the local static route file.");
    // Cleared first, so a missing, empty or unreadable file leaves the table empty.
    manager.Clear();
    // "DNPHost.txt" is tried only when "DNPHost" cannot be opened as a regular file; the logged
    // path and errno are those of the last attempt.
    std::string path = load.folder + "/DNPHost";
    FILE* f = OpenRouteFile(path);
    if (!f) {
        path = load.folder + "/DNPHost.txt";
        f = OpenRouteFile(path);
    }
    if (!f) {
        OVLErrorMessageStatus(static_cast<uint32_t>(errno),
                              "(SipServer)\tFailed to open local static route file: [%s].",
                              path.c_str());
        ReportRouteFileEvent(load);
        return;
    }
    struct stat st {};
    // An empty file is logged only: no event and no ping.
    if (::fstat(::fileno(f), &st) == 0 && st.st_size == 0) {
        OVLTraceMessage("(SipServer)\tThe local static route file is empty.");
        std::fclose(f);
        return;
    }
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    int lineNo = 0;
    // getline grows buf to fit, so a line of any length is read whole before the length check; buf
    // is freed once after the loop.
    while ((len = ::getline(&buf, &cap, f)) >= 0) {
        ++lineNo;
        std::string line(buf, static_cast<size_t>(len));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.size() > kMaxLineLength) {
            OVLTraceMessage(
                "(SipServer)\tLine [%d] of the static route file is longer than [%d] "
                "characters; skipped.",
                lineNo, static_cast<int>(kMaxLineLength));
            continue;
        }
        StaticRouteFields fields;
        switch (ParseStaticRouteLine(line, fields)) {
            case RouteLine::Skip:
                continue;
            case RouteLine::ParseError:
                OVLTraceMessage("(SipServer)\tFailed to parse this record - unknown error.");
                continue;
            case RouteLine::AllEmpty:
                OVLTraceMessage(
                    "(SipServer)\tAll phone number fields are empty. This record will not be "
                    "inserted.");
                continue;
            case RouteLine::Ok:
                break;
        }
        auto route = std::make_unique<CStaticRoute>(fields.pattern);
        // Anything that is not dotted IPv4 is taken as a host name and resolved now, during the
        // load.
        if (!IsDottedIPv4(fields.address.c_str()))
            route->SetHostname(fields.address.c_str(), load.resolve);
        else
            route->SetIPAddress(fields.address.c_str());
        route->SetDescription(fields.description.c_str());
        // Every Ok line is added, valid or not, in file order; duplicate patterns are kept, and
        // FindRoute's first-of-equal rule then follows file order.
        manager.AddRoute(std::move(route));
        OVLTraceMessage("(SipServer)\tWildcard pattern: [%s], IP address: [%s], description: [%s].",
                        fields.pattern.c_str(), fields.address.c_str(), fields.description.c_str());
    }
    // getline returns -1 both at the end and on error; ferror tells them apart. Routes read before
    // an error stay in the table unpinged.
    const bool readFailed = std::ferror(f) != 0;
    std::free(buf);
    std::fclose(f);
    if (readFailed) {
        OVLTraceMessage("(SipServer)\tUnable to open local static route file: [%s].", path.c_str());
        ReportRouteFileEvent(load);
        return;
    }
    OVLTraceMessage("(SipServer)\tFinished loading local static route file.");
    // The load waits for this full round.
    manager.PingIPAddresses();
    // Counts valid routes, answered or not.
    if (manager.CountValidRoutes() == 0) {
        OVLTraceMessage("(SipServer)\tThe local static route file has no valid entry.");
        ReportRouteFileEvent(load);
    }
}

// ---- re-pinging ----

CStaticRoutePinger::CStaticRoutePinger(CStaticRouteManager* manager)
    : CThread("CStaticRoutePinger", false), m_pManager(manager) {}

CStaticRoutePinger::~CStaticRoutePinger() {
    // A thread still running is stopped before the object goes.
    if (IsRunning()) Stop();
}

void CStaticRoutePinger::OnMessage(int32_t id, void* /*data*/, int32_t /*param1*/,
                                   int32_t /*param2*/) {
    // Only ticks count. A tick with every valid route answered does nothing, but the thread keeps
    // ticking.
    if (id != kThreadMsgTick || !m_pManager->HasUnansweredRoutes()) return;
    int n = m_pManager->PingUnansweredRoutes();
    if (n > 0) OVLTraceMessage("(SRM)\tRoutes answering again: [%d].", n);
}
