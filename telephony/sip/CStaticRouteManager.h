// The static route table: which host a live customer is transferred to, by
// the number dialled for the transfer. Loaded from a local text file when
// the SIP server starts; each route's address is pinged so a transfer uses
// only an address that answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "runtime/CCritSecLock.h"
#include "runtime/CThread.h"
#include "telephony/sip/IcmpPinger.h"

class ISipCampaignEventReporter;

// A host name to its first IPv4 address, dotted; false with the error.
using StaticRouteResolver =
    std::function<bool(const char* host, std::string& dotted, uint32_t& error)>;
bool ResolveRouteHost(const char* host, std::string& dotted, uint32_t& error);

// True for a dotted IPv4 address the address parser takes; the broadcast
// address is not one (the parser returns it as its failure value).
bool IsDottedIPv4(const char* text);

// "?" matches one character, "!" whatever follows (nothing included), any
// other character itself; without "!" the lengths must agree.
bool MatchRoutePattern(const char* pattern, const char* number);

struct StaticRouteFields {
    std::string pattern;
    std::string address;
    std::string description;
};
enum class RouteLine {
    Skip,        // empty or a comment
    ParseError,  // fewer than two fields
    AllEmpty,    // the three fields are empty
    Ok,
};
// One line of the route file; fields is filled for Ok.
RouteLine ParseStaticRouteLine(const std::string& line, StaticRouteFields& fields);

class CStaticRoute {
public:
    explicit CStaticRoute(std::string pattern) : m_strPattern(std::move(pattern)) {}

    // Resolves the name; the route stays invalid, without an address, when
    // it cannot be resolved.
    void SetHostname(const char* name, const StaticRouteResolver& resolve = ResolveRouteHost);
    void SetIPAddress(const char* text);
    void SetDescription(const char* text) { m_strDescription = text ? text : ""; }

    const std::string& GetPattern() const { return m_strPattern; }
    const std::string& GetIPAddress() const { return m_strIPAddress; }
    const std::string& GetHostname() const { return m_strHostname; }
    const std::string& GetDescription() const { return m_strDescription; }
    bool IsValid() const { return m_bValid; }
    // Re-pinging may change it while transfers read it.
    bool IsPingAnswered() const { return m_bPingAnswered.load(); }
    void SetPingAnswered(bool on) { m_bPingAnswered = on; }

private:
    std::string m_strPattern;
    std::string m_strIPAddress;
    std::string m_strHostname;
    std::string m_strDescription;
    bool m_bValid = false;
    std::atomic<bool> m_bPingAnswered{false};
};

class CStaticRouteManager {
public:
    static CStaticRouteManager* Instance();
    CStaticRouteManager();
    ~CStaticRouteManager();

    void AddRoute(std::unique_ptr<CStaticRoute> route);
    bool RemoveRoute(const CStaticRoute* route);
    void Clear();
    // The route with the longest pattern matching the number (the first of
    // equally long ones), or null. Routes live until removed or cleared.
    const CStaticRoute* FindRoute(const char* number);
    int CountValidRoutes();
    size_t GetRouteCount();
    // One echo to each valid route.
    void PingIPAddresses();
    // One echo to each valid route that has not answered yet; returns how
    // many of them answer now.
    int PingUnansweredRoutes();
    bool HasUnansweredRoutes();
    void DumpRoutes(std::string& out);

    // Tests replace the ICMP side.
    void SetPinger(std::unique_ptr<IIcmpPinger> pinger);
    // The dialer instance named in the route file's event.
    void SetInstanceName(const std::string& name) {
        CCritSecLock lock(m_cs);
        m_strInstanceName = name;
    }
    std::string GetInstanceName() {
        CCritSecLock lock(m_cs);
        return m_strInstanceName;
    }

private:
    // Pings the valid routes (only the unanswered ones when asked) outside
    // the table lock, so lookups do not wait for the echoes. Returns how
    // many answered.
    int PingRoutes(bool unansweredOnly);
    bool PingIPAddress(CStaticRoute& route);

    CriticalSection m_cs;  // the table
    std::list<std::shared_ptr<CStaticRoute>> m_routes;
    std::string m_strInstanceName;
    CriticalSection m_csPing;  // the pinger: one round at a time
    std::unique_ptr<IIcmpPinger> m_pPinger;
};

// Reads the route file ("DNPHost", else "DNPHost.txt", in the folder) into
// the manager, replacing what it held, and pings the routes.
struct StaticRouteLoad {
    std::string folder = ".";
    ISipCampaignEventReporter* reporter = nullptr;
    std::string instanceName;
    StaticRouteResolver resolve = ResolveRouteHost;
};
void LoadStaticRouteFile(CStaticRouteManager& manager, const StaticRouteLoad& load);

// Pings unanswered routes again at an interval, so a route whose host was
// down at start becomes usable once it answers.
class CStaticRoutePinger : public CThread {
public:
    explicit CStaticRoutePinger(CStaticRouteManager* manager);
    ~CStaticRoutePinger() override;
    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}
    bool Start(int32_t intervalMs) { return CThread::Start(kThreadModeTick, intervalMs); }

private:
    CStaticRouteManager* m_pManager;
};

inline constexpr int32_t STATIC_ROUTE_REPING_MS = 60000;
