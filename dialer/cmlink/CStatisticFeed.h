// The worker that sends the campaign manager's real-time views of ports and
// calls (290..370) and the record-dialed records (810). Builders run on any
// thread and post the finished record to the feed's queue; the feed thread
// sends it. Record-dialed records that could not be sent are kept and sent
// again before the next message.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "dialer/base/DialerComponents.h"
#include "runtime/CThread.h"

class CStatisticFeed : public CThread, public IStatisticFeed {
public:
    static constexpr size_t kPortRecordSize = 44;
    static constexpr size_t kCallRecordSize = 40;

    // Created and started on first call.
    static CStatisticFeed* Instance();

    // sender sends one message on the current link; false when not sent.
    // Without one the link of the process's components is used.
    using Sender = std::function<bool(const uint8_t*, size_t)>;
    explicit CStatisticFeed(Sender sender = {});
    ~CStatisticFeed() override;

    void PortAllocated(int32_t port, int32_t skillGroupId);
    void PortReleased(int32_t port, int32_t skillGroupId);
    void ReservationCallPlaced(int32_t recordId, int32_t port, int32_t skillGroupId,
                               int32_t campaignId, int32_t queryRuleId);
    void AgentReserved(int32_t recordId, int32_t port, const char* agent, int32_t skillGroupId,
                       int32_t campaignId, int32_t queryRuleId);
    void CustomerDialed(int32_t port, int32_t recordId, int32_t skillGroupId, int32_t campaignId,
                        int32_t queryRuleId);
    void CustomerDisconnected(int32_t port, int32_t recordId, int32_t skillGroupId,
                              int32_t campaignId, int32_t queryRuleId);
    void CallEstablished(int32_t recordId, int32_t campaignId, int32_t queryRuleId,
                         const char* agent);
    void CallCleared(int32_t recordId, int32_t campaignId, int32_t queryRuleId);
    void RecordClosed(int32_t recordId, int32_t campaignId, int32_t queryRuleId);
    void QueueRecordDialed(int32_t recordId, int32_t campaignId, int32_t queryRuleId, int32_t zone);
    void RemoveQueuedRecordDialed(int32_t recordId, int32_t campaignId, int32_t queryRuleId);

    void SetRealTimeFeedEnabled(bool flag) { m_bRealTimeFeed.store(flag); }
    void SetRealTimePortFeed(bool runs) override { SetRealTimeFeedEnabled(runs); }
    bool IsRealTimeFeedEnabled() const { return m_bRealTimeFeed.load(); }
    size_t QueuedRecordDialedCount();

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

private:
    void PostPortRecord(int32_t threadMessage, int32_t type, int32_t port, int32_t recordId,
                        int32_t skillGroupId, int32_t campaignId, int32_t queryRuleId,
                        const char* text);
    void PostCallRecord(int32_t threadMessage, int32_t type, int32_t recordId, int32_t campaignId,
                        int32_t queryRuleId, const char* text, int32_t zone);
    bool Send(const uint8_t* record, size_t length);
    void SendQCallStatusMsg();

    std::mutex m_Lock;
    std::deque<std::vector<uint8_t>> m_Queue;  // head first
    std::atomic<bool> m_bRealTimeFeed{true};
    Sender m_Sender;
};
