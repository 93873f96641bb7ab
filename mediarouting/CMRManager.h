// The media-routing manager: the one object that accepts the VQR's
// connection (through the SCI thread), runs the session, keeps one task per
// dialogue and turns the dialer core's requests into tasks. A worker thread
// with a 1-second tick; everything that touches media-routing state runs on
// it under the manager lock. Results go to the MRListener.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mediarouting/CMRTask.h"
#include "mediarouting/MRLinkSettings.h"
#include "mediarouting/MRListener.h"
#include "mediarouting/SCIThread.h"
#include "mediarouting/TransportProtocol.h"
#include "runtime/CCritSecLock.h"
#include "runtime/CThread.h"

// Manager message ids.
enum : int32_t { MRMGR_MSG_REQUEST = 170, MRMGR_MSG_FRAME = 180, MRMGR_MSG_STOP = 5000 };

// Sub-kinds of MRMGR_MSG_REQUEST.
enum : int32_t {
    MR_REQ_VQR_CONNECTED = 1,
    MR_REQ_VQR_DISCONNECTED = 2,
    MR_REQ_RESERVE_AGENT = 3,
    MR_REQ_CANCEL_RESERVATION = 4,
    MR_REQ_RELEASE_TASK = 5,
    MR_REQ_TARGET = 6,
    MR_REQ_CANCEL_TARGET = 7,
    MR_REQ_RELEASE_TARGET = 8,
};

// A target request as the manager keeps it until it is sent.
struct CLIENT_TARGET_ACQUISITION_REQUEST_MSG {
    int32_t port = -1;
    char service[32] = {};
    char phoneNumber[40] = {};
    int32_t preferredAgent = -1;
    CMRTask* task = nullptr;  // owned by whoever holds the record
};

// The data of MRMGR_MSG_REQUEST.
struct MRRequestRecord {
    int32_t subKind = 0;
    uint8_t payload[1500] = {};
};

class CMRManager : public CThread, public SCISink {
public:
    static constexpr uint32_t kInitialBufferSize = 1024;
    // Ticks a connected VQR may take to open its session before it loses
    // the connection slot.
    static constexpr uint32_t kDefaultOpenWaitTicks = 30;

    // tickMs 0 starts no tick of its own: the owner drives the clock with
    // PostTick (tests).
    explicit CMRManager(MRListener* listener, int32_t tickMs = 1000);
    ~CMRManager() override;

protected:
    // For a derived manager (a test's fake): the thread starts only with
    // StartThread, which its constructor calls last, and its destructor
    // calls Shutdown first; a thread running while the derived part is
    // built or torn down would reach it half-made.
    struct StartLater {};
    CMRManager(MRListener* listener, int32_t tickMs, StartLater);
    void StartThread();

public:

    // The listening address and TLS material (the dialer key's values); used
    // by the next Configure.
    void SetLinkSettings(const MRLinkSettings& settings);
    // The dialer core's operations are virtual so its tests can stand a fake in.
    virtual bool Configure(int32_t tcpPort, uint32_t peripheralID, int32_t mrDomainID,
                           uint8_t taskTimeout, uint8_t secure);
    virtual bool Activate();
    virtual void Deactivate();
    virtual bool Shutdown();

    virtual bool ReserveAgentFromService(const char* service, int32_t port, int32_t preferredAgent);
    virtual bool CancelReservation(int32_t port);
    virtual bool ReleaseTask(int32_t port);
    bool RequestTargetFromService(const char* service, const char* phoneNumber, int32_t port,
                                  int32_t preferredAgent, const Element_ECCValue* eccList);

    // Encodes and sends one message; false (logged) when it cannot be
    // encoded or sent.
    bool SendMsg(const MR_Message& msg);

    // One tick of the manager's clock, queued like the thread's own.
    void PostTick();
    void SetOpenWaitTicks(uint32_t ticks) { m_OpenWaitLimit = ticks; }
    // Ticks handled so far (tests wait on it after PostTick).
    uint64_t GetTicksHandled() const { return m_TicksHandled.load(); }

    // State the dialer core and tests read without the lock.
    virtual bool IsConnected() const { return m_Connected.load(); }
    bool IsSessionOpen() const { return m_SessionOpen.load(); }
    uint16_t LocalPort() const { return m_Link.LocalPort(); }
    // What the last Configure was given (read after it, on the caller's side).
    uint32_t GetPeripheralID() const { return m_PeripheralID; }
    bool IsSecure() const { return m_Secure != 0; }
    int32_t GetTaskCount() const { return m_TaskCount.load(); }
    int32_t GetPendingTasks() const { return m_PendingTasksSeen.load(); }
    uint64_t GetIdleLimit() const { return m_IdleLimit.load(); }
    const CMRTask* FindTaskByPyxTaskID(int32_t high, int32_t low) const;

    // CThread
    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

    // SCISink (SCI thread)
    void OnVqrConnected() override;
    void OnFrame(std::unique_ptr<SCIMsg> message) override;
    void OnVqrDisconnected() override;

private:
    int32_t m_tickMs;
    using TaskMap = std::unordered_map<int32_t, std::unique_ptr<CMRTask>>;

    void PostRequest(int32_t subKind, const void* payload, size_t length, bool hurry = true);
    void Report(const MREventRecord& record);
    void HandleRequest(const MRRequestRecord& request);
    void HandleFrame(const SCIMsg& msg);
    void OnTick();
    void HandleDisconnected();

    bool ProcessReserveAgentFromService(int32_t port, const char* service, int32_t preferredAgent);
    bool ProcessRequestTargetFromService(CLIENT_TARGET_ACQUISITION_REQUEST_MSG& request);
    bool FlushPendingTaskRequest();
    // Sends the frames held back for a burst; on failure their tasks are
    // dropped as a failed send of their own would drop them.
    bool FlushOutgoing();
    void FlushHeldFrames();  // once the queue is drained
    bool ProcessReservationCancel(int32_t port, bool target);
    void ProcessReleaseTask(int32_t port);

    // Task map with its port index.
    void InsertTask(std::unique_ptr<CMRTask> task);
    CMRTask* FindTaskByPort(int32_t port);
    CMRTask* FindTask(int32_t dialogueID);
    void RemoveTask(int32_t dialogueID);
    // Drops every live task, telling the dialer core for each port.
    void DropAllTasks(int32_t reason);
    // Drops the tasks still waiting for the VQR's answer, telling the dialer core.
    void DropWaitingTasks(int32_t reason);

    // Per-dialogue messages.
    void RecvDoThisWithTaskMsg(const uint8_t* frame, uint32_t length);
    void RecvNewTaskFailureEventMsg(const uint8_t* frame, uint32_t length);
    void RecvRunApplicationScriptReqMsg(const uint8_t* frame, uint32_t length);
    void RecvTerminateDialogueRespMsg(const uint8_t* frame, uint32_t length);
    void RecvRoutingEnabledEventMsg(const uint8_t* frame, uint32_t length);
    void RecvRoutingDisabledEventMsg(const uint8_t* frame, uint32_t length);
    void RecvCancelMsg(const uint8_t* frame, uint32_t length);
    void RecvRegisterVariablesResp(const uint8_t* frame, uint32_t length);

    // The session (CMRSession.cpp).
    void RecvOpenReqMsg(const uint8_t* frame, uint32_t length);
    void RecvHeartbeatReqMsg(const uint8_t* frame, uint32_t length);
    void RecvCloseReqMsg(const uint8_t* frame, uint32_t length);
    bool SendOpenConfMsg(int32_t invokeID, int32_t status);
    bool SendHeartbeatConfMsg(int32_t invokeID);
    bool SendCloseConfMsg(int32_t invokeID);
    bool RegisterVariables();
    void IdleTimeout();
    void CheckIdle();
    void CheckOpenWait();

    MRListener* m_pListener;
    CriticalSection m_Lock;

    TaskMap m_Tasks;
    std::unordered_multimap<int32_t, int32_t> m_TasksByPort;  // port -> dialogue ID
    std::atomic<int32_t> m_TaskCount{0};
    std::map<int32_t, CLIENT_TARGET_ACQUISITION_REQUEST_MSG> m_QueuedRequests;
    int32_t m_PendingTasks = 0;
    std::atomic<int32_t> m_PendingTasksSeen{0};
    int32_t m_NextQueueKey = 0;

    TransportProtocol m_Link;
    MRLinkSettings m_LinkSettings;
    std::unique_ptr<SCIThread> m_pSCIThread;
    uint32_t m_TcpPort = 0;
    bool m_Configured = false;
    std::atomic<bool> m_Active{false};
    uint8_t m_Secure = 0;
    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_SessionOpen{false};
    uint8_t m_TaskTimeout = 0;

    std::vector<uint8_t> m_SendBuffer;
    // Reservations asked together: their NEW_TASK frames are held back while
    // more requests wait on the queue, and leave together once the burst is
    // handled, or every 8 KB so the peripheral can start on the first ones.
    // Manager thread only.
    static constexpr size_t kMaxOutgoing = 8 * 1024;
    std::vector<uint8_t> m_Outgoing;
    std::vector<int32_t> m_OutgoingTasks;  // dialogue IDs of the held frames
    bool m_HoldBack = false;               // SendMsg may hold the frame back
    bool m_HeldBack = false;               // and did

    std::string m_VqrVersion;
    std::atomic<uint64_t> m_IdleTicks{0};
    std::atomic<uint64_t> m_IdleLimit{0};
    int16_t m_InterfaceVersion = 0;
    std::string m_VqrHostName;
    uint32_t m_PeripheralID = 0;
    int32_t m_MRDomainID = 0;

    // Connection slot supervision: a VQR that does not open its session in
    // time is disconnected.
    bool m_AwaitingOpen = false;
    // The link session the events to the listener belong to (manager thread).
    int32_t m_RoutingSession = -1;
    uint32_t m_OpenWaitTicks = 0;
    uint32_t m_OpenWaitLimit = kDefaultOpenWaitTicks;

    bool m_Stopped = false;
    std::atomic<uint64_t> m_TicksHandled{0};
};

// The dialer core's single manager.
// Read by the dispatch thread's status step while start-up sets it.
extern std::atomic<CMRManager*> g_pMRManager;
