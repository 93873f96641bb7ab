/*
 * Ports and the port manager add elapsed milliseconds through the Add methods, and each amount
 * goes into both the half-hour block and the real-time block under m_lock, because the maintenance
 * thread can send early while the dispatch thread ticks. OnMessage runs on every dispatch tick. It
 * lines up with the first half-hour boundary it sees, then builds and sends one record per
 * interval. Every tenth tick while the campaign manager is configured, it sends the busy-port
 * watermark and retries queued records. SendHalfHourData first folds the time of calls still in
 * progress into the block, then sends or queues the record and restarts the block from full idle.
 */
#include "dialer/model/CPortGroupStats.h"

#include <ctime>

#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/Clock.h"
#include "runtime/TimeUtil.h"

namespace {

constexpr int32_t kTick = 9996;
constexpr int32_t kClientType = 10;
constexpr int32_t kStateMaintenanceDown = 6;

// Returns false when the conversion fails; OnMessage then skips the whole tick.
bool LocalNow(int64_t t, struct tm& out) {
    time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, &out) != nullptr;
}

}  // namespace

CPortGroupStats* CPortGroupStats::Instance() {
    static CPortGroupStats* s_stats = new CPortGroupStats();
    return s_stats;
}

// Folding keeps the millisecond member within int32. For example, once the sum passes 720000000
// ms, sum/1000 seconds move into the seconds member with the given sign, and the millisecond
// member restarts at 0.
void CPortGroupStats::AddMs(Member ms, Member seconds, uint32_t value, int sign) {
    std::lock_guard<std::mutex> g(m_lock);
    for (Block* b : {&m_RealTime, &m_HalfHour}) {
        int64_t sum = int64_t{(*b)[ms]} + value;
        if (sum > kMillisecondFold) {
            (*b)[seconds] += sign * static_cast<int32_t>(sum / 1000);
            sum = 0;
        }
        (*b)[ms] = static_cast<int32_t>(sum);
    }
}

void CPortGroupStats::AddReservedCall() {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_RealTime[ReservedCalls];
    ++m_HalfHour[ReservedCalls];
}

void CPortGroupStats::SetMember(Member m, int32_t value) {
    std::lock_guard<std::mutex> g(m_lock);
    m_RealTime[m] = value;
    m_HalfHour[m] = value;
}

// Reported seconds are the folded seconds plus the unfolded milliseconds, truncated. For example,
// 12 s and 3500 ms gives 15.
int32_t CPortGroupStats::Value(const Block& b, Member seconds, Member ms) {
    return b[seconds] + b[ms] / 1000;
}

// Reserved and customer time is subtracted from the idle budget. With 10 ports the block starts at
// 18000 s, and 600000 ms of customer time leaves 18000 - 600 = 17400.
int32_t CPortGroupStats::Idle(const Block& b) {
    return b[IdleSec] + b[IdleAddMs] / 1000 - b[IdleSubMs] / 1000;
}

CPortGroupStats::Block CPortGroupStats::HalfHour() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_HalfHour;
}

CPortGroupStats::Block CPortGroupStats::RealTime() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_RealTime;
}

size_t CPortGroupStats::QueuedCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_Queue.size();
}

void CPortGroupStats::TraceHalfHourData() {
    Block b = HalfHour();
    OVLTraceMessage(
        "(CPORT)\tTraceHalfHourData(): allPortsBusyTime: [%d] idlePortTime: [%d] "
        "customerPortTime: [%d] reservedPortTime: [%d] reservedCallCount: [%d]",
        Value(b, AllBusySec, AllBusyMs), Idle(b), Value(b, CustomerSec, CustomerMs),
        Value(b, ReservedSec, ReservedMs), b[ReservedCalls]);
}

void CPortGroupStats::OnMessage(int32_t id, void*, int32_t, int32_t) {
    if (id != kTick) return;
    const int64_t now = PortNow();
    struct tm local {};
    if (!LocalNow(now, local)) return;
    // This stays true for the whole of minute 0 or 30, so several ticks can see it.
    const bool boundary = local.tm_min == 0 || local.tm_min == 30;
    bool send = false;
    if (!m_bSynced && boundary) {
        m_SecondsInInterval = 0;
        m_bSynced = 1;
        OVLTraceMessage("(CPORT)\tOnMessage(): Synced with half hour logging interval.");
        send = true;
    }
    // The counter guard stops a second send inside the same boundary minute. After a send the
    // counter restarts at the current second, so it must climb past 899 again before the next
    // boundary counts.
    if (m_SecondsInInterval++ > 899 && boundary) send = true;
    // The watermark and the flush of queued records run only every tenth tick while the campaign
    // manager is configured; otherwise the tick count restarts.
    if (m_pEnv != nullptr && m_pEnv->IsCMConfigured()) {
        if (++m_WaterMarkTicks >= 10) {
            AgentWaterMark();
            FlushQueuedHH();
            m_WaterMarkTicks = 0;
        }
    } else {
        m_WaterMarkTicks = 0;
    }
    if (send) {
        m_SecondsInInterval = 0;
        SendHalfHourData(false);
        m_SecondsInInterval = static_cast<uint32_t>(local.tm_sec);
    }
    // A zero m_LastReset converts to a different day, so the first reset happens at the first
    // matching hour and minute. After that, the day comparison allows only one reset per day.
    struct tm last {};
    if (LocalNow(m_LastReset, last) &&
        (last.tm_yday != local.tm_yday || last.tm_year != local.tm_year) &&
        local.tm_hour == m_ResetHour && local.tm_min == m_ResetMinute) {
        OVLTraceMessage(
            "(CPORT)\tOnMessage(): CPortGroupStats: Reset time reached, resetting real "
            "time data.");
        std::lock_guard<std::mutex> g(m_lock);
        m_RealTime = Block{};
        m_LastReset = now;
    }
}

bool CPortGroupStats::SendRecord(const CMPortHalfHour& record) {
    if (m_pEnv == nullptr) return false;
    std::vector<uint8_t> bytes = CMEncodeMessage(record);
    return m_pEnv->Send(bytes.data(), bytes.size());
}

// Ports still on a reserved or customer call have their time so far added now, and their usage
// start is moved to the present. This way the next interval counts only the remainder.
void CPortGroupStats::SendHalfHourData(bool early) {
    // While media routing is taken down the record is kept for later
    // instead of being lost.
    const bool holdBack = m_pEnv != nullptr && m_pEnv->GetDialerState() == kStateMaintenanceDown;
    int32_t configured = 0;
    if (m_pPortManager != nullptr) {
        configured = m_pPortManager->GetConfiguredPorts();
        // Under the manager's lock: the maintenance thread sends early.
        m_pPortManager->ForEachPort([&](CPort& port) {
            if (port.m_UsageMark == kUsageReserved) {
                uint32_t ms = port.GetReservationCallTime();
                port.m_UsageStart = GetTickCount();
                AddReservedMs(ms);
                AddSubtractIdleMs(ms);
            } else if (port.m_UsageMark == kUsageCustomer) {
                uint32_t ms = port.GetCustomerCallTime();
                port.m_UsageStart = GetTickCount();
                AddCustomerMs(ms);
                AddSubtractIdleMs(ms);
            }
        });
    }
    if (m_AllPortsBusyStart != 0) {
        uint32_t tick = GetTickCount();
        // Unsigned subtraction gives the right span even when the tick counter wrapped between the
        // start and now.
        uint32_t ms = tick - m_AllPortsBusyStart;
        AddAllBusyMs(ms);
        TraceIfEnabled(
            TRACE_CLASS_PORT, TRACE_LEVEL_PROC8, 0,
            tick < m_AllPortsBusyStart
                ? "(CPORT)\tSendHalfHourData(): CPortGroupStats::AllPortsBusyTime(Wrapped): [%ld]"
                : "(CPORT)\tSendHalfHourData(): CPortGroupStats::AllPortsBusyTime: [%ld]",
            static_cast<long>(ms));
        // Zero means that no all-busy span is open, so the restarted span is stamped 1 if the tick
        // happens to be 0.
        m_AllPortsBusyStart = tick != 0 ? tick : 1;
    }
    const uint64_t nowFt = CurrentUtcFileTime();
    SYSTEMTIME start{};
    GetLastHalfHourBoundary(nowFt, start);
    Block b = HalfHour();
    CMPortHalfHour r;
    r.MessageType = early ? 601 : 600;
    r.Count = 1;
    r.ClientType = kClientType;
    r.IntervalStart = GetTimeAsDosDateTime(start);
    r.IdleSeconds = Idle(b);
    r.ReservedSeconds = Value(b, ReservedSec, ReservedMs);
    r.CustomerSeconds = Value(b, CustomerSec, CustomerMs);
    r.AllBusySeconds = Value(b, AllBusySec, AllBusyMs);
    r.ReservedCalls = b[ReservedCalls];
    r.InInterval = 1;
    if (!holdBack && SendRecord(r)) {
        OVLTraceMessage(
            "(CPORT)\tSendHalfHourData:[%d] allPortsBusyTime: [%d] idlePortTime: [%d] "
            "customerPortTime: [%d] reservedPortTime: [%d] reservedCallCount: [%d].",
            GetLastHalfHourSlot(TimeFromFileTime(nowFt)), r.AllBusySeconds, r.IdleSeconds,
            r.CustomerSeconds, r.ReservedSeconds, r.ReservedCalls);
    } else {
        QueueHH(r);
    }
    // Each configured port is assumed idle for all 1800 s of the new interval until reserved or
    // customer time is subtracted.
    std::lock_guard<std::mutex> g(m_lock);
    m_HalfHour = Block{};
    m_HalfHour[IdleSec] = 1800 * configured;
}

// InInterval 0 marks a record as sent after its interval. When the queue is full, the oldest
// record is dropped and counted in m_DroppedRecords.
void CPortGroupStats::QueueHH(CMPortHalfHour record) {
    // Kept in every state the link can be down in; the queue is bounded so
    // a long outage costs the oldest records, not memory.
    record.InInterval = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_Queue.size() >= kMaxQueued) {
            m_Queue.pop_front();
            ++m_DroppedRecords;
        }
        m_Queue.push_back(record);
    }
    OVLTraceMessage(
        "(CPORT)\tQueueHH:[%d] allPortsBusyTime: [%d] idlePortTime: [%d] "
        "customerPortTime: [%d] reservedPortTime: [%d] reservedCallCount: [%d].",
        GetLastHalfHourSlot(TimeFromDosDateTime(record.IntervalStart) + 1800),
        record.AllBusySeconds, record.IdleSeconds, record.CustomerSeconds, record.ReservedSeconds,
        record.ReservedCalls);
}

// The front record is copied under the lock but sent without it. It is popped only after the send
// succeeds, so the first failure stops the flush and keeps both the record and the order.
void CPortGroupStats::FlushQueuedHH() {
    for (;;) {
        CMPortHalfHour r;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_Queue.empty()) return;
            r = m_Queue.front();
        }
        if (!SendRecord(r)) return;
        OVLTraceMessage(
            "(CPORT)\tFlushQueuedHH:[%d] allPortsBusyTime: [%d] idlePortTime: [%d] "
            "customerPortTime: [%d] reservedPortTime: [%d] reservedCallCount: [%d].",
            GetLastHalfHourSlot(TimeFromDosDateTime(r.IntervalStart) + 1800), r.AllBusySeconds,
            r.IdleSeconds, r.CustomerSeconds, r.ReservedSeconds, r.ReservedCalls);
        std::lock_guard<std::mutex> g(m_lock);
        m_Queue.pop_front();
    }
}

// The peak busy count since the last call is reported only when it differs from the last value
// sent and does not exceed the configured ports. Either way the peak then restarts at the current
// busy count, and AllocatePort raises it as ports are taken.
void CPortGroupStats::AgentWaterMark() {
    CPortManager* pm = m_pPortManager;
    if (pm == nullptr) {
        OVLTraceMessage("[AgentWaterMark] port manager is not yet initialized");
        return;
    }
    const int32_t configured = pm->GetConfiguredPorts();
    const int32_t busy = configured - pm->CountFreePorts();
    if (pm->m_MaxBusyPorts != pm->m_LastMaxBusyPortsSent) {
        if (pm->m_MaxBusyPorts > configured) {
            OVLTraceMessage(
                "[AgentWaterMark] Max Busy Port count for Realtime Interval is Wrong "
                "m_iMaxBusyPortRealTimeStat  = [%d] to CM, maxDialerPort [%d]",
                pm->m_MaxBusyPorts, configured);
        } else if (m_pEnv != nullptr) {
            CMDialerStatus r;
            r.MessageType = 800;
            r.Count = 1;
            r.ClientType = kClientType;
            r.Status = pm->m_MaxBusyPorts;
            std::vector<uint8_t> bytes = CMEncodeMessage(r);
            // Remembered only once it went out, so a lost one is sent again.
            if (m_pEnv->Send(bytes.data(), bytes.size()))
                pm->m_LastMaxBusyPortsSent = pm->m_MaxBusyPorts;
        }
    }
    pm->m_MaxBusyPorts = busy;
}
