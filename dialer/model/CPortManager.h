// The pool of the dialer's ports: one CPort per port-map entry, handed out
// in round-robin order, taken back, swept for stuck ports, throttled against
// a calls-per-second rate. Dispatch thread; the SIP dispatch thread reaches
// the pending dials and the lookup, the console the dumps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerComponents.h"
#include "dialer/model/CPort.h"

class CStatisticFeed;
class CPortGroupStats;
class CTelephonyAdapter;

// Lookup of a station among the dialer's ports; the call manager asks
// through the owner interface.
class CPortManagerBase : public CCallManagerOwner {
public:
    bool FindStation(const char* station, int32_t& port, int32_t& context) override = 0;
    virtual bool FindStation(const char* station, int32_t& port) = 0;
    bool FindStation(const char* station, int32_t& port, int32_t& context,
                     bool& agentPort) override = 0;
};

// Where the manager hands things it cannot finish itself.
struct PortManagerHooks {
    // Message 2010 to the dispatch thread: release a call instance (its
    // record goes back to the customer manager).
    std::function<void(CCallInstance*, const char* sender)> postReleaseCallInstance;
};

struct PortMapEntry {
    int32_t port = 0;
    std::string station;
};

class CPortManager : public CPortManagerBase, public IPortManager, public IFreePortCounter {
public:
    static constexpr int32_t kMaxPorts = 4000;

    // The process-wide manager (statistics feed, telephony adapter, the
    // process timer and port statistics).
    static CPortManager* Instance();

    // Null feed or adapter is fatal.
    CPortManager(CStatisticFeed* feed, CTelephonyAdapter* adapter, CThreadTimer* timer,
                 CPortGroupStats* stats);
    ~CPortManager() override;

    void SetHooks(PortManagerHooks hooks) { m_Hooks = std::move(hooks); }
    void SetDialerType(int32_t type) { m_DialerType = type; }
    int32_t GetDialerType() const { return m_DialerType; }

    // Builds the ports of a port map; false for an empty map.
    bool Init(const std::vector<PortMapEntry>& map, int32_t installedPorts = -1);
    // The collected map as configuration hands it over ({220, count, 0,
    // entries of dialer ID, port, station[12]}).
    void Init(const uint8_t* portMap, size_t length) override;
    // False when the count does not fit the bytes.
    static bool DecodePortMap(const uint8_t* portMap, size_t length,
                              std::vector<PortMapEntry>& out);
    CPort* AllocatePort(int32_t owner, CSkillGroup* group, int32_t state);
    void ReleasePort(int32_t portId, bool force);
    void ReleasePort(CPort* port, bool force);

    CPort* GetPort(int32_t portId);
    CPort* GetPortByOwner(int32_t portId, int32_t owner);
    CPort* GetPortByTransferTarget(int32_t owner, const CCall& call);
    CPort* GetAgentWaitingLongestTimr(CSkillGroup* group, int32_t owner, CPort* customerPort,
                                      std::string& target);

    int32_t CountFreePorts() override;
    bool AnyPortFree() override;
    void OnPortFreeChanged(bool free) override;
    void OnPortBlocked(CPort& port) override;
    int32_t CountDialingPorts();
    int32_t CountByOwner(int32_t owner);
    int32_t CountByOwnerAndGroup(int32_t owner, const CSkillGroup* group);
    int32_t CountByOwnerAndGroupID(int32_t owner, int32_t groupId);
    int32_t CountByOwnerGroupStates(int32_t owner, const CSkillGroup* group, const int32_t* states,
                                    int32_t count);
    int32_t CountIVRPorts();
    bool AllPortsFree();
    int32_t GetConfiguredPorts() const { return m_ConfiguredPorts; }

    // Table order iteration. Without the lock, for the dispatch thread;
    // ForEachPort takes the lock for callers on other threads.
    using Position = std::map<int32_t, CPort*>::iterator;
    bool GetStartPosition(Position& pos);
    CPort* GetNextPort(Position& pos);
    void ForEachPort(const std::function<void(CPort&)>& fn);
    // The ports in table order, for the dispatch thread's scans (the table
    // changes only with a new port map, on that thread).
    const std::vector<CPort*>& PortsInOrder() const { return m_PortList; }

    bool CheckForOrphans();
    void AddPendingDial(int32_t portId);
    void RemovePendingDial(int32_t portId);
    size_t PendingDialCount();
    bool UpdateThrottlePorts();

    void SetPortThrottle(double callsPerSecond) override;
    void SetTimeToFreeStuckPort(int32_t seconds);
    void SetHangupTime(int32_t seconds) override;
    void SetThrottleTime(int32_t seconds, int32_t factor);

    // Watermark of busy ports (the port statistics read and reset it).
    int32_t m_MaxBusyPorts = 0;
    int32_t m_LastMaxBusyPortsSent = 0;

    // CPortManagerBase
    bool FindStation(const char* station, int32_t& port, int32_t& context) override;
    bool FindStation(const char* station, int32_t& port) override;
    bool FindStation(const char* station, int32_t& port, int32_t& context,
                     bool& agentPort) override;

    // IPortManager
    int32_t GetBlockedPortCount() override;
    bool AreAllPortsFree() override { return AllPortsFree(); }
    void ClearAllPorts() override;
    void DumpPort(int32_t port, bool csv, std::string& out) override;
    void DumpPorts(bool csv, std::string& out) override;
    void SetThrottleTime(int32_t seconds) override {
        SetThrottleTime(seconds, m_PendingDialFactor);
    }
    void SetStuckPortTime(int32_t seconds) override { SetTimeToFreeStuckPort(seconds); }
    // Every free port to PORT_SEND_QUERY_DEVICE_REQ: the port-map
    // self-check asks the CTI server about each station.
    void QueryAllDevices() override;
    void SetPendingCuDialPortFactor(int32_t factor) override {
        SetThrottleTime(m_PortThrottleTime, factor);
    }

    double GetPortThrottle() const { return m_fPortThrottle; }
    uint32_t GetPortThrottleCount() const { return m_PortThrottleCount; }
    int32_t GetTimeToFreeStuckPort() const { return m_dwTimeToFreeStuckPort; }
    int32_t GetHangupTime() const { return m_HangupTime; }
    int32_t GetThrottleTime() const { return m_PortThrottleTime; }
    int32_t GetPendingDialFactor() const { return m_PendingDialFactor; }

private:
    void PostReleaseCallInstance(CCallInstance* instance);
    bool IsFree(const CPort& port, int64_t now) const;
    bool IsThrottled(int32_t owner) const;
    bool UpdateThrottlePortsLocked();
    void ReleaseLocked(CPort* port, bool force);
    void LogStuck(CPort& port, int64_t now, bool& dumped);
    int32_t CountFreeLocked();
    void AppendPortLine(CPort& port, bool csv, std::string& out);

    std::map<int32_t, CPort*> m_Ports;
    std::vector<CPort*> m_PortList;  // the table's ports in its order, for scans
    // Each station name's first port in table order: every CTI event asks for
    // its device's port. Rebuilt when a station name changes anywhere.
    std::unordered_map<std::string, CPort*> m_ByStation;
    std::optional<uint32_t> m_StationsIndexed;  // the station changes it was built at
    // Ports with owner NONE and IDLE, kept as they change: the dispatch tick
    // and every allocation ask, and a walk of 4000 ports each time is too slow.
    std::atomic<int32_t> m_FreeCount{0};
    // Blocked ports whose alarm is not raised yet, in table order.
    std::map<int32_t, CPort*> m_BlockedPorts;
    std::recursive_mutex m_Lock;
    int32_t m_ConfiguredPorts = 0;
    uint32_t m_AllocationCount = 0;
    CStatisticFeed* m_pRTFeed;
    int32_t m_dwTimeToFreeStuckPort = 1200;
    int32_t m_HangupTime = 2;
    int32_t m_PendingDialFactor = 2;
    double m_fPortThrottle = 5.0;
    int32_t m_PortThrottleTime = 2;
    uint32_t m_PortThrottleCount = 10;
    CTelephonyAdapter* m_pTelephonyAdapter;
    // Port number and tick of each pending dial, unordered; room for every
    // port is kept so a dial never allocates.
    std::vector<std::pair<int32_t, uint32_t>> m_PendingDials;
    void StampPendingDial(int32_t portId);
    void ErasePendingDial(int32_t portId);
    int32_t m_NextIndex = 0;
    int32_t m_LowestPortID = -1;
    uint8_t m_bNoPortsLogged = 0;
    int32_t m_DialerType = 3;
    CThreadTimer* m_pTimer;
    CPortGroupStats* m_pStats;
    PortManagerHooks m_Hooks;
};
