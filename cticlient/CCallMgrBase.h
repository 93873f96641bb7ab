// The call manager: follows the calls and agents that concern the dialer from
// the CTI server's messages and hands them to the dialer core as call
// records. It is the connection's one listener: every handler runs on the
// receive thread of the side that sent the message, under the manager's lock.
//
// Calls the server named are filed by their call id; requests waiting for an
// answer that names no call are filed apart, by the key derived from their
// invoke id, so a server call id can never meet a pending key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "cticlient/CTIConnection.h"
#include "runtime/CCritSecLock.h"

class BaseMSG;

class CCallMgrBase : public CCallManager, public ICTIProxyListener {
public:
    static constexpr int32_t kDefaultMaxCallAge = 10800;

    // owner may be null (no device is a dialer port). The connection hands
    // it no message before Start.
    CCallMgrBase(CCallManagerOwner* owner, std::unique_ptr<ICTIConnection> connection);
    ~CCallMgrBase() override;
    CCallMgrBase(const CCallMgrBase&) = delete;
    CCallMgrBase& operator=(const CCallMgrBase&) = delete;

    // Becomes the connection's listener, which starts the sessions. Called
    // once the manager is fully built (CreateCallManager does): a receive
    // thread may call it from the first moment, and a manager still under
    // construction would be reached half-made.
    void Start();

    // ICTIProxyListener: one dispatch under the lock. The events it raises
    // reach the listeners once the lock is let go, in the order raised, each
    // a copy of the call as it stood: requests made meanwhile on other
    // threads need not wait for the listeners. The messages of both sides'
    // receive threads still reach the listeners one after the other.
    void OnMessage(BaseMSG& message) final;
    virtual bool Dispatch(BaseMSG& message);

    // CCallManager
    CEventDistributor& Listeners() override { return m_distributor; }
    int32_t GetCallCount() override;
    void SetStuckCallTime(int32_t seconds) override;
    void DumpCallsForDevice(const char* device, std::string& out) override;
    void DumpCalls(std::vector<std::string>& lines, int32_t maxLines) override;
    CCall* CreateCall(int32_t callId, const char* device, int32_t port) override;
    CCall* CreateTransferCall(int32_t callId, const char* target, int32_t port,
                              const char* customerPhone) override;
    void RemoveCall(int32_t callId) override;
    CCall* FindCallByDevice(const char* device) override;
    void ForceSessionClosed() override;
    CCall* AddPendingCall(int32_t invokeId, uint32_t key, const char* device,
                          int32_t port) override;
    void SetCallInvokeID(const CCall& call, int32_t invokeId) override;
    void SetCallInvokeID(int32_t callId, int32_t invokeId) override;
    bool SetMakeCallFlag(const char* device) override;
    void RecordAgentExtension(const char* extension, const char* agent) override;

    // Tests replace the clock (seconds) and the dialer state.
    void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }
    void SetDialerStateSource(CDialerStateSource* source) { m_stateSource = source; }
    int32_t MaxCallAge() const { return m_maxCallAge; }
    uint16_t PeripheralID() const { return m_peripheralId; }
    SpinningCriticalSection& Lock() { return m_cs; }
    ICTIConnection& Connection() { return *m_connection; }

    static const char* GetEventName(int32_t kind);

protected:
    // Closes the sessions once; a derived manager calls it first thing in its
    // destructor, before its own handlers are gone.
    void Shutdown();

    // Handlers, one per message type the manager follows.
    virtual void OnClientSessionClosedEvent(BaseMSG* message);
    virtual void OnClientSessionOpenedEvent();
    virtual void OnSystemEvent(BaseMSG& m);
    virtual void OnAgentStateEvent(BaseMSG& m);
    virtual void OnBeginCallEvent(BaseMSG& m);
    virtual void OnCallClearedEvent(BaseMSG& m);
    virtual void OnEndCallEvent(BaseMSG& m, int64_t callId);
    virtual void OnCallQueuedEvent(BaseMSG& m);
    virtual void OnCallDeliveredEvent(BaseMSG& m);
    virtual void OnCallEstablishedEvent(BaseMSG& m);
    virtual void OnCallFailedEvent(BaseMSG& m);
    virtual void OnCallTransferredEvent(BaseMSG& m);
    virtual void OnCallHeldEvent(BaseMSG& m);
    virtual void OnCallDataUpdateEvent(BaseMSG& m);
    virtual void OnQuerySkillGroupStatisticsConf(BaseMSG& m);
    virtual void OnControlFailureConf(BaseMSG& m);
    virtual void OnFailureConf(BaseMSG& m);
    virtual void OnSetDeviceAttributesConf(BaseMSG& m);
    virtual void OnHeartbeatConf(BaseMSG& m);
    virtual void OnQueryAgentStateConf(BaseMSG& m);
    virtual void OnSnapshotDeviceConf(BaseMSG& m);
    virtual void OnSnapshotCallConf(BaseMSG& m);
    virtual void OnStandbyActiveEvent(BaseMSG& m);
    virtual void OnActiveMaintenanceRequest(BaseMSG& m);
    void OnActiveMaintenanceEvent(BaseMSG& m);
    void OnSetAgentStateConf(BaseMSG& m);

    // The table. FindCall looks among the server's calls only.
    CCall* FindCall(int64_t callId, bool remove);
    std::unique_ptr<CCall> TakeOut(CCall* call);
    void File(std::unique_ptr<CCall> call);  // under its call id, replacing
    std::unique_ptr<CCall> NewCall();
    // A record the dialer core files itself, not yet filed.
    std::unique_ptr<CCall> NewDialerCall(int32_t callId, const char* device, int32_t port);
    CCall* FindCallByInvokeID(int32_t invokeId);
    CCall* FindCallByInstrument(const char* device);
    CCall* FindCallByTransferNumber(const char* number);
    CCall* FindCallByTransferTarget(const char* device);
    bool CheckForDups(const char* device, int32_t kind);
    // Sets the station of a call filed among the server's calls under its
    // call id, keeping the duplicate check's notes in step.
    void SetFiledStation(CCall& call, const char* device);
    bool CheckForOrphans(int32_t maxAge);
    void EndAllCalls();

    void Fire(CCall& call, int32_t kind);
    void FireCallEvent(CCall& call) { m_distributor.FireEvent(&call); }
    // The owner's two lookups.
    bool IsPort(const char* device, int32_t& port);
    bool IsPort(const char* device, int32_t& port, bool& reservation);
    bool DialerActive();
    int64_t Now() const { return m_clock ? m_clock() : static_cast<int64_t>(std::time(nullptr)); }
    std::string AgentForExtension(const char* extension);
    // The record of a request: the first whose invoke id is the message's.
    CCall* RequestRecord(BaseMSG& m);

private:
    template <typename Fn>
    CCall* FindFirst(Fn&& match);
    // The invoke counter came round to an id that a pending request still
    // holds: that request was never answered and is dropped (kind 24), so
    // the new request's answer cannot reach it. `keep`: the new request's
    // record. A known call keeping an old id is passed over by the lookup.
    void ReleaseInvokeID(int32_t invokeId, const CCall* keep);
    // Every filing of a call and every invoke id given to a filed call is
    // noted here, so a request's answer finds its record without a scan of
    // both tables (most of the receive thread's time with hundreds of
    // requests in flight). Notes are checked against the table when used.
    struct InvokeHolder {
        bool pending;
        uint32_t key;
    };
    void Note(const CCall& call, bool pending, uint32_t key);
    CCall* Holder(const InvokeHolder& h);
    // The holders of an invoke id, pending before known calls, each table by key.
    std::vector<InvokeHolder> HoldersOf(int32_t invokeId);
    // Every filing of a call that has a station notes it, for the duplicate
    // check each begin call makes (a scan of every call was a tenth of the
    // receive thread with 500 calls up). Notes are checked against the table
    // when used and rebuilt when the stale ones outnumber the records.
    void NoteStation(const CCall& call, bool pending, uint32_t key);
    // The first call with this station in the scan's order: known calls
    // before pending ones, each table by key.
    CCall* FindByStation(const char* device);

    SpinningCriticalSection m_cs;
    CEventDistributor m_distributor;
    // While OnMessage holds the lock, Fire keeps copies here (every Fire is
    // made under the lock, so no other thread's can land here).
    int m_deferDepth = 0;
    std::vector<CCall> m_deferred;
    // Held by OnMessage from before it takes m_cs until its events are out;
    // recursive for a listener that hands the manager a message itself.
    std::recursive_mutex m_messageOrder;
    std::map<uint32_t, std::unique_ptr<CCall>> m_calls;    // by server call id
    std::map<uint32_t, std::unique_ptr<CCall>> m_pending;  // by invoke-derived key
    std::unordered_multimap<int32_t, InvokeHolder> m_byInvoke;
    std::unordered_multimap<std::string, InvokeHolder> m_byStation;
    // No filed call was created before this (seconds): the orphan check
    // need not look while none can be stale. Unset with nothing filed.
    std::optional<int64_t> m_oldestCreation;
    std::unordered_map<std::string, std::string> m_extensions;
    CCallManagerOwner* m_owner;
    std::unique_ptr<ICTIConnection> m_connection;
    CDialerStateSource* m_stateSource = nullptr;
    std::function<int64_t()> m_clock;
    int32_t m_maxCallAge = kDefaultMaxCallAge;
    std::atomic<bool> m_shutDown{false};
    uint16_t m_peripheralId;
};

// Trace lines of the CTI client (class 0x200).
void CtiTrace(uint32_t level, int32_t port, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The process trace mask has bit 0x4 (the optional detail of failures).
bool CtiDetailTrace();
