/*
 * Wraps one record received from the campaign manager, either a dialing-list record or a
 * personal-callback record, inside a fixed message buffer. SendToCampaignManager sends that buffer
 * back whole: a header carrying the call result and call details, followed by the record. Each
 * constructor points only one of m_pRecord and m_pCallbackRecord into the buffer, and most
 * accessors branch on which one is set. Header fields are reached through res::Field offsets,
 * chosen by m_bPersonalCallback. SetCallResults records each outcome, keeps the skill group's idle
 * and pre-reserved counters in step, and clears the counted flag so that CountResultOnce adds the
 * outcome to group statistics once. Skill groups are looked up by ID through the manager
 * singleton, and destruction waits on a process-wide lock.
 */
#include "dialer/model/CCustomer.h"

#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>

#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupServices.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/Clock.h"
#include "runtime/TimeUtil.h"

using namespace recbytes;

namespace {

// Holds the names in the order of the .def list, so CallResultName indexes them by a result's
// position in that list.
const char* const kResultNames[] = {
#define X(symbol, code, name) name,
#include "dialer/model/CustomerCallResults.def"
#undef X
};

// This is the longest first or last name kept after trimming; longer names are cut to this many
// characters.
constexpr size_t kNameKeep = 50;

// Drops trailing whitespace only and leaves leading spaces, so "Ann  " becomes "Ann".
std::string TrimRight(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) --n;
    return std::string(s.substr(0, n));
}

const char* Bool(bool b) {
    return b ? "TRUE" : "FALSE";
}

}  // namespace

// Negative or past-the-end codes map to "UNKNOWN" instead of reading outside the table.
const char* CallResultName(int32_t result) {
    if (result < 0 || result >= static_cast<int32_t>(std::size(kResultNames))) return "UNKNOWN";
    return kResultNames[result];
}

// Returns current UTC converted from a file time; the rest of this file passes the value to
// ctime_r and localtime_r as a time_t.
int64_t CustomerNow() {
    return TimeFromFileTime(CurrentUtcFileTime());
}

// ctime_r ends its text with a newline, which is stripped so the time fits inside trace brackets;
// the result is "?" when conversion fails.
std::string CTimeText(int64_t t) {
    char buf[64];
    const time_t tt = static_cast<time_t>(t);
    if (ctime_r(&tt, buf) == nullptr) return "?";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// --- construction ------------------------------------------------------------

void CCustomer::InitHeader(int32_t type) {
    // Writes the common header: the message type, the constant 1, the client type and an IDLE
    // result. The next attempt time starts at now.
    PutI32(m_message, 0, type);
    PutI32(m_message, 4, 1);
    PutI32(m_message, 8, res::kClientType);
    PutI32(m_message, 12, CallResult::IDLE);
    m_NextAttemptTime = CustomerNow();
}

void CCustomer::TrimName(size_t offset, size_t width) {
    // Rewrites the name in place with trailing whitespace removed and the length capped at
    // kNameKeep, and leaves an empty field alone. For example, a 56-character name padded with
    // spaces keeps its first 50 characters.
    uint8_t* rec = const_cast<uint8_t*>(RecordBytes());
    const std::string_view name = GetText(rec, offset, width);
    if (name.empty()) return;
    std::string trimmed = TrimRight(name);
    if (trimmed.size() > kNameKeep) trimmed.resize(kNameKeep);
    PutText(rec, offset, width, trimmed);
}

// The destructor takes this lock exclusively, so deleting a record waits for every holder of a
// shared lock to finish.
std::shared_mutex& CustomerLifetimeLock() {
    // Never destroyed: records may still be deleted during exit.
    static auto* lock = new std::shared_mutex;
    return *lock;
}

CCustomer::CCustomer(std::span<const uint8_t, dlr::kSize> record, int32_t skillGroupId) {
    // Zeroes the whole message first, so header fields and bytes the record does not cover read as
    // 0.
    std::memset(m_message, 0, sizeof m_message);
    // The dialing-list record sits right after the regular header, so sending m_message sends
    // header and record together.
    m_pRecord = m_message + res::kRegularHeader;
    std::memcpy(m_pRecord, record.data(), dlr::kSize);
    // Whatever the peer sent, every text ends inside its field.
    for (size_t i = 0; i < kDialingListFieldCount; ++i) {
        const RecordFieldInfo& f = kDialingListFields[i];
        if (f.kind == RecordFieldKind::TEXT) TerminateText(m_pRecord, f.offset, f.width);
    }
    InitHeader(res::kTypeRegular);
    m_SkillGroupID = skillGroupId;
    // The skill group ID is written into the header too, because the message is sent as it stands.
    PutI32(m_message, res::SkillGroupID.regular, skillGroupId);
    TrimName(dlr::FirstName, dlr::FirstNameWidth);
    TrimName(dlr::LastName, dlr::LastNameWidth);
    const int32_t work = GetI32(m_pRecord, dlr::Work);
    // The 2 bit of Work marks a callback request. It is moved into m_bCallback and cleared, so
    // GetZone and CustRec see only the rest; for example, Work 3 sets the flag and stores 1.
    if (work & 2) {
        m_bCallback = true;
        PutI32(m_pRecord, dlr::Work, work & ~2);
    }
}

CCustomer::CCustomer(std::span<const uint8_t, pcb::kSize> record) {
    // The callback group must exist before a callback record is built. It is looked up once and
    // kept for SendToCampaignManager and RetryPersonalCallback.
    m_pCallbackSkillGroup = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
    if (m_pCallbackSkillGroup == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n",
                       "m_pCallbackSkillGroup != NULL", "Customer", __LINE__);
    std::memset(m_message, 0, sizeof m_message);
    m_bPersonalCallback = true;
    m_pCallbackRecord = m_message + res::kCallbackHeader;
    std::memcpy(m_pCallbackRecord, record.data(), pcb::kSize);
    for (size_t i = 0; i < kCallbackFieldCount; ++i) {
        const RecordFieldInfo& f = kCallbackFields[i];
        if (f.kind == RecordFieldKind::TEXT) TerminateText(m_pCallbackRecord, f.offset, f.width);
    }
    InitHeader(res::kTypeCallback);
    // No SkillGroupID header is written here, unlike in the dialing-list constructor; FindGroup
    // relies on this member instead.
    m_SkillGroupID = kCallbackSkillGroupID;
    TrimName(pcb::FirstName, pcb::FirstNameWidth);
    TrimName(pcb::LastName, pcb::LastNameWidth);
}

CCustomer::~CCustomer() {
    // Waits for a SIP thread still writing its call's outcome here.
    std::unique_lock<std::shared_mutex> use(CustomerLifetimeLock());
}

// --- accessors ---------------------------------------------------------------

int32_t CCustomer::Header(const res::Field& f) const {
    // A field with a negative offset does not exist in this record kind: it reads as 0, and
    // SetHeader ignores writes to it.
    const int off = m_bPersonalCallback ? f.callback : f.regular;
    return off < 0 ? 0 : GetI32(m_message, static_cast<size_t>(off));
}

void CCustomer::SetHeader(const res::Field& f, int32_t v) {
    const int off = m_bPersonalCallback ? f.callback : f.regular;
    if (off >= 0) PutI32(m_message, static_cast<size_t>(off), v);
}

std::string_view CCustomer::GetHeaderText(const res::Field& f) const {
    const int off = m_bPersonalCallback ? f.callback : f.regular;
    // Returns an empty view for a field this kind lacks; otherwise a view into m_message that is
    // valid only while this record lives.
    if (off < 0) return {};
    return GetText(m_message, static_cast<size_t>(off), f.width);
}

int32_t CCustomer::GetDialingListID() const {
    // A dialing-list record carries its own ID. A callback record uses its DialingListId when
    // nonzero, and otherwise its callback list ID offset by kCallbackIdBase.
    if (m_pRecord != nullptr) return GetI32(m_pRecord, dlr::DialingListId);
    const int32_t id = GetI32(m_pCallbackRecord, pcb::DialingListId);
    if (id != 0) return id;
    // Wraps like the 32-bit field it is, whatever the peer sent.
    const auto listId = static_cast<uint32_t>(GetI32(m_pCallbackRecord, pcb::CallbackListID));
    // For example, a list ID of -1 reads as 0xFFFFFFFF, and the sum wraps to kCallbackIdBase - 1.
    return static_cast<int32_t>(listId + static_cast<uint32_t>(kCallbackIdBase));
}

// Campaign and query rule exist only on dialing-list records; callback records report 0.
int32_t CCustomer::GetCampaignID() const {
    return m_pRecord != nullptr ? GetI32(m_pRecord, dlr::CampaignID) : 0;
}

int32_t CCustomer::GetQueryRuleID() const {
    return m_pRecord != nullptr ? GetI32(m_pRecord, dlr::QueryRuleID) : 0;
}

int32_t CCustomer::GetCallbackListID() const {
    return m_pCallbackRecord != nullptr ? GetI32(m_pCallbackRecord, pcb::CallbackListID) : 0;
}

std::string CCustomer::GetPhone() const {
    // A configured debug phone replaces every record's number when it has any non-space character,
    // and it is returned untrimmed. A blank or all-space setting falls through to the record's own
    // phone.
    std::string debug = TrimRight(SkillGroupServices().DebugPhone());
    size_t lead = 0;
    while (lead < debug.size() && std::isspace(static_cast<unsigned char>(debug[lead]))) ++lead;
    if (lead < debug.size()) return SkillGroupServices().DebugPhone();
    return std::string(GetRecordPhone());
}

std::string_view CCustomer::GetRecordPhone() const {
    return m_pRecord != nullptr ? GetText(m_pRecord, dlr::Phone, dlr::PhoneWidth)
                                : GetText(m_pCallbackRecord, pcb::Phone, pcb::PhoneWidth);
}

std::string_view CCustomer::GetAccountNumber() const {
    return m_pRecord != nullptr
               ? GetText(m_pRecord, dlr::AccountNumber, dlr::AccountNumberWidth)
               : GetText(m_pCallbackRecord, pcb::AccountNumber, pcb::AccountNumberWidth);
}

std::string_view CCustomer::GetFirstName() const {
    return m_pRecord != nullptr ? GetText(m_pRecord, dlr::FirstName, dlr::FirstNameWidth)
                                : GetText(m_pCallbackRecord, pcb::FirstName, pcb::FirstNameWidth);
}

std::string_view CCustomer::GetLastName() const {
    return m_pRecord != nullptr ? GetText(m_pRecord, dlr::LastName, dlr::LastNameWidth)
                                : GetText(m_pCallbackRecord, pcb::LastName, pcb::LastNameWidth);
}

// Agent and VDN exist only on callback records; dialing-list records give an empty view.
std::string_view CCustomer::GetAgentID() const {
    return m_pCallbackRecord != nullptr
               ? GetText(m_pCallbackRecord, pcb::AgentID, pcb::AgentIDWidth)
               : std::string_view();
}

std::string_view CCustomer::GetVDN() const {
    return m_pCallbackRecord != nullptr ? GetText(m_pCallbackRecord, pcb::VDN, pcb::VDNWidth)
                                        : std::string_view();
}

const char* CCustomer::GetPCBCampaignName() const {
    // Returns a raw pointer into the callback record, or nullptr for a dialing-list record.
    return m_pCallbackRecord != nullptr
               ? reinterpret_cast<const char*>(m_pCallbackRecord + pcb::PCBCampaignName)
               : nullptr;
}

int32_t CCustomer::GetPersonalCallbackMode() const {
    return m_pCallbackRecord != nullptr ? GetI32(m_pCallbackRecord, pcb::PersonalCallbackMode) : 0;
}

int32_t CCustomer::GetGMT() const {
    return m_pRecord != nullptr ? GetI32(m_pRecord, dlr::GMT) : GetI32(m_pCallbackRecord, pcb::GMT);
}

int32_t CCustomer::GetDaylightSaving() const {
    return m_pRecord != nullptr ? GetI32(m_pRecord, dlr::DaylightSaving) : 0;
}

int32_t CCustomer::GetZone() const {
    // The zone is the Work field, read after the constructor has cleared its 2 bit.
    return m_pRecord != nullptr ? GetI32(m_pRecord, dlr::Work) : 0;
}

int64_t CCustomer::GetStartTime() const {
    return m_pRecord != nullptr ? GetI64(m_pRecord, dlr::StartTime)
                                : GetI64(m_pCallbackRecord, pcb::StartTime);
}

namespace {

// Adds with saturation: an overflowing sum clamps to the int64 limit in the direction of b. For
// example, INT64_MAX + 5 gives INT64_MAX, so peer-sent times near the limits cannot wrap.
int64_t SatAdd(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

int64_t CCustomer::GetCallbackTime() const {
    // The callback window opens 30 seconds before the record's start and saturates instead of
    // wrapping when the start is near INT64_MIN.
    return SatAdd(GetStartTime(), -30);
}

int64_t CCustomer::GetEndTime() const {
    return m_pRecord != nullptr ? GetI64(m_pRecord, dlr::EndTime)
                                : GetI64(m_pCallbackRecord, pcb::EndTime);
}

int32_t CCustomer::GetPhoneIndex() const {
    return m_pRecord != nullptr ? GetI32(m_pRecord, dlr::PhoneIndex) : 0;
}

int32_t CCustomer::GetConnectionCallID() const {
    return m_pRecord != nullptr ? GetI32(m_pRecord, dlr::ConnectionCallID)
                                : GetI32(m_pCallbackRecord, pcb::ConnectionCallID);
}

std::string CCustomer::GetImportDateText() const {
    if (m_pRecord == nullptr) return {};
    // ImportDate is read as a time_t and shown in local time; a callback record or a failed
    // conversion gives an empty string.
    const time_t t = static_cast<time_t>(GetI64(m_pRecord, dlr::ImportDate));
    struct tm tm;
    char buf[32] = {};
    if (localtime_r(&t, &tm) != nullptr) strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S", &tm);
    return buf;
}

// --- setters -----------------------------------------------------------------

int32_t CCustomer::ElapsedSince(uint32_t stamp) {
    // A zero stamp means the time was never set, and the result is then 0.
    if (stamp == 0) return 0;
    return static_cast<int32_t>(GetTickCount() - stamp);
}

void CCustomer::SetAgentID(const char* agent) {
    if (agent == nullptr) return;
    // IDs of 32 or more characters are refused and traced, and the old value stays.
    if (std::strlen(agent) >= 32) {
        OVLTraceMessage("(Customer)\tSetAgentID(): Invalid agent ID for callback: [%s].", agent);
        return;
    }
    // Callback records keep the agent in the record itself; dialing-list records keep it in the
    // header's AgentID field.
    if (m_bPersonalCallback)
        PutText(m_pCallbackRecord, pcb::AgentID, pcb::AgentIDWidth, agent);
    else
        PutText(m_message, res::AgentID.regular, res::AgentID.width, agent);
}

void CCustomer::SetWrapupData(const char* text) {
    if (text == nullptr) return;
    // Wrap-up text longer than 40 characters is refused, not truncated.
    if (std::strlen(text) > 40) {
        if (m_bPersonalCallback)
            OVLTraceMessage(
                "(Customer)\tSetWrapupData(): Invalid size of WrapupData for callback record: "
                "[%s].",
                text);
        else
            OVLTraceMessage(
                "(Customer)\tSetWrapupData(): Invalid size of WrapupData for customer record: "
                "[%s].",
                text);
        return;
    }
    PutText(m_message, HeaderOffset(res::WrapupData), res::WrapupData.width, text);
}

void CCustomer::SetCallGUID(const char* callId) {
    if (callId == nullptr) return;
    std::string joined;
    // Dashes are stripped before the length check, so a 36-character GUID with four dashes fits in
    // 32.
    for (const char* p = callId; *p != '\0'; ++p)
        if (*p != '-') joined.push_back(*p);
    if (joined.size() > 32) {
        OVLTraceMessage("(Customer)\tSetCallGUID(): Invalid size of CallGUID: [%s].", callId);
        return;
    }
    PutText(m_message, HeaderOffset(res::CallGUID), res::CallGUID.width, joined);
}

void CCustomer::SetGWHost(const char* host) {
    if (host == nullptr) return;
    // Hosts longer than 15 characters are refused and traced, and nothing is written.
    if (std::strlen(host) > 15) {
        if (m_bPersonalCallback)
            OVLTraceMessage(
                "(Customer)\tSetGWHost(): Invalid size of GW HOST for callback record: [%s].",
                host);
        else
            OVLTraceMessage(
                "(Customer)\tSetGWHost(): Invalid size of GW Host for customer record: [%s].",
                host);
        return;
    }
    PutText(m_message, HeaderOffset(res::GWHost), res::GWHost.width, host);
}

void CCustomer::SetRouterCallKey(int32_t day, int32_t key) {
    // Both values are checked before either is written, so the header never holds a new day with
    // an old key.
    if (day <= 0 || key < 0) {
        OVLTraceMessage(
            "(Customer)\tSetRouterCallKey(): Warning: Invalid RouterCallKeyDay or RouterCallKey!");
        return;
    }
    SetHeader(res::RouterCallKeyDay, day);
    SetHeader(res::RouterCallKey, key);
}

void CCustomer::SetPhone(const char* phone) {
    if (phone == nullptr) return;
    if (m_pRecord != nullptr)
        PutText(m_pRecord, dlr::Phone, dlr::PhoneWidth, phone);
    else
        PutText(m_pCallbackRecord, pcb::Phone, pcb::PhoneWidth, phone);
}

void CCustomer::SetCallbackDateTime(int32_t year, int32_t month, int32_t day, int32_t hour,
                                    int32_t minute) {
    // Each part goes through SetHeader, so parts missing from this record kind's header are
    // skipped silently.
    SetHeader(res::CallbackYear, year);
    SetHeader(res::CallbackMonth, month);
    SetHeader(res::CallbackDay, day);
    SetHeader(res::CallbackHour, hour);
    SetHeader(res::CallbackMinute, minute);
}

void CCustomer::SetConnectionCallID(int32_t id) {
    if (m_pRecord != nullptr)
        PutI32(m_pRecord, dlr::ConnectionCallID, id);
    else
        PutI32(m_pCallbackRecord, pcb::ConnectionCallID, id);
}

void CCustomer::SetReservedSkillGroupID(int32_t id) {
    // Only callback records have this field; on a dialing-list record the call does nothing.
    if (m_pCallbackRecord != nullptr) PutI32(m_pCallbackRecord, pcb::ReservedSkillGroupID, id);
}

void CCustomer::SetTransferFailed(int32_t value) {
    // Only dialing-list records have this field; on a callback record the call does nothing.
    if (m_pRecord != nullptr) PutI32(m_pRecord, dlr::TransferFailed, value);
}

void CCustomer::SetCampaignName(const char* name) {
    if (name == nullptr) return;
    // The name is copied into the fixed member buffer, cut to fit, with a terminating NUL.
    std::snprintf(m_CampaignName, sizeof m_CampaignName, "%s", name);
}

// --- behaviour -----------------------------------------------------------------

CSkillGroup* CCustomer::FindGroup() const {
    // The group is looked up by ID on each call rather than cached, and the result is nullptr when
    // the manager has no such group.
    return CSkillGroupManager::Instance()->Get(m_SkillGroupID);
}

void CCustomer::SetCallResults(int32_t result, int32_t port) {
    // The current result is read before the header changes, so the idle counter moves only on a
    // transition. IDLE to non-IDLE decrements it, non-IDLE to IDLE increments it, and IDLE to IDLE
    // does neither.
    const int32_t current = GetCallResult();
    if (CSkillGroup* group = FindGroup()) {
        if (result == CallResult::IDLE && current != CallResult::IDLE)
            group->IncrementIdleRecords();
        else if (result != CallResult::IDLE && current == CallResult::IDLE)
            group->DecrementIdleRecords();
    }
    // Callback records schedule their next try by outcome: reserve and dial failures wait
    // m_ReserveRetryTime, while no answer, busy and abandon use the record's own retry times.
    // Other results leave the next try unchanged.
    if (m_bPersonalCallback) {
        const int64_t now = CustomerNow();
        switch (result) {
            case CallResult::DIAL_ERROR:
            case CallResult::NO_RINGBACK:
            case CallResult::NO_DIALTONE:
            case CallResult::RESERVE_FAIL:
                m_NextAttemptTime = now + int64_t{m_ReserveRetryTime};
                break;
            case CallResult::NO_ANSWER:
                m_NextAttemptTime =
                    now + int64_t{GetI32(m_pCallbackRecord, pcb::NoAnswerRetryTime)};
                break;
            case CallResult::BUSY:
            case CallResult::ABANDON:
                m_NextAttemptTime = now + int64_t{GetI32(m_pCallbackRecord, pcb::BusyRetryTime)};
                break;
            default:
                break;
        }
    }
    SetHeader(res::CallResult, result);
    // A new result has not been counted yet, so the next CountResultOnce adds it to the group.
    m_bResultCounted = false;
    // Any new outcome ends a pre-reservation and gives back the group's pre-reserved count.
    if (m_bPreReserved) SetRecordPreReserved(false, nullptr);
    if (TraceEnabled(TRACE_CLASS_CUSTOMER, TRACE_LEVEL_PROC1)) {
        char id[64];
        std::snprintf(id, sizeof id, "%d in DL_%d_%d", GetDialingListID(), GetCampaignID(),
                      GetQueryRuleID());
        TraceIfEnabled(TRACE_CLASS_CUSTOMER, TRACE_LEVEL_PROC1, port,
                       "(Customer)\tSetCallResults(): ID: [%s], skill: [%d], result: [%d] [%s], "
                       "now: [%s], callback: [%s].",
                       id, m_SkillGroupID, result, CallResultName(result),
                       CTimeText(CustomerNow()).c_str(), CTimeText(m_NextAttemptTime).c_str());
    }
}

void CCustomer::SetRecordPreReserved(bool flag, CSkillGroup* group) {
    TraceIfEnabled(TRACE_CLASS_CUSTOMER, TRACE_LEVEL_PROC5, 0,
                   "(CUST)\tSetRecordPreReserved(): ID: [%d] in: DL_%d_%d, skill: [%d], "
                   "PreReservedFlag current: [%s], new: [%s].",
                   GetDialingListID(), GetCampaignID(), GetQueryRuleID(), m_SkillGroupID,
                   Bool(m_bPreReserved), Bool(flag));
    m_bPreReserved = flag;
    // Without a passed group, the record's own group is used; when neither exists, the failure is
    // reported through OVLFailMessage.
    if (group == nullptr) group = FindGroup();
    if (group == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "pSkillGroup != NULL",
                       "Customer", __LINE__);
    if (flag) {
        m_PreReservedSince = CustomerNow();
        ++group->PreReservedRecordCount;
    } else {
        m_PreReservedSince = 0;
        // The count is kept from going below zero when a release finds it already at 0.
        if (group->PreReservedRecordCount != 0) --group->PreReservedRecordCount;
    }
}

int CCustomer::IsValidCallDate() const {
    // The dialer's local calendar date of now, taken directly: a zone east of
    // UTC must not see yesterday's date between local midnight and UTC
    // midnight. A personal callback carries no dates.
    if (m_pRecord == nullptr) return 1;
    const time_t now = static_cast<time_t>(CustomerNow());
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return 0;
    const uint32_t cy = static_cast<uint32_t>(local.tm_year + 1900);
    const uint32_t cm = static_cast<uint32_t>(local.tm_mon + 1);
    const uint32_t cd = static_cast<uint32_t>(local.tm_mday);

    // Years are read as int32 and months and days as uint16, and all are widened to uint32 for the
    // comparison.
    const uint32_t sy = static_cast<uint32_t>(GetI32(m_pRecord, dlr::StartDateYear));
    const uint32_t sm = GetU16(m_pRecord, dlr::StartDateMonth);
    const uint32_t sd = GetU16(m_pRecord, dlr::StartDateDay);
    const uint32_t ey = static_cast<uint32_t>(GetI32(m_pRecord, dlr::EndDateYear));
    const uint32_t em = GetU16(m_pRecord, dlr::EndDateMonth);
    const uint32_t ed = GetU16(m_pRecord, dlr::EndDateDay);
    const auto key = [](uint32_t y, uint32_t m, uint32_t d) { return std::tuple(y, m, d); };

    // An all-zero date means no bound on that side. Otherwise the tuples compare year, then month,
    // then day, and both bounds are inclusive; for example, a start of (y,3,10) with today at
    // (y,3,9) fails the lower bound.
    const bool lowerOk = (sy == 0 && sm == 0 && sd == 0) || key(sy, sm, sd) <= key(cy, cm, cd);
    const bool upperOk = (ey == 0 && em == 0 && ed == 0) || key(cy, cm, cd) <= key(ey, em, ed);
    if (lowerOk && upperOk) return 1;
    OVLTraceMessage(
        "(Customer)\tIsValidCallDate(): Callback validation failed (Start-Current-End): "
        "[%d-%d-%d]-[%d-%d-%d]-[%d-%d-%d].",
        static_cast<int>(sy), static_cast<int>(sm), static_cast<int>(sd), static_cast<int>(cy),
        static_cast<int>(cm), static_cast<int>(cd), static_cast<int>(ey), static_cast<int>(em),
        static_cast<int>(ed));
    return 0;
}

int CCustomer::IsValidCallTime(int32_t before, int32_t after) const {
    const int64_t now = CustomerNow();
    // The window is open at both ends: the callback time moved back by before, and the end time
    // moved on by after. Both bounds saturate instead of wrapping.
    const int64_t start = SatAdd(GetCallbackTime(), -static_cast<int64_t>(before));
    const int64_t end = SatAdd(GetEndTime(), after);
    if (start < now && now < end) {
        // A callback whose next attempt falls at or after the window's end is refused, even when
        // now lies inside the window.
        if (!m_bPersonalCallback || m_NextAttemptTime < end) return 1;
        OVLTraceMessage(
            "(Customer)\tIsValidCallTime(): Callback validation failed (Start-Current-End): "
            "[%s]-[%s]-[%s].",
            CTimeText(start).c_str(), CTimeText(now).c_str(), CTimeText(end).c_str());
        return 0;
    }
    OVLTraceMessage(
        "(Customer)\ttIsValidCallTime(): Validation failed: current time: [%s], end time: "
        "[%s]-[%s].",
        CTimeText(now).c_str(), CTimeText(start).c_str(), CTimeText(end).c_str());
    return 0;
}

void CCustomer::CountResultOnce() {
    // The flag stops the same outcome from being counted twice; SetCallResults clears it.
    if (m_bResultCounted) return;
    m_bResultCounted = true;
    UpdateSkillGroupStatistics();
}

int32_t CCustomer::SendToCampaignManager() {
    if (m_bPersonalCallback) {
        // A callback still waiting for ports is recorded as a dial error, and the callback group's
        // AgentsToReserveDelta is lowered if it is positive.
        if (m_WaitingForPorts == 1) {
            // Counted once: a resend must not lower the figure again.
            m_WaitingForPorts = 0;
            if (m_pCallbackSkillGroup != nullptr && m_pCallbackSkillGroup->AgentsToReserveDelta > 0)
                --m_pCallbackSkillGroup->AgentsToReserveDelta;
            SetCallResults(CallResult::DIAL_ERROR, m_PortIndex);
            CountResultOnce();
        }
        // A callback that is still IDLE is not sent, and 1 is returned anyway.
        if (GetCallResult() == CallResult::IDLE) return 1;
    }
    // The outcome of a dialed record is counted before the message leaves.
    if (m_bDialed) CountResultOnce();
    // Sends the whole buffer, header and record together. A nonzero status from the service is
    // passed back unchanged, and nothing is traced then.
    const int32_t rc = SkillGroupServices().SendToCampaignManager(m_message, sizeof m_message);
    if (rc != 0) return rc;
    const int32_t result = GetCallResult();
    TraceIfEnabled(TRACE_CLASS_CUSTOMER, TRACE_LEVEL_PROC1, m_PortIndex,
                   "(Customer)\tSendToCampaignManager(): Record sent to campaign manager, ID: [%d] "
                   "in: DL_%d_%d, skill: [%d], result: [%d] [%s].",
                   GetDialingListID(), GetCampaignID(), GetQueryRuleID(), m_SkillGroupID, result,
                   CallResultName(result));
    return 1;
}

void CCustomer::UpdateSkillGroupStatistics() {
    CSkillGroup* group = FindGroup();
    if (group == nullptr) return;
    // Sorts the outcome into the group's figures. Voice-like results and dial errors add to the
    // totals, the interval figure and today's figures. Machine and no-answer results add only to
    // the totals and today's figures, and other results count nowhere.
    switch (GetCallResult()) {
        case CallResult::VOICE:
        case CallResult::CALLBACK_VOICE:
        case CallResult::CALLBACK_MACHINE:
        case CallResult::CUSTOMER_ABANDONED:
        case CallResult::WRONG_NUMBER:
        case CallResult::CUSTOMER_NOT_HOME:
            ++group->m_TotalVoice;
            ++group->m_VoiceInterval;
            ++group->Today.voice;
            break;
        case CallResult::ANSWERING_MACHINE:
        case CallResult::NETWORK_ANS_MACHINE:
            ++group->m_TotalAnsweringMachine;
            ++group->Today.answeringMachine;
            break;
        case CallResult::DIAL_ERROR:
        case CallResult::NO_RINGBACK:
        case CallResult::NO_DIALTONE:
            ++group->m_TotalError;
            ++group->m_ErrorInterval;
            ++group->Today.error;
            break;
        case CallResult::NO_ANSWER:
            ++group->m_TotalNoAnswer;
            ++group->Today.noAnswer;
            break;
        default:
            break;
    }
}

int CCustomer::RetryPersonalCallback() {
    // Only a callback record in an enabled callback group, still inside its time window, can be
    // requeued.
    if (!m_bPersonalCallback || m_pCallbackSkillGroup == nullptr) return 0;
    if (!m_pCallbackSkillGroup->PersonalCallbackEnabled) return 0;
    if (IsValidCallTime(0, 0) == 0) return 0;
    const int32_t result = GetCallResult();
    bool keep = false;
    switch (result) {
        case CallResult::NO_ANSWER:
        case CallResult::BUSY:
        case CallResult::ABANDON:
        case CallResult::NO_DIALTONE:
        case CallResult::DIAL_ERROR:
        case CallResult::NO_RINGBACK:
            keep = true;
            break;
        case CallResult::RESERVE_FAIL:
            // A reserve failure is retried unless the SIP response code says the agent logged out.
            keep = GetSIPResponseCode() != kPcbAgentLoggedOut;
            break;
        default:
            break;
    }
    if (!keep) return 0;
    // The result is counted before it is set to IDLE, because IDLE falls into no statistics bucket
    // and SetCallResults clears the counted flag.
    CountResultOnce();
    SetCallResults(CallResult::IDLE, m_PortIndex);
    m_pCallbackSkillGroup->Add(this, false);
    return 1;
}

void CCustomer::CustRec(std::string& text) const {
    // Output longer than the 1024-byte buffer is cut by snprintf.
    char line[1024];
    const std::string start = CTimeText(GetStartTime());
    const std::string end = CTimeText(GetEndTime());
    const int32_t result = GetCallResult();
    // Dialing-list and callback records print different field sets. Each string_view field is
    // copied to a std::string so that %s gets terminated text.
    if (m_pRecord != nullptr) {
        std::snprintf(
            line, sizeof line,
            "CustRec - DialingListId: %09d, CampaignID: %07d, QueryRuleID: %07d, GMT: "
            "%05d, StartTime: %s, EndTime: %s, STATE: [%s], Work: [%s], Phone: [%s], "
            "AccountNumber: [%s], LastName: [%s], FirstName: [%s], PreReservedFlag: "
            "[%s]Import Date: %sPhone Index: %d\n",
            GetDialingListID(), GetCampaignID(), GetQueryRuleID(), GetGMT(), start.c_str(),
            end.c_str(), CallResultName(result), GetI32(m_pRecord, dlr::Work) == 1 ? "Yes" : "No",
            std::string(GetRecordPhone()).c_str(), std::string(GetAccountNumber()).c_str(),
            std::string(GetLastName()).c_str(), std::string(GetFirstName()).c_str(),
            Bool(m_bPreReserved), GetImportDateText().c_str(), GetPhoneIndex());
    } else {
        std::snprintf(
            line, sizeof line,
            "CustRec - CallbackListID: %09d, DialingListId: %09d, BusyRetryTime: %04d, "
            "NoAnswerRetryTime: %04d, PersonalCallbackMode: %02d, GMT: %05d, StartTime: %s, "
            "EndTime: %s, STATE: [%s], AgentID: [%s], VDN: [%s], Phone: [%s], AccountNumber: [%s], "
            "LastName: [%s], FirstName: [%s], PCBCampaignName: [%s], PreReservedFlag: [%s]\n",
            GetCallbackListID(), GetI32(m_pCallbackRecord, pcb::DialingListId),
            GetI32(m_pCallbackRecord, pcb::BusyRetryTime),
            GetI32(m_pCallbackRecord, pcb::NoAnswerRetryTime), GetPersonalCallbackMode(), GetGMT(),
            start.c_str(), end.c_str(), CallResultName(result), std::string(GetAgentID()).c_str(),
            std::string(GetVDN()).c_str(), std::string(GetRecordPhone()).c_str(),
            std::string(GetAccountNumber()).c_str(), std::string(GetLastName()).c_str(),
            std::string(GetFirstName()).c_str(), GetPCBCampaignName(), Bool(m_bPreReserved));
    }
    // Appends rather than replaces, so a caller can collect many records into one dump.
    text += line;
}
