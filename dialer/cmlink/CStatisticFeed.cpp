/*
 * Builds fixed-size statistic records for the campaign manager on the caller's thread, encodes
 * them and posts each to this worker's thread queue under an id that OnMessage switches on. On the
 * worker thread, OnMessage first retries any held record-dialed records, then sends the posted
 * record through the injected Sender or, without one, the process components' sender. Port records
 * are sent only while the real-time feed flag is set. A call record whose send fails is not
 * retried, while a record-dialed record whose send fails is kept in m_Queue for the next message.
 * m_Lock guards m_Queue and also serialises the posting calls.
 */
#include "dialer/cmlink/CStatisticFeed.h"

#include <cstring>
#include <new>

#include "dialer/cmlink/CMMessages.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"

namespace {

// Written into the ClientType field of every record built here.
constexpr int32_t kClientType = 10;

// Thread messages of the records.
constexpr int32_t kMsgPortAllocated = 2500;
constexpr int32_t kMsgPortReleased = 2510;
constexpr int32_t kMsgReservationCall = 2520;
constexpr int32_t kMsgAgentReserved = 2530;
constexpr int32_t kMsgCustomerDialed = 2540;
constexpr int32_t kMsgCustomerDisconnected = 2550;
constexpr int32_t kMsgCallEstablished = 2560;
constexpr int32_t kMsgCallCleared = 2570;
constexpr int32_t kMsgRecordClosed = 2580;
// These ids only choose the branch in OnMessage; the record's own MessageType is the separate type
// argument each builder passes. kMsgRecordDialed is the only id whose failed sends are held for
// retry.
constexpr int32_t kMsgRecordDialed = 2620;

// Copies at most size - 1 bytes and ends the copy with a NUL: a 10-character text into a field of
// size 8 stores seven characters and the terminator. A null text leaves the field as it was.
void CopyText(char* field, size_t size, const char* text) {
    if (text == nullptr) return;
    size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

}  // namespace

// The function-local static makes construction and Start run once, on the first call, even with
// concurrent callers; later calls return the same pointer. This instance gets the default empty
// Sender, so it sends through the process's components.
CStatisticFeed* CStatisticFeed::Instance() {
    static CStatisticFeed* s_feed = [] {
        auto* feed = new (std::nothrow) CStatisticFeed();
        if (feed == nullptr)
            OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                           static_cast<int>(sizeof(CStatisticFeed)), "StatisticFeed", __LINE__);
        if (!feed->Start(kThreadModeWait, 0))
            OVLFailMessage("(STATFEED)\tInstance(): Unable to start thread.");
        return feed;
    }();
    return s_feed;
}

CStatisticFeed::CStatisticFeed(Sender sender)
    : CThread("StatisticFeed", false), m_Sender(std::move(sender)) {
    // Port records come in bursts from the dispatch thread, and a busy
    // dialer's calls each post several: the campaign manager's figures lose
    // nothing by a wait of a few milliseconds, which gathers those of many
    // calls into one wake-up.
    SetGatherDelay(std::chrono::milliseconds(10));
}

CStatisticFeed::~CStatisticFeed() {
    Stop();
}

// An injected Sender takes priority. Otherwise the components' sender is loaded on each call, so
// one set later is picked up, and false is returned while none is set.
bool CStatisticFeed::Send(const uint8_t* record, size_t length) {
    if (m_Sender) return m_Sender(record, length);
    ICampaignManagerSender* sender = GetDialerComponents().sender.load();
    return sender != nullptr && sender->SendToCampaignManager(record, length);
}

// Port builders pass zeros for what they do not carry: PortAllocated, for example, posts recordId,
// campaignId and queryRuleId as 0 and no agent text.
void CStatisticFeed::PostPortRecord(int32_t threadMessage, int32_t type, int32_t port,
                                    int32_t recordId, int32_t skillGroupId, int32_t campaignId,
                                    int32_t queryRuleId, const char* text) {
    CMRealTimeStat r;
    r.MessageType = type;
    r.ClientType = kClientType;
    r.PortNumber = port;
    r.RecordID = recordId;
    r.SkillGroupID = skillGroupId;
    r.CampaignID = campaignId;
    r.QueryRuleID = queryRuleId;
    CopyText(r.AgentID, sizeof r.AgentID, text);
    uint8_t bytes[CMRealTimeStat::kSize];  // the queue copies it
    CMEncode(r, bytes);
    // The lock covers only the post, so concurrent builders queue their records one at a time
    // while encoding runs unlocked.
    std::lock_guard<std::mutex> g(m_Lock);
    QMessage(threadMessage, bytes, static_cast<int32_t>(sizeof bytes));
}

void CStatisticFeed::PostCallRecord(int32_t threadMessage, int32_t type, int32_t recordId,
                                    int32_t campaignId, int32_t queryRuleId, const char* text,
                                    int32_t zone) {
    CMRecordStat r;
    r.MessageType = type;
    r.ClientType = kClientType;
    r.RecordID = recordId;
    r.CampaignID = campaignId;
    r.QueryRuleID = queryRuleId;
    CopyText(r.AgentID, sizeof r.AgentID, text);
    // Only QueueRecordDialed passes a real zone; the other call records post 0.
    r.Zone = zone;
    uint8_t bytes[CMRecordStat::kSize];
    CMEncode(r, bytes);
    std::lock_guard<std::mutex> g(m_Lock);
    QMessage(threadMessage, bytes, static_cast<int32_t>(sizeof bytes));
}

void CStatisticFeed::PortAllocated(int32_t port, int32_t skillGroupId) {
    PostPortRecord(kMsgPortAllocated, 290, port, 0, skillGroupId, 0, 0, nullptr);
}
void CStatisticFeed::PortReleased(int32_t port, int32_t skillGroupId) {
    PostPortRecord(kMsgPortReleased, 300, port, 0, skillGroupId, 0, 0, nullptr);
}
void CStatisticFeed::ReservationCallPlaced(int32_t recordId, int32_t port, int32_t skillGroupId,
                                           int32_t campaignId, int32_t queryRuleId) {
    PostPortRecord(kMsgReservationCall, 310, port, recordId, skillGroupId, campaignId, queryRuleId,
                   nullptr);
}
void CStatisticFeed::AgentReserved(int32_t recordId, int32_t port, const char* agent,
                                   int32_t skillGroupId, int32_t campaignId, int32_t queryRuleId) {
    PostPortRecord(kMsgAgentReserved, 320, port, recordId, skillGroupId, campaignId, queryRuleId,
                   agent);
}
void CStatisticFeed::CustomerDialed(int32_t port, int32_t recordId, int32_t skillGroupId,
                                    int32_t campaignId, int32_t queryRuleId) {
    PostPortRecord(kMsgCustomerDialed, 330, port, recordId, skillGroupId, campaignId, queryRuleId,
                   nullptr);
}
void CStatisticFeed::CustomerDisconnected(int32_t port, int32_t recordId, int32_t skillGroupId,
                                          int32_t campaignId, int32_t queryRuleId) {
    PostPortRecord(kMsgCustomerDisconnected, 340, port, recordId, skillGroupId, campaignId,
                   queryRuleId, nullptr);
}
void CStatisticFeed::CallEstablished(int32_t recordId, int32_t campaignId, int32_t queryRuleId,
                                     const char* agent) {
    PostCallRecord(kMsgCallEstablished, 350, recordId, campaignId, queryRuleId, agent, 0);
}
void CStatisticFeed::CallCleared(int32_t recordId, int32_t campaignId, int32_t queryRuleId) {
    PostCallRecord(kMsgCallCleared, 360, recordId, campaignId, queryRuleId, nullptr, 0);
}
void CStatisticFeed::RecordClosed(int32_t recordId, int32_t campaignId, int32_t queryRuleId) {
    PostCallRecord(kMsgRecordClosed, 370, recordId, campaignId, queryRuleId, nullptr, 0);
}
void CStatisticFeed::QueueRecordDialed(int32_t recordId, int32_t campaignId, int32_t queryRuleId,
                                       int32_t zone) {
    PostCallRecord(kMsgRecordDialed, 810, recordId, campaignId, queryRuleId, nullptr, zone);
}

// Drops every held record matching all three ids, decoding each entry as a CMRecordStat. Records
// still waiting in the thread queue, not yet moved to m_Queue, are not touched.
void CStatisticFeed::RemoveQueuedRecordDialed(int32_t recordId, int32_t campaignId,
                                              int32_t queryRuleId) {
    std::lock_guard<std::mutex> g(m_Lock);
    std::erase_if(m_Queue, [&](const std::vector<uint8_t>& bytes) {
        CMRecordStat r;
        CMDecode(bytes.data(), &r);
        return r.RecordID == recordId && r.CampaignID == campaignId && r.QueryRuleID == queryRuleId;
    });
}

// Counts only records whose send failed and that are held for retry, not those still in the thread
// queue.
size_t CStatisticFeed::QueuedRecordDialedCount() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Queue.size();
}

// Sends held records from the head and stops at the first failed send, leaving that record and the
// rest for the next message. The lock stays held across each send, so RemoveQueuedRecordDialed
// cannot change the deque mid-loop.
void CStatisticFeed::SendQCallStatusMsg() {
    std::lock_guard<std::mutex> g(m_Lock);
    while (!m_Queue.empty()) {
        const std::vector<uint8_t>& bytes = m_Queue.front();
        if (!Send(bytes.data(), bytes.size())) return;
        CMRecordStat r;
        CMDecode(bytes.data(), &r);
        TraceIfEnabled(TRACE_CLASS_CUSTOMER, TRACE_LEVEL_PROC1, 0,
                       "(SF)\tSendQCallStatusMsg RecordDialed  DL: [%ld] campaign: [%ld], "
                       "queryrule: [%ld], Zone: [%d]",
                       static_cast<long>(r.RecordID), static_cast<long>(r.CampaignID),
                       static_cast<long>(r.QueryRuleID), r.Zone + 1);
        // Popped only after the trace, because bytes refers to the front element.
        m_Queue.pop_front();
    }
}

void CStatisticFeed::OnMessage(int32_t id, void* data, int32_t /*param1*/, int32_t /*param2*/) {
    // Runs before the null check, so every message, even one without data, gives the held records
    // another try ahead of the new one.
    SendQCallStatusMsg();
    const ThreadMessage* message = GetCurrentMessage();
    if (data == nullptr || message == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t length = static_cast<size_t>(message->length);
    switch (id) {
        case kMsgCallEstablished:
        case kMsgCallCleared:
        case kMsgRecordClosed:
            // The result is ignored, so a failed call record is not retried. A payload shorter
            // than the record is dropped; a longer one is sent cut to kCallRecordSize.
            if (length >= kCallRecordSize) Send(bytes, kCallRecordSize);
            break;
        case kMsgRecordDialed:
            if (length >= kCallRecordSize && !Send(bytes, kCallRecordSize)) {
                std::lock_guard<std::mutex> g(m_Lock);
                // Placed at the head, ahead of any records still held, so it is the first one
                // retried on the next message.
                m_Queue.emplace_front(bytes, bytes + kCallRecordSize);
            }
            break;
        case kMsgPortAllocated:
        case kMsgPortReleased:
        case kMsgReservationCall:
        case kMsgAgentReserved:
        case kMsgCustomerDialed:
        case kMsgCustomerDisconnected:
            // With the flag clear, these records are discarded here after having been built and
            // queued.
            if (m_bRealTimeFeed.load() && length >= kPortRecordSize) Send(bytes, kPortRecordSize);
            break;
        default:
            break;
    }
}
