// The dialer's live figures as performance counters under its instance
// name: refreshed from the dispatch tick at the configured rate, set by the
// dial throttle for the attempt rate, and dumped for the operator.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "dialer/base/DialerComponents.h"
#include "dialer/model/CSkillGroupManager.h"

namespace PerfCounter {
enum : int32_t {
#define X(symbol, id, label) symbol = id,
#include "dialer/stats/DialerPerfCounters.def"
#undef X
};
}  // namespace PerfCounter

// Dump label of a counter id; null for an id that is not a counter.
const char* PerfCounterLabel(int32_t id);

// Port figures, each taken from the port manager.
struct PerfPortFigures {
    int32_t busyCustomer = 0;     // owners 1030, 1040, 1045, 1050
    int32_t busyReservation = 0;  // owners 1010, 1020, 1060
    int32_t idle = 0;             // free ports
    int32_t dialing = 0;          // state DIAL_CUSTOMER
    int32_t reservedAgent = 0;    // owners 1010, 1020, 1025, 1060
    int32_t configured = 0;
};

// Where the figures come from; called on the dispatch thread.
class IDialerPerfSources {
public:
    virtual ~IDialerPerfSources() = default;
    virtual int32_t QueueDepth() = 0;
    virtual int32_t AverageQueueTime() = 0;
    virtual int32_t TalkingAgents() = 0;
    virtual PerfPortFigures Ports() = 0;
    virtual SkillGroupTotals Totals() = 0;
    // Seconds between refreshes ("DialerPerfMonRefreshRate").
    virtual int32_t RefreshRate() = 0;
};

class CDialerPerfMetrics : public IPerfMetrics {
public:
    // Creates and initialises the process's object on first call.
    static CDialerPerfMetrics* Instance(const char* instanceName);
    static CDialerPerfMetrics* GetInstance();
    // Deletes the process's object (its counters are reset first).
    static void Release();

    ~CDialerPerfMetrics() override;
    CDialerPerfMetrics(const CDialerPerfMetrics&) = delete;
    CDialerPerfMetrics& operator=(const CDialerPerfMetrics&) = delete;

    void SetSources(IDialerPerfSources* sources) { m_pSources = sources; }
    IDialerPerfSources* GetSources() const { return m_pSources; }

    bool init(const char* instanceName);
    void reset();
    void UpdatePerfMon();
    // From the dial throttle's thread.
    void SetAttemptedCallsPerSecond(int32_t value);
    void DumpPerfMon(std::string& text) override;
    // A counter's current value; 0 while not initialised.
    int32_t GetCounterValue(int32_t id) const;
    bool IsInitialised() const { return m_bInitialised.load(); }
    const std::string& GetInstanceName() const { return m_strInstanceName; }

    // The system's text for an error code.
    static std::string GetErrorText(int32_t code);

    // IPerfMetrics
    void Update() override { UpdatePerfMon(); }
    void Reset() override { reset(); }

private:
    CDialerPerfMetrics();
    void ZeroAllCounters();

    std::atomic<bool> m_bInitialised{false};
    // Tick count (monotonic ms) of the last refresh: wall-clock seconds and
    // minutes would misjudge gaps past a minute and jump with clock changes.
    uint32_t m_dwLastRefreshTick = 0;
    std::string m_strInstanceName;
    IDialerPerfSources* m_pSources = nullptr;
};
