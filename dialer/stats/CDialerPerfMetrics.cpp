/*
 * Publishes dialer statistics to platform performance counters through one process-wide instance.
 * Instance creates that object under a lock and initialises the counter object, and init zeroes
 * every counter in kZeroOrder. UpdatePerfMon then pulls queue, port and skill-group figures from
 * m_pSources, at most once per refresh period. DumpPerfMon formats the current values with labels
 * from DialerPerfCounters.def. reset zeroes the counters and uninitialises the library, and the
 * destructor calls it. The public update, read and dump methods do nothing while m_bInitialised is
 * false.
 */
#include "dialer/stats/CDialerPerfMetrics.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "logging/OVL.h"
#include "platform/Clock.h"
#include "platform/PerfCounters.h"

namespace {

// The counter object's number in the counter library.
constexpr int32_t kPerfObjectId = 18;

using namespace PerfCounter;

// The order in which init and reset clear the counters.
constexpr int32_t kZeroOrder[] = {
    QUEUE_DEPTH,
    AVERAGE_QUEUE_TIME,
    TALKING_AGENTS,
    BUSY_PORTS_CUSTOMER,
    BUSY_PORTS_RESERVATION,
    IDLE_PORTS,
    CALL_ATTEMPTS,
    ABANDONED_CALLS,
    RESERVATION_CALLS,
    ANSWERING_MACHINE_CALLS,
    ANSWERED_CALLS,
    NOT_ANSWERED_CALLS,
    ERROR_CALLS,
    ATTEMPTED_CALLS_PER_SECOND,
    DIALING_PORTS,
    RESERVED_AGENT_PORTS,
    PORT_UTILIZATION,
    PCB_RECORDS,
    PCB_IDLE_RECORDS,
    PCB_IDLE_NOT_READY_RECORDS,
};

// The operator dump's order.
constexpr int32_t kDumpOrder[] = {
    QUEUE_DEPTH,
    IDLE_PORTS,
    AVERAGE_QUEUE_TIME,
    TALKING_AGENTS,
    BUSY_PORTS_CUSTOMER,
    BUSY_PORTS_RESERVATION,
    CALL_ATTEMPTS,
    ABANDONED_CALLS,
    RESERVATION_CALLS,
    ANSWERING_MACHINE_CALLS,
    ANSWERED_CALLS,
    NOT_ANSWERED_CALLS,
    ERROR_CALLS,
    ATTEMPTED_CALLS_PER_SECOND,
    RESERVED_AGENT_PORTS,
    PORT_UTILIZATION,
    PCB_RECORDS,
    PCB_IDLE_RECORDS,
    PCB_IDLE_NOT_READY_RECORDS,
    DIALING_PORTS,
};

struct LabelRow {
    int32_t id;
    const char* label;
};
// Each X(symbol, id, label) line in the .def file becomes one {id, label} row; the symbol is not
// used here.
constexpr LabelRow kLabels[] = {
#define X(symbol, id, label) {id, label},
#include "dialer/stats/DialerPerfCounters.def"
#undef X
};

// Serialises creation and release of the shared instance.
std::mutex g_instanceLock;
std::atomic<CDialerPerfMetrics*> g_instance{nullptr};

// Busy share of the configured ports in whole percent, as single precision
// and truncated; 0 without configured or busy ports.
int32_t Utilization(int32_t configured, int32_t free) {
    int32_t busy = configured - free;
    if (configured <= 0 || busy <= 0) return 0;
    // Truncated, not rounded: configured 7 with 5 free gives busy 2, so 2/7*100 = 28.57 and the
    // result is 28. Configured 12 with 9 free gives 25.
    return static_cast<int32_t>(static_cast<float>(busy) / static_cast<float>(configured) * 100.0f);
}

}  // namespace

const char* PerfCounterLabel(int32_t id) {
    // Linear search over kLabels; an id without a row gives nullptr.
    for (const LabelRow& r : kLabels)
        if (r.id == id) return r.label;
    return nullptr;
}

// The refresh clock starts at construction, so the first UpdatePerfMon only refreshes once a full
// period has passed.
CDialerPerfMetrics::CDialerPerfMetrics() : m_dwLastRefreshTick(GetTickCount()) {}

CDialerPerfMetrics::~CDialerPerfMetrics() {
    reset();
}

CDialerPerfMetrics* CDialerPerfMetrics::Instance(const char* instanceName) {
    // The first caller creates and initialises the instance with its name. Later callers get the
    // existing one, and their instanceName is ignored.
    std::lock_guard<std::mutex> g(g_instanceLock);
    if (CDialerPerfMetrics* existing = g_instance.load()) return existing;
    OVLTraceMessage("(METRICS)\tInstance(): Creating new instance.");
    auto* metrics = new (std::nothrow) CDialerPerfMetrics();
    if (metrics == nullptr)
        OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(sizeof(CDialerPerfMetrics)), "DialerPerfMetrics", __LINE__);
    g_instance.store(metrics);
    metrics->init(instanceName);
    return metrics;
}

CDialerPerfMetrics* CDialerPerfMetrics::GetInstance() {
    return g_instance.load();
}

void CDialerPerfMetrics::Release() {
    std::lock_guard<std::mutex> g(g_instanceLock);
    // The shared pointer is cleared before the delete, and the destructor's reset zeroes the
    // counters and uninitialises the library.
    delete g_instance.exchange(nullptr);
}

bool CDialerPerfMetrics::init(const char* instanceName) {
    // A second init returns false and changes nothing.
    if (m_bInitialised.load()) {
        OVLTraceMessage("(METRICS)\tinit(): Dialer metrics already initialized.");
        return false;
    }
    const char* name = instanceName != nullptr ? instanceName : "";
    int32_t r = InitZULPerformance(name, kPerfObjectId);
    // On failure the flag stays false and no name is stored; a null name was already turned into
    // an empty string.
    if (r != 0) {
        OVLTraceMessage("(METRICS)\tinit(): InitZULPerformance failed: error: [%d].", r);
        return false;
    }
    OVLTraceMessage(
        "(METRICS)\tinit(): The Dialer performance monitor object instance: [%s] was created.",
        name);
    m_strInstanceName = name;
    m_bInitialised.store(true);
    ZeroAllCounters();
    return true;
}

void CDialerPerfMetrics::ZeroAllCounters() {
    for (int32_t id : kZeroOrder) SetPerfCounterValueSync(id, 0);
}

void CDialerPerfMetrics::reset() {
    // Does nothing when not initialised, so the destructor after an explicit reset does not zero
    // or uninitialise twice.
    if (!m_bInitialised.load()) return;
    // The counters are zeroed while the library is still initialised, so they read 0 before it is
    // torn down.
    ZeroAllCounters();
    m_bInitialised.store(false);
    UnInitZULPerformance();
    OVLTraceMessage(
        "(METRICS)\treset(): The Dialer performance monitor object instance: [%s] was "
        "deactivated.",
        m_strInstanceName.c_str());
}

void CDialerPerfMetrics::UpdatePerfMon() {
    if (!m_bInitialised.load()) {
        OVLTraceMessage("(METRICS)\tUpdatePerfMon(): Dialer metrics not initialized.");
        return;
    }
    // Unsigned difference of the monotonic tick: right across any wall-clock
    // boundary and across the tick's own wrap.
    uint32_t now = GetTickCount();
    uint32_t elapsedMs = now - m_dwLastRefreshTick;
    // Without sources the period is 1 s. With a rate of 5 a refresh happens once 5000 ms have
    // passed, and a rate of 0 or below refreshes on every call.
    int32_t rate = m_pSources != nullptr ? m_pSources->RefreshRate() : 1;
    if (rate > 0 && elapsedMs < static_cast<uint32_t>(rate) * 1000u) return;

    if (m_pSources != nullptr) {
        IDialerPerfSources& s = *m_pSources;
        SetPerfCounterValueSync(QUEUE_DEPTH, s.QueueDepth());
        SetPerfCounterValueSync(AVERAGE_QUEUE_TIME, s.AverageQueueTime());
        SetPerfCounterValueSync(TALKING_AGENTS, s.TalkingAgents());
        PerfPortFigures p = s.Ports();
        SetPerfCounterValueSync(BUSY_PORTS_CUSTOMER, p.busyCustomer);
        SetPerfCounterValueSync(BUSY_PORTS_RESERVATION, p.busyReservation);
        SetPerfCounterValueSync(IDLE_PORTS, p.idle);
        SetPerfCounterValueSync(DIALING_PORTS, p.dialing);
        SkillGroupTotals t = s.Totals();
        SetPerfCounterValueSync(CALL_ATTEMPTS, t.attempted);
        SetPerfCounterValueSync(ABANDONED_CALLS, t.abandoned);
        SetPerfCounterValueSync(RESERVATION_CALLS, t.reservationsCompleted);
        SetPerfCounterValueSync(ANSWERING_MACHINE_CALLS, t.answeringMachine);
        SetPerfCounterValueSync(ANSWERED_CALLS, t.voice);
        SetPerfCounterValueSync(NOT_ANSWERED_CALLS, t.noAnswer);
        SetPerfCounterValueSync(ERROR_CALLS, t.errors);
        SetPerfCounterValueSync(RESERVED_AGENT_PORTS, p.reservedAgent);
        // Ports left idle count as free when the utilisation is worked out.
        SetPerfCounterValueSync(PORT_UTILIZATION, Utilization(p.configured, p.idle));
        SetPerfCounterValueSync(PCB_RECORDS, t.callbackRecords);
        SetPerfCounterValueSync(PCB_IDLE_RECORDS, t.callbackIdle);
        SetPerfCounterValueSync(PCB_IDLE_NOT_READY_RECORDS, t.callbackIdleAgentNotReady);
    }
    // The tick moves only when a refresh happens, not on a throttled return, so the period is
    // measured from the last refresh.
    m_dwLastRefreshTick = now;
}

void CDialerPerfMetrics::SetAttemptedCallsPerSecond(int32_t value) {
    // This counter is set by its caller, not pulled in UpdatePerfMon.
    if (m_bInitialised.load()) SetPerfCounterValueSync(ATTEMPTED_CALLS_PER_SECOND, value);
}

int32_t CDialerPerfMetrics::GetCounterValue(int32_t id) const {
    int32_t v = 0;
    // Returns 0 when uninitialised, or when the read leaves v unchanged.
    if (m_bInitialised.load()) GetPerfCounterValue(id, &v);
    return v;
}

void CDialerPerfMetrics::DumpPerfMon(std::string& text) {
    // When not initialised, text is left as the caller passed it.
    if (!m_bInitialised.load()) {
        OVLTraceMessage("(METRICS)\tDumpPerfMon(): Dialer metrics was not initialized.");
        return;
    }
    std::string out = "Dialer Performance Counters:\n-----------------------------------------\n";
    for (int32_t id : kDumpOrder) {
        int32_t v = 0;
        GetPerfCounterValue(id, &v);
        char line[96];
        // The label is left-aligned and padded to 34 columns; a line longer than 95 characters is
        // cut off by the buffer.
        std::snprintf(line, sizeof line, "%-34s[%ld]\n", PerfCounterLabel(id),
                      static_cast<long>(v));
        out += line;
    }
    text = out;
}

std::string CDialerPerfMetrics::GetErrorText(int32_t code) {
    char buf[128];
    // This is the GNU strerror_r, which returns a char* that may point at buf or at a static
    // string.
    const char* msg = strerror_r(code, buf, sizeof buf);
    // glibc's text for a code it does not know.
    if (msg == nullptr || std::strncmp(msg, "Unknown error", 13) == 0) {
        // An unknown code is shown in hex: 300 becomes "0x12c Unknown error.".
        std::snprintf(buf, sizeof buf, "0x%x Unknown error.", static_cast<unsigned>(code));
        return buf;
    }
    return msg;
}
