/*
 * Keeps the dialer's registry tunables in an array of atomic values, one per row of a table built
 * from DialerRegistryTunables.def; each value starts at its row's default and is refreshed from
 * the dialer's registry key. Each read first arms a detached watch thread, which sets m_bChanged
 * on the next change of the key; OnRegistryTick clears that flag and reads again, so each change
 * costs one full read. Numbers are clamped to their row's range, and optional ones are written
 * back when missing or clamped. A missing required value goes to OVLFailMessage through a
 * [[noreturn]] helper, and a store fault keeps the value last read. After a read the values are
 * pushed to whichever components exist; CConfigMsgListener adds the SIP group, resolves a SIP
 * server host name when it is not a dotted address, and hands settings to the SIP telephony
 * server.
 */
#include "dialer/config/CConfigMsgListener.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/cmlink/CCampaignEventReporter.h"
#include "hux/Hux.h"
#include "logging/OVL.h"
#include "platform/Event.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"

namespace {

// Given as the file in the failure text of a missing required value, telling whether the base
// group or the SIP group asked for it.
constexpr const char* kBaseFile = "ConfigMsgListenerBase";
constexpr const char* kIPFile = "ConfigMsgListener";

// One row per tunable in .def order, which must be the Tunable enumeration's order: GetTunableRow
// and every loop below index this array by the enumerator's value. The static_assert catches a
// mismatch only by count.
constexpr TunableRow kRows[] = {
#define TUNABLE(group, name, kind, def, min, max, field, line) \
    {TunableGroup::group, #name, TunableKind::kind, def, min, max, field, line},
#include "dialer/base/DialerRegistryTunables.def"
#undef TUNABLE
};
static_assert(sizeof kRows / sizeof kRows[0] == kTunableCount);

// Takes the address only when the transport library succeeds with family 2. A success with another
// family is reported as error 9501, and a failure keeps its own code.
bool ResolveWithTransport(const char* host, std::string* dotted, uint32_t* error) {
    HUX_HOST_ADDRESS address;
    int rc = HUXGetHostByName(host, &address, 2);
    if (rc != 0 || address.family != 2) {
        *error = rc != 0 ? static_cast<uint32_t>(rc) : 9501u;
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    // INET_ADDRSTRLEN holds the longest dotted address and its terminator.
    inet_ntop(AF_INET, address.address, text, sizeof text);
    *dotted = text;
    return true;
}

// Atomic so SetHostResolver can swap it while ReadSipServerAddress loads it; it never holds null,
// since a null resolver restores the default.
std::atomic<SipHostResolver> g_resolver{&ResolveWithTransport};

// Builds an assertion text naming the registry call the value needed, GetSZ for text rows and
// GetDWORD for the rest, with the row's own line number, then hands it to OVLFailMessage; callers
// count on it not returning.
[[noreturn]] void RequiredValueMissing(const TunableRow& row, const char* file) {
    char assertion[256];
    if (row.kind == TunableKind::TEXT)
        std::snprintf(assertion, sizeof assertion,
                      "m_RegistryKey.GetSZ(\"%s\", %s, dwSize) == TRUE", row.name, row.field);
    else
        std::snprintf(assertion, sizeof assertion, "m_RegistryKey.GetDWORD(\"%s\", %s) == TRUE",
                      row.name, row.field);
    OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", assertion, file, row.line);
}

// GetSZ hands over a buffer that is freed here with delete[]; the text is taken as length bytes,
// and on failure out is left untouched.
bool GetText(RegistryKey& key, const char* name, std::string* out) {
    char* buffer = nullptr;
    uint32_t length = 0;
    if (!key.GetSZ(name, buffer, length)) return false;
    out->assign(buffer, length);
    delete[] buffer;
    return true;
}

// True only for a full dotted IPv4 address; a host name or a partial address such as 10.1 is sent
// to the resolver.
bool IsDottedIPv4(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// One dump line: the label padded to the value column.
void Line(std::string& out, const char* label, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The value is cut to 511 characters and the label left-aligned in 27 columns, so TOS is followed
// by 24 spaces and then ": [value]".
void Line(std::string& out, const char* label, const char* format, ...) {
    char value[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(value, sizeof value, format, args);
    va_end(args);
    char line[600];
    std::snprintf(line, sizeof line, "%-27s: [%s]\n", label, value);
    out += line;
}

}  // namespace

// No range check: t must be a real enumerator below kTunableCount.
const TunableRow& GetTunableRow(Tunable t) {
    return kRows[static_cast<int>(t)];
}

// ---- Base part -----------------------------------------------------------------

CConfigMsgListenerBase::CConfigMsgListenerBase(DialerComponents* components)
    : m_pComponents(components) {
    // Every value holds its row default before the first read, so Get never returns an unset
    // value.
    for (int i = 0; i < kTunableCount; ++i) m_values[i].store(kRows[i].def);
}

// One armed watch: a thread that waits for the next change of the key's
// values and sets the listener's change flag, then ends. It is detached (the
// process may end while it waits); the listener waits for its end instead.
struct CConfigMsgListenerBase::ChangeWatch {
    // Cancelled by StopWatch; the thread also checks it between retries after a store error.
    reg::RegWaitCancel cancel;
    std::unique_ptr<reg::RegChangeWatch> watch;
    // Set by the watch thread as its last step; StopWatch waits on it, so the thread no longer
    // writes m_bChanged once the listener is gone.
    Event ended{true, false};
};

// The watch must stop first, because the detached thread writes through a pointer into this
// object.
CConfigMsgListenerBase::~CConfigMsgListenerBase() {
    StopWatch();
}

// Cancels, waits for the thread's end, then drops the listener's share of the watch; the thread's
// own shared copy goes when its lambda ends.
void CConfigMsgListenerBase::StopWatch() {
    if (!m_watch) return;
    m_watch->cancel.Cancel();
    m_watch->ended.Wait();
    m_watch.reset();
}

// At most one watch is live, since the previous one is stopped before a new one is armed. Returns
// false with no key open or when the thread cannot start, leaving m_watch empty.
bool CConfigMsgListenerBase::WatchForChange() {
    StopWatch();
    if (m_RegistryKey.GetKey() == nullptr) return false;
    auto w = std::make_shared<ChangeWatch>();
    // Marked here, so a change made from now on is not missed.
    w->watch = std::make_unique<reg::RegChangeWatch>(m_RegistryKey.GetKey(), false,
                                                     reg::REG_NOTIFY_CHANGE_LAST_SET);
    // The thread gets the flag's address and the watch by shared pointer, not this, so the watch
    // object lives as long as either side needs it.
    std::atomic<bool>* changed = &m_bChanged;
    try {
        std::thread([w, changed] {
            for (;;) {
                reg::LSTATUS st = w->watch->Wait(&w->cancel);
                if (st == reg::ERROR_SUCCESS) {
                    changed->store(true);
                    break;
                }
                // Cancellation or a deleted key ends the watch without raising the flag, and
                // nothing arms a new one until ReadRegistry runs again.
                if (st == reg::ERROR_CANCELLED || st == reg::ERROR_KEY_DELETED) break;
                // A passing store error: look again a little later.
                if (w->cancel.IsCancelled()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            // Reached on every way out of the loop, so StopWatch never waits on a thread that has
            // already left.
            w->ended.Set();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    m_watch = std::move(w);
    return true;
}

// Opens the key with full access, since reads write defaults back. A failure is reported as an
// event to the campaign manager before OVLFailMessage is called.
void CConfigMsgListenerBase::initRegistry() {
    m_keyPath = DialerKeyPath();
    if (!m_RegistryKey.Open(m_keyPath.c_str(), reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE)) {
        CCampaignEventReporter::Instance()->ReportEvent1(DIALER_EVENT_KEY_MISSING,
                                                         m_keyPath.c_str(), CM_MSG_EVENT_REPORT,
                                                         CM_CLIENT_TYPE_DIALER);
        OVLFailMessage("(CFGLB)\tinitRegistry(): Unable to open dialer registry key: [%s].",
                       m_keyPath.c_str());
    }
    ReadRegistry();
}

// Order: during a fault, a value read before keeps its last raw value. Otherwise a missing value
// fails for REQUIRED rows and takes defaultValue for the rest. Then a row whose max is not 0
// clamps as unsigned numbers, so a stored -1 becomes max. Example: with min 1 and max 100, a
// stored 0 becomes 1, written back for an OPTIONAL row.
int32_t CConfigMsgListenerBase::ReadNumber(Tunable t, const char* file, int32_t defaultValue) {
    const TunableRow& row = GetTunableRow(t);
    const int index = static_cast<int>(t);
    uint32_t raw = 0;
    bool present = m_RegistryKey.GetDWORD(row.name, raw);
    // A store that fails to answer is not a missing value: the value last
    // read stands, and no default is written over the stored one.
    const bool fault = !present && StoreFault(row.name);
    if (fault && m_read.test(index)) {
        present = true;
        raw = m_lastRead[index];
    }
    if (!present) {
        if (row.kind == TunableKind::REQUIRED) RequiredValueMissing(row, file);
        raw = static_cast<uint32_t>(defaultValue);
    }
    uint32_t value = raw;
    // max 0 means no range at all; min alone is never applied.
    if (row.max != 0) {
        if (value < row.min) value = row.min;
        if (value > row.max) value = row.max;
    }
    // Only OPTIONAL rows are written back, and only when the value was missing or had to be
    // clamped, never during a fault; a failed write is only logged.
    bool writeBack = row.kind == TunableKind::OPTIONAL && !fault && (!present || value != raw);
    if (writeBack && !m_RegistryKey.SetDWORD(row.name, value))
        OVLTraceMessage("(CFGLB)\tReadRegistry(): Unable to write [%s] back: %d.", row.name,
                        static_cast<int>(m_RegistryKey.GetStatus()));
    int32_t v = static_cast<int32_t>(value);
    Set(t, v);
    m_read.set(index);
    // The raw, unclamped value is kept, so a later fault reproduces it and clamps it again.
    m_lastRead[index] = raw;
    return v;
}

// Only these statuses count as a fault of the store; any other failure to read is treated as an
// absent value and leads to the default or to a failure.
bool CConfigMsgListenerBase::StoreFault(const char* name) {
    const int32_t st = m_RegistryKey.GetStatus();
    if (st != reg::ERROR_BUSY && st != reg::ERROR_BADDB && st != reg::ERROR_OUTOFMEMORY &&
        st != reg::ERROR_ACCESS_DENIED && st != REGKEY_E_ALLOCATION)
        return false;
    OVLTraceMessage("(CFGLB)\tReadRegistry(): Unable to read [%s]: %d; the value in use is kept.",
                    name, static_cast<int>(st));
    return true;
}

// Text rows have no m_lastRead entry, so the caller passes its current text as kept. It is
// returned only when the read faults and the row was read before; on a first read a fault is as
// fatal as a missing value. The result is cut to maxChars characters.
std::string CConfigMsgListenerBase::ReadRequiredText(Tunable t, const char* file, size_t maxChars,
                                                     const std::string& kept) {
    std::string text;
    if (!GetText(m_RegistryKey, GetTunableRow(t).name, &text)) {
        if (StoreFault(GetTunableRow(t).name) && m_read.test(static_cast<int>(t))) return kept;
        RequiredValueMissing(GetTunableRow(t), file);
    }
    m_read.set(static_cast<int>(t));
    if (text.size() > maxChars) text.resize(maxChars);
    return text;
}

// Optional texts don't mark m_read; during a fault, kept is returned, or def when kept is empty,
// and nothing is written. A missing text, or an empty one with writeBackEmpty set, becomes def,
// which is written to the key without checking the write.
std::string CConfigMsgListenerBase::ReadOptionalText(const char* name, const char* def,
                                                     size_t maxChars, bool writeBackEmpty,
                                                     const std::string& kept) {
    std::string text;
    bool present = GetText(m_RegistryKey, name, &text);
    if (!present && StoreFault(name)) return kept.empty() ? def : kept;
    if (!present || (writeBackEmpty && text.empty())) {
        text = def;
        m_RegistryKey.SetSZ(name, def);
    }
    if (text.size() > maxChars) text.resize(maxChars);
    return text;
}

// Walks the BASE rows in table order; three rows take their own path and the rest go through
// ReadNumber.
void CConfigMsgListenerBase::ReadBase() {
    for (int i = 0; i < kTunableCount; ++i) {
        const TunableRow& row = kRows[i];
        if (row.group != TunableGroup::BASE) continue;
        Tunable t = static_cast<Tunable>(i);
        if (t == Tunable::SwitchPrefix) {
            m_switchPrefix = ReadRequiredText(t, kBaseFile, 255, m_switchPrefix);
        } else if (t == Tunable::DebugPhone) {
            bool wasSet = m_bDebugPhoneSet;
            std::string phone;
            bool set = GetText(m_RegistryKey, "DebugPhone", &phone);
            // From the second read on, a fault skips the row and keeps the debug phone in use; on
            // the first read a fault reads as not set.
            if (!set && m_nReads > 1 && StoreFault("DebugPhone")) continue;
            m_debugPhone = phone;
            m_bDebugPhoneSet = set;
            // A set phone is logged on every read while it stays set; its removal is logged once,
            // on the read that finds it gone.
            if (m_bDebugPhoneSet) {
                OVLTraceMessage(
                    "\n**************************************************\n Debug registry entry "
                    "found [DebugPhone] = [%s]\n--------------------------------------------------"
                    "\n all customer calls will now go to the above "
                    "phone\n**************************************************",
                    m_debugPhone.c_str());
            } else if (wasSet) {
                OVLTraceMessage(
                    "\n**************************************************\n Debug registry "
                    "[DebugPhone] has been "
                    "disabled\n--------------------------------------------------\n**************"
                    "************************************");
            }
        } else if (t == Tunable::EnhancedPredictiveDialing) {
            // Read with no range, write-back or fault memory; a missing value takes the row
            // default and is logged on every read.
            uint32_t v = 0;
            if (m_RegistryKey.GetDWORD(row.name, v)) {
                Set(t, static_cast<int32_t>(v));
            } else if (m_nReads > 1 && StoreFault(row.name)) {
                continue;
            } else {
                Set(t, row.def);
                OVLTraceMessage(
                    "(CFGLB)\tReadRegistry(): EnhancedPredictiveDialing Registry is NOT set");
            }
        } else {
            ReadNumber(t, kBaseFile);
        }
    }
}

void CConfigMsgListenerBase::ReadRegistry() {
    // Counted first, so ReadBase sees m_nReads as 1 on the first pass.
    ++m_nReads;
    // Armed before the values are read, so a change made while they are read
    // is seen on a later tick (the values this read writes back cost one
    // more read).
    if (!WatchForChange())
        OVLTraceMessage("(CFGLB)\tReadRegistry(): Unable to monitor registry changes.");
    ReadBase();

    // Adjustments kept in the listener only; the registry keeps what was set.
    if (Get(Tunable::InitAbandonedRateSensitivity) == 0)
        Set(Tunable::InitAbandonedRateSensitivity, 1);
    // The initial attempted calls are capped by the maximum, e.g. 50 with a maximum of 20 becomes
    // 20. Like the sensitivity raised above, this is redone on each read from the registry values.
    if (Get(Tunable::InitAttemptedCalls) > Get(Tunable::MaxAttemptedCalls))
        Set(Tunable::InitAttemptedCalls, Get(Tunable::MaxAttemptedCalls));
    // The real-time port feed is on when RTPortFeedDisable is 0.
    if (IStatisticFeed* feed = m_pComponents->statisticFeed.load())
        feed->SetRealTimePortFeed(Get(Tunable::RTPortFeedDisable) == 0);

    // Components exist only once the campaign manager configured the dialer.
    CCallManager* callManager = g_pCallManager.load();
    // Before the call manager exists only the values are refreshed and nothing below is pushed.
    if (callManager == nullptr) return;
    if (IDialerDistributor* d = m_pComponents->distributor.load())
        d->SetConfig(GetDistributorConfig());
    // Each component is pushed to only when its pointer is set; a missing one is skipped.
    if (ICustomerManager* c = m_pComponents->customerManager.load())
        c->SetTimes(Get(Tunable::TimeToWaitForRecord), Get(Tunable::TimeToRetryCustomerRequest),
                    Get(Tunable::SkillGroupQueryDelay));
    callManager->SetStuckCallTime(Get(Tunable::TimeToFreeStuckCall));
    if (IPortManager* p = m_pComponents->portManager.load()) {
        p->SetStuckPortTime(Get(Tunable::TimeToFreeStuckPort));
        p->SetThrottleTime(Get(Tunable::PortThrottleTime));
        p->SetPendingCuDialPortFactor(Get(Tunable::PendingCuDialPortFactor));
    }
    if (ISkillGroupMonitor* m = m_pComponents->skillGroupMonitor.load())
        m->SetConfig(Get(Tunable::CustRecReadyRequestToServer), Get(Tunable::SkillGroupQueryDelay));
}

void CConfigMsgListenerBase::OnRegistryTick() {
    // exchange clears the flag before reading, so a change that arrives during the read raises it
    // again for the next tick.
    if (m_bChanged.exchange(false)) ReadRegistry();
}

// A snapshot of the current values; AnswrTrnsfrUsingAgentPhone is always 0 and the switch prefix
// is the text last read.
DialerDistributorConfig CConfigMsgListenerBase::GetDistributorConfig() const {
    DialerDistributorConfig c;
    c.dwTimeToCTIBeginCall = Get(Tunable::TimeToCTIBeginCall);
    c.dwTimeToRing = Get(Tunable::TimeToRingCustomer);
    c.dwTimeToHold = Get(Tunable::TimeToHoldCustomer);
    c.dwTimeToReserve = Get(Tunable::TimeToReserve);
    c.dwTimeToTransfer = Get(Tunable::TimeToTransfer);
    c.dwTimeToWaitForCTIResp = Get(Tunable::TimeToWaitForCTIResp);
    c.dwAgentOptimization = Get(Tunable::OptimizeAgentAvailability);
    c.dwTestNumberMaxDigits = Get(Tunable::TestNumberMaxDigits);
    c.dwReclassifyTransferFailures = Get(Tunable::ReclassifyTransferFailures);
    c.dwSetAgentsReadyOnResvDrop = Get(Tunable::SetAgentsReadyOnResvDrop);
    c.dwEnableEnhancedTCDReporting = Get(Tunable::EnableEnhancedTCDReporting);
    c.pSwitchPrefix = m_switchPrefix;
    c.dwTimeToWaitForNetworkEstablished = Get(Tunable::TimeToWaitForNetworkEstablished);
    c.dwDirectAgentDial = Get(Tunable::DirectAgentDial);
    c.dwOverrideNetworkTones = Get(Tunable::OverrideNetworkTones);
    c.dwAnswrTrnsfrUsingAgentPhone = 0;
    c.dwPreviewReservationTimeout = Get(Tunable::PreviewReservationTimeout);
    c.dwEnableAutoAcceptFeature = Get(Tunable::EnableAutoAcceptFeature);
    c.dwMaxAttemptedCalls = Get(Tunable::MaxAttemptedCalls);
    c.dwEnableCanceledInAbandonedRate = Get(Tunable::EnableCanceledInAbandonedRate);
    c.dwInitAttemptedCalls = Get(Tunable::InitAttemptedCalls);
    c.dwInitAbandonedRateSensitivity = Get(Tunable::InitAbandonedRateSensitivity);
    return c;
}

void CConfigMsgListenerBase::DumpConfig(std::string& out) {
    // Received configuration comes first when its handler exists; otherwise four placeholder
    // headings stand in for it.
    IConfigMessageHandler* received = m_pComponents->configMessages.load();
    if (received != nullptr) {
        received->DumpReceivedConfig(out);
    } else {
        out +=
            "\nDialer config has not been received yet\n---------------------------------------\n";
        out +=
            "\nCallback config has not been received yet\n"
            "-----------------------------------------\n";
        out +=
            "\nSkill group config has not been received yet\n"
            "--------------------------------------------\n";
        out +=
            "\nPort map config has not been received yet\n"
            "-----------------------------------------\n";
    }
    out += "\nRegistry Config Values\n----------------------\n";
    struct {
        const char* label;
        Tunable value;
    } numbers[] = {
        {"TimeToCTIBeginCall", Tunable::TimeToCTIBeginCall},
        {"TimeToRingCustomer", Tunable::TimeToRingCustomer},
        {"TimeToHoldCustomer", Tunable::TimeToHoldCustomer},
        {"TimeToReserve", Tunable::TimeToReserve},
        {"TimeToTransfer", Tunable::TimeToTransfer},
        {"TimeToFreeStuckPort", Tunable::TimeToFreeStuckPort},
        {"TimeToFreeStuckCall", Tunable::TimeToFreeStuckCall},
    };
    // Every line goes through Line, so all labels share one value column; SwitchPrefix is placed
    // between the two number groups.
    for (auto& n : numbers) Line(out, n.label, "%d", Get(n.value));
    Line(out, "SwitchPrefix", "%s", m_switchPrefix.c_str());
    struct {
        const char* label;
        Tunable value;
    } more[] = {
        {"TimeToRetryCustomerRequest", Tunable::TimeToRetryCustomerRequest},
        {"TimeToWaitForRecord", Tunable::TimeToWaitForRecord},
        {"TimeToWaitForCTIResp", Tunable::TimeToWaitForCTIResp},
        {"TalkTimeAvg", Tunable::TalkTimeAvg},
        {"CustRecReadyRequestToServer", Tunable::CustRecReadyRequestToServer},
        {"TestNumberMaxDigits", Tunable::TestNumberMaxDigits},
        {"ca_cnosig", Tunable::ca_cnosig},
        {"OptimizeAgentAvailability", Tunable::OptimizeAgentAvailability},
        {"RTPortFeedDisable", Tunable::RTPortFeedDisable},
        {"SkillGroupQueryDelay", Tunable::SkillGroupQueryDelay},
        {"ReclassifyTransferFailures", Tunable::ReclassifyTransferFailures},
        {"SetAgentsReadyOnResvDrop", Tunable::SetAgentsReadyOnResvDrop},
        {"DirectAgentDial", Tunable::DirectAgentDial},
        {"OverrideNetworkTones", Tunable::OverrideNetworkTones},
    };
    for (auto& n : more) Line(out, n.label, "%d", Get(n.value));
    // Printed as 0 to match the fixed value in GetDistributorConfig.
    Line(out, "AnswrTrnsfrUsingAgentPhone", "%d", 0);
    Line(out, "BlindTransferMode", "%s", IsBlindTransfer() ? "true" : "false");
    struct {
        const char* label;
        Tunable value;
    } rest[] = {
        {"MaxAttemptedCalls", Tunable::MaxAttemptedCalls},
        {"EnableCanceledInAbandRate", Tunable::EnableCanceledInAbandonedRate},
        {"InitAttemptedCalls", Tunable::InitAttemptedCalls},
        {"InitAbandRateSensitivity", Tunable::InitAbandonedRateSensitivity},
        {"CancelDialingCalls", Tunable::CancelDialingCalls},
        {"ThrottlingUpValue", Tunable::ThrottlingUpValue},
        {"ThrottlingDownValue", Tunable::ThrottlingDownValue},
        {"MaxPortCapacityReachedCount", Tunable::MaxPortCapacityReachedCount},
        {"EnableLowEnergyCallReporting", Tunable::EnableLowEnergyCallReporting},
        {"RTPPortRangeStart", Tunable::RTPPortRangeStart},
    };
    for (auto& n : rest) Line(out, n.label, "%d", Get(n.value));
    // The SIP part's values end the dump.
    DumpIP(out);
}

// ---- SIP dialer part -----------------------------------------------------------

CConfigMsgListener::CConfigMsgListener(DialerComponents* components)
    : CConfigMsgListenerBase(components) {}

void CConfigMsgListener::SetHostResolver(SipHostResolver resolver) {
    // A null resolver restores the transport-based one, so g_resolver never holds null.
    g_resolver.store(resolver != nullptr ? resolver : &ResolveWithTransport);
}

// initRegistry opens the key and reads the base values; ReadRegistry_IP then reads the SIP group
// and pushes it.
void CConfigMsgListener::Start() {
    initRegistry();
    ReadRegistry_IP();
}

// A full reread: base values and their pushes first, then the SIP group and its push to the SIP
// server.
void CConfigMsgListener::ReadRegistry() {
    CConfigMsgListenerBase::ReadRegistry();
    ReadRegistry_IP();
}

int32_t CConfigMsgListener::GetSIPDialerPort() const {
    // The base number plus the instance number: base 5070 on instance 2 gives 5072.
    return Get(Tunable::SIPDialerPortBaseNumber) + DialerInstanceNumber();
}

void CConfigMsgListener::ReadSipServerAddress() {
    std::string address = ReadRequiredText(Tunable::SIPServerAddress, kIPFile, 255, m_sipServerAddress);
    // A dotted address is used as it is; anything else is a host name of
    // any length, resolved once here.
    if (!IsDottedIPv4(address)) {
        OVLTraceMessage("(CML)\tDNS query for SIP server hostname: [%s].", address.c_str());
        std::string dotted;
        uint32_t error = 0;
        // A failed resolution is fatal through OVLFailMessage; no earlier address is kept as a
        // fallback.
        if (!g_resolver.load()(address.c_str(), &dotted, &error)) {
            OVLErrorMessageStatus(error, "(CML)\tDNS resolving failed for SIP server.");
            OVLFailMessage("(CML)\tFailed to resolve SIP server hostname to IP address.");
        }
        // Cut to 15 characters, the length of the longest dotted IPv4 address.
        address = dotted.substr(0, 15);
        OVLTraceMessage("(CML)\tResolved SIP server IP address: [%s].", address.c_str());
    }
    m_sipServerAddress = address;
}

void CConfigMsgListener::ReadRegistry_IP() {
    // MRPort and MRSecuredConnection are read once in the listener's life; later reads keep the
    // first values.
    if (!m_bMRRead) {
        m_bMRRead = true;
        ReadNumber(Tunable::MRPort, kIPFile);
        m_bMRSecure = ReadNumber(Tunable::MRSecuredConnection, kIPFile) == 1;
        OVLTraceMessage("(CML)\tCConfigMsgListener::ReadRegistry_IP: m_bMRSecure[%s]",
                        m_bMRSecure ? "true" : "false");
    }

    IConfigMessageHandler* received = m_pComponents->configMessages.load();
    // The SIP server, dialer name, ports, transport and capture settings are reread only until the
    // received port map is complete; after that they keep the values they had.
    if (received == nullptr || !received->IsPortMapComplete()) {
        ReadSipServerAddress();
        m_dialerName = ReadRequiredText(Tunable::DialerName, kIPFile, 127, m_dialerName);
        ReadNumber(Tunable::SIPServerPortNumber, kIPFile);
        ReadNumber(Tunable::SIPDialerPortBaseNumber, kIPFile);
        ReadNumber(Tunable::SIPServerTransportType, kIPFile);
        int32_t serverType = ReadNumber(Tunable::SIPServerType, kIPFile);
        // CaptureEnabled defaults to 1 when SIPServerType is 0 and to 0 otherwise; the default
        // matters only when the value is missing.
        ReadNumber(Tunable::CaptureEnabled, kIPFile, serverType == 0 ? 1 : 0);
        ReadNumber(Tunable::CaptureType, kIPFile);
        m_captureOptions = ReadOptionalText(
            "CaptureOptions", "-i 2 -tt -C 20 -s 0 -W 20 -w DialerCapture", 253, false,
            m_captureOptions);
    }

    // Every IP row in table order; three texts have their own defaults, CPAMaxToneSTDEV's being
    // 0.6 printed with %f, which gives 0.600000. After the loop, RTPPortRangeStart is moved by
    // 2000 per instance, so a stored 10000 on instance 2 becomes 14000.
    for (int i = 0; i < kTunableCount; ++i) {
        if (kRows[i].group != TunableGroup::IP) continue;
        Tunable t = static_cast<Tunable>(i);
        if (t == Tunable::CPAMaxToneSTDEV) {
            char def[32];
            std::snprintf(def, sizeof def, "%f", 0.6);
            m_cpaMaxToneStdev = ReadOptionalText("CPAMaxToneSTDEV", def, 99, false, m_cpaMaxToneStdev);
        } else if (t == Tunable::PersonalCallbackDN) {
            m_personalCallbackDN =
                ReadOptionalText("PersonalCallbackDN", "PersonalCallback", 19, true,
                                 m_personalCallbackDN);
        } else if (t == Tunable::RQSServerAddress) {
            m_rqsServerAddress = ReadOptionalText("RQSServerAddress", "", 255, false, m_rqsServerAddress);
        } else {
            ReadNumber(t, kIPFile);
        }
    }
    // Only the phone back-end's type is taken; anything else dials over SIP.
    m_nDialerType = Get(Tunable::DialerType) == DIALER_TYPE_SOFTPHONE ? DIALER_TYPE_SOFTPHONE
                                                                      : CM_DIALER_TYPE_SIP;
    // The kept value carries the instance's offset; the registry does not.
    Set(Tunable::RTPPortRangeStart,
        Get(Tunable::RTPPortRangeStart) + DialerInstanceNumber() * 2000);

    ApplyToSipServer();
}

void CConfigMsgListener::ApplyToSipServer() {
    ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load();
    // Without the SIP telephony server nothing is pushed; only a later read that finds it pushes
    // these values.
    if (sip == nullptr) return;
    sip->SetLongValue("L_SP_CONSECUTIVE_DIALTONES", Get(Tunable::ConsecutiveNoDialToneEvents));
    IConfigMessageHandler* received = m_pComponents->configMessages.load();
    // The CPA tone deviation and the staged tunables go only once the port map is complete,
    // BeforeStart before AfterStart; the dial-tone and recording settings go every time.
    if (received != nullptr && received->IsPortMapComplete()) {
        sip->SetStringValue("S_CONFIG_CPA_MAX_TONE_STDEV", m_cpaMaxToneStdev.c_str());
        PushSipTunables(sip, SipPushStage::BeforeStart);
        PushSipTunables(sip, SipPushStage::AfterStart);
    }
    sip->SetRecordingLimits(Get(Tunable::MaxRecordingSessions),
                            Get(Tunable::MaxMediaTerminationSessions),
                            Get(Tunable::MaxPurgeRecordFiles), Get(Tunable::MaxAllRecordFiles));
    sip->SetRecordingAnalysis(Get(Tunable::RecordingAnalysisEnabled) != 0);
    sip->SetThrottleDown(Get(Tunable::EnableThrottleDown) != 0);
}

int32_t CConfigMsgListener::GetWinDumpProcessID() {
    uint32_t v = 0;
    // A missing value is created as 0 and 0 is returned.
    if (!m_RegistryKey.GetDWORD("WinDumpProcessID", v)) {
        v = 0;
        m_RegistryKey.SetDWORD("WinDumpProcessID", v);
    }
    return static_cast<int32_t>(v);
}

void CConfigMsgListener::SetWinDumpProcessID(int32_t pid) {
    // Written as an unsigned number; the write's result is not checked.
    m_RegistryKey.SetDWORD("WinDumpProcessID", pid);
}

void CConfigMsgListener::DumpIP(std::string& out) const {
    // Same Line format as DumpConfig; CPARecordWaveFile shows Y only when it is exactly 1.
    out += "\nSIP Dialer Registry Config Values\n----------------------\n";
    Line(out, "SIPServerAddress", "%s", m_sipServerAddress.c_str());
    Line(out, "SIPServerPortNumber", "%d", Get(Tunable::SIPServerPortNumber));
    Line(out, "RQMTransferDelay", "%d", Get(Tunable::RQMTransferDelay));
    Line(out, "CPAMaxToneSTDEV", "%s", m_cpaMaxToneStdev.c_str());
    struct {
        const char* label;
        Tunable value;
    } cpa[] = {
        {"CPAJitterBufferDelay", Tunable::CPAJitterBufferDelay},
        {"CPANoiseThresholdPeriod", Tunable::CPANoiseThresholdPeriod},
        {"CPAMinimumValidSpeech", Tunable::CPAMinimumValidSpeech},
        {"CPAActiveThreshold", Tunable::CPAActiveThreshold},
        {"CPAAnalysisPeriod", Tunable::CPAAnalysisPeriod},
        {"CPAMinSilencePeriod", Tunable::CPAMinSilencePeriod},
        {"CPAMinNoiseFloor", Tunable::CPAMinNoiseFloor},
        {"CPAMaxNoiseFloor", Tunable::CPAMaxNoiseFloor},
        {"CPAMaxTimeAnalysis", Tunable::CPAMaxTimeAnalysis},
        {"CPAMaxTermToneAnalysis", Tunable::CPAMaxTermToneAnalysis},
    };
    for (auto& c : cpa) Line(out, c.label, "%d", Get(c.value));
    Line(out, "CPARecordWaveFile", "%s", Get(Tunable::CPARecordWaveFile) == 1 ? "Y" : "N");
    struct {
        const char* label;
        Tunable value;
    } rest[] = {
        {"CPADialerTimeout", Tunable::CPADialerTimeout},
        {"TimeToWaitForMRIResponse", Tunable::TimeToWaitForMRIResponse},
        {"TimeToWaitForDialTone", Tunable::TimeToWaitForIPDialTone},
        {"TOS", Tunable::TOS},
        {"SIPServerHBenabled", Tunable::EnableHeartBeat},
        {"SIPServerHBInterval", Tunable::HBInterval},
        {"SIPServerHBTimeout", Tunable::HBTimeout},
        {"SIPServerHBNumTries", Tunable::HBNumTries},
        {"EnableThrottleDown", Tunable::EnableThrottleDown},
    };
    for (auto& r : rest) Line(out, r.label, "%d", Get(r.value));
}
