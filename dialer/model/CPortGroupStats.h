// How the dialer's ports spend their time: idle, reserved for agents, on
// customer calls, and all busy. One block of accumulators for the current
// half hour and one since the daily reset; a 600 record at every half-hour
// boundary (601 early for maintenance), records that could not be sent kept
// in a bounded queue and sent later, and the busy-port watermark (800).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>

#include "dialer/base/DialerComponents.h"
#include "dialer/cmlink/CMMessages.h"

class CPortManager;

// What the statistics need of the dialer around them.
class IPortStatsEnvironment {
public:
    virtual ~IPortStatsEnvironment() = default;
    virtual int32_t GetDialerState() = 0;
    virtual bool IsCMConfigured() = 0;
    // False when the message was not sent.
    virtual bool Send(const uint8_t* message, size_t length) = 0;
};

class CPortGroupStats : public IPortGroupStats {
public:
    // Members of both accumulator blocks.
    enum Member {
        IdleSec,
        ReservedSec,
        CustomerSec,
        AllBusySec,
        IdleAddMs,
        IdleSubMs,
        ReservedMs,
        CustomerMs,
        AllBusyMs,
        ReservedCalls,
        kMembers
    };
    using Block = std::array<int32_t, kMembers>;
    static constexpr size_t kMaxQueued = 96;  // two days of half hours
    static constexpr int32_t kMillisecondFold = 720000000;

    static CPortGroupStats* Instance();
    CPortGroupStats() = default;

    void SetEnvironment(IPortStatsEnvironment* env) { m_pEnv = env; }
    void SetPortManager(CPortManager* manager) { m_pPortManager = manager; }

    // The dispatch thread's tick (9996).
    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void SendHalfHourData(bool early);
    void QueueHH(CMPortHalfHour record);
    void FlushQueuedHH();
    void AgentWaterMark();
    void TraceHalfHourData();

    void AddIdleMs(uint32_t ms) { AddMs(IdleAddMs, IdleSec, ms, +1); }
    void AddSubtractIdleMs(uint32_t ms) { AddMs(IdleSubMs, IdleSec, ms, -1); }
    void AddReservedMs(uint32_t ms) { AddMs(ReservedMs, ReservedSec, ms, +1); }
    void AddCustomerMs(uint32_t ms) { AddMs(CustomerMs, CustomerSec, ms, +1); }
    void AddAllBusyMs(uint32_t ms) { AddMs(AllBusyMs, AllBusySec, ms, +1); }
    void AddReservedCall();
    void SetMember(Member m, int32_t value);

    // Reported values of a block.
    static int32_t Idle(const Block& b);
    static int32_t Value(const Block& b, Member seconds, Member ms);
    Block HalfHour() const;
    Block RealTime() const;
    size_t QueuedCount() const;

    uint32_t m_AllPortsBusyStart = 0;
    uint32_t m_SecondsInInterval = 0;
    uint8_t m_bSynced = 0;
    int64_t m_LastReset = 0;
    int32_t m_ResetMinute = 30;
    int32_t m_ResetHour = 0;
    uint8_t m_bCTIFailover = 1;
    int32_t m_WaterMarkTicks = 0;
    // Records dropped because the queue was full.
    uint64_t m_DroppedRecords = 0;

private:
    void AddMs(Member ms, Member seconds, uint32_t value, int sign);
    bool SendRecord(const CMPortHalfHour& record);

    mutable std::mutex m_lock;  // the maintenance thread sends early
    Block m_RealTime{};
    Block m_HalfHour{};
    std::deque<CMPortHalfHour> m_Queue;
    IPortStatsEnvironment* m_pEnv = nullptr;
    CPortManager* m_pPortManager = nullptr;
};
