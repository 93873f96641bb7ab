// Where customer records enter and leave the dialer: batches from the
// campaign manager become records in their skill groups, ports ask for the
// next record (or wait for the next batch), and every record comes back
// here to be returned with its result (170/530). A record that cannot be
// returned is kept and sent again, so each one goes back exactly once.
// Dispatch thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <utility>

#include "dialer/base/DialerComponents.h"

class CCustomer;
class CPort;
class CSkillGroup;
class CStatisticFeed;
struct CCallInstance;

struct CustomerManagerHooks {
    // 2020 (dialer port) or 2030 (preview reservation port) with the port.
    std::function<void(int32_t message, CPort* port)> postRecordAnswer;
    // 2010 with a call instance.
    std::function<void(CCallInstance*)> postReleaseCallInstance;
};

class CCustomerManager : public ICustomerManager {
public:
    static constexpr int32_t kMsgCampaignManager = 140;
    static constexpr int32_t kMsgGetRecord = 2000;
    static constexpr int32_t kMsgRecordDone = 2010;
    static constexpr int32_t kMsgRecordAnswer = 2020;
    static constexpr int32_t kMsgPreviewRecordAnswer = 2030;
    static constexpr int32_t kMsgResetRecord = 2040;
    static constexpr int32_t kMsgReleaseAll = 2090;
    static constexpr int32_t kMsgTick = 9996;

    static CCustomerManager* Instance();
    CCustomerManager() = default;
    ~CCustomerManager() override;

    void SetHooks(CustomerManagerHooks hooks) { m_Hooks = std::move(hooks); }
    void SetStatisticFeed(CStatisticFeed* feed) { m_pFeed = feed; }
    void SetDialerType(int32_t type) { m_DialerType = type; }
    void SetIntervals(int32_t waitSeconds, int32_t retryTicks, int32_t scanTicks);

    // ICustomerManager. 140 carries (payload, length in param1).
    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    // The stop: every record still held goes back, personal callbacks that
    // would wait for another attempt included, and the records waiting for
    // the link get a last try.
    void ReleaseAllRecord() override;
    void SetPeripheralID(int32_t id) override { m_PeripheralID = id; }
    void SetTimes(int32_t timeToWaitForRecord, int32_t timeToRetryCustomerRequest,
                  int32_t skillGroupQueryDelay) override {
        SetIntervals(timeToWaitForRecord, timeToRetryCustomerRequest, skillGroupQueryDelay);
    }

    // Campaign-manager packet (from its type word on).
    void HandleMessage(const uint8_t* payload, size_t length);
    void HandleRegularRecords(const uint8_t* payload, size_t length);
    void HandleCallbackRecords(const uint8_t* payload, size_t length);
    int32_t GetRecord(CPort* port, bool answerAtOnce);
    void SendRecord(CPort* port, CCustomer* record);
    void RecordDone(CCallInstance* instance);
    void ResetRecord(CCallInstance* instance);
    void ReleaseCallInstance(CPort* port);
    bool SendCloseRecord(CCustomer* record);
    bool QueryCampaignManager(CSkillGroup* group);
    void DisableSkillGroup(CSkillGroup* group);
    void ReleaseAllRecord(CSkillGroup* group, int32_t param);
    void ReleaseRecords(CSkillGroup* group, bool disableAfterwards);
    void ServeWaitingPorts(CSkillGroup* group);
    bool HasReservedAgents();
    void OnTick();

    size_t PendingCloseCount() const { return m_PendingClose.size(); }
    int32_t GetTimeToWaitForRecord() const { return m_TimeToWaitForRecord; }
    int32_t GetTimeToRetryCustomerRequest() const { return m_TimeToRetryCustomerRequest; }
    int32_t GetSkillGroupQueryDelay() const { return m_SkillGroupQueryDelay; }
    int32_t GetPeripheralID() const { return m_PeripheralID; }
    size_t WaitingPortCount() const { return m_WaitingPorts.size(); }

private:
    void HandleIdleResult(CCustomer* record);
    bool KeepForReservedAgents(const CSkillGroup& group, int32_t count) const;
    void ReleaseOne(CSkillGroup* group, CCustomer* record);
    void ResendPendingClose();

    std::list<std::pair<CPort*, int64_t>> m_WaitingPorts;  // port, wait start
    std::list<CCustomer*> m_PendingClose;                  // new failures at the head
    int32_t m_ResendTicks = 0;
    int32_t m_TimeToWaitForRecord = 5;
    int32_t m_TimeToRetryCustomerRequest = 30;
    int32_t m_ScanTicks = 0;
    int32_t m_SkillGroupQueryDelay = 0;
    int32_t m_PeripheralID = 0;
    int32_t m_DialerType = 3;
    bool m_bStopping = false;
    CStatisticFeed* m_pFeed = nullptr;
    CustomerManagerHooks m_Hooks;
};
