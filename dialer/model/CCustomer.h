// One customer to call: a dialing-list record (message 230) or a
// personal-callback record (message 510), held inside the very result
// message (170 or 530) that goes back to the campaign manager when the
// record is closed. Lives on the dispatch thread.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "dialer/model/CustomerRecordLayouts.h"
#include "runtime/StdList.h"

class CSkillGroup;

namespace CallResult {
enum : int32_t {
#define X(symbol, code, name) symbol = code,
#include "dialer/model/CustomerCallResults.def"
#undef X
};
}  // namespace CallResult

// The log name of a customer call result; "UNKNOWN" outside 0..31.
const char* CallResultName(int32_t result);

// The personal-callback record's ID when it names no dialing-list record.
inline constexpr int32_t kCallbackIdBase = 2000000;
// SIPResponseCode values of a personal callback whose agent was unusable.
inline constexpr int32_t kPcbAgentLoggedOut = 20000;
inline constexpr int32_t kPcbAgentNotReady = 20001;
// CTI call types reported with the call data.
inline constexpr uint16_t kCallTypeDialer = 7;
inline constexpr uint16_t kCallTypePreview = 17;

// The SIP threads reach a port's record and call instance while the
// dispatch thread may close and delete them: they hold this shared for each
// use, and a record or call instance is destroyed only with it held
// exclusively, once no port leads to it any more.
std::shared_mutex& CustomerLifetimeLock();

class CCustomer {
public:
    // A dialing-list record of the batch for skillGroupId.
    CCustomer(std::span<const uint8_t, dlr::kSize> record, int32_t skillGroupId);
    // A personal-callback record; the callback skill group must exist.
    explicit CCustomer(std::span<const uint8_t, pcb::kSize> record);
    ~CCustomer();
    CCustomer(const CCustomer&) = delete;
    CCustomer& operator=(const CCustomer&) = delete;

    // The result message as it goes to the campaign manager.
    const uint8_t* Message() const { return m_message; }
    static constexpr size_t MessageSize() { return res::kSize; }
    // The record bytes inside the message.
    const uint8_t* RecordBytes() const {
        return m_pRecord != nullptr ? m_pRecord : m_pCallbackRecord;
    }

    bool IsPersonalCallback() const { return m_bPersonalCallback; }
    bool IsCallback() const { return m_bCallback; }  // regular callback record

    int32_t GetDialingListID() const;
    int32_t GetCampaignID() const;
    int32_t GetQueryRuleID() const;
    int32_t GetCallbackListID() const;
    // The "DebugPhone" override when set, else the record's number.
    std::string GetPhone() const;
    std::string_view GetRecordPhone() const;
    std::string_view GetAccountNumber() const;
    std::string_view GetFirstName() const;
    std::string_view GetLastName() const;
    std::string_view GetAgentID() const;  // the callback's agent; empty for a regular record
    std::string_view GetVDN() const;
    const char* GetPCBCampaignName() const;  // null for a regular record
    int32_t GetPersonalCallbackMode() const;
    int32_t GetGMT() const;
    int32_t GetDaylightSaving() const;
    int32_t GetZone() const;
    int64_t GetStartTime() const;
    // StartTime - 30 s (saturating: the times come from the peer).
    int64_t GetCallbackTime() const;
    int64_t GetEndTime() const;
    int32_t GetPhoneIndex() const;
    int32_t GetCallResult() const { return Header(res::CallResult); }
    int32_t GetSIPResponseCode() const { return Header(res::SIPResponseCode); }
    int32_t GetQ850Cause() const { return Header(res::Q850Cause); }
    int32_t GetSkillGroupID() const { return m_SkillGroupID; }
    int32_t GetHeaderField(const res::Field& f) const { return Header(f); }
    std::string_view GetHeaderText(const res::Field& f) const;
    std::string GetImportDateText() const;
    int64_t GetNextAttemptTime() const { return m_NextAttemptTime; }
    const char* GetCampaignName() const { return m_CampaignName; }
    bool IsPreReserved() const { return m_bPreReserved; }
    int64_t GetPreReservedSince() const { return m_PreReservedSince; }
    int32_t GetPortIndex() const { return m_PortIndex; }
    uint16_t GetCTICallType() const { return m_CTICallType; }
    bool IsDialed() const { return m_bDialed; }
    bool IsCustomerAbandoned() const { return m_bCustomerAbandoned; }
    bool IsAlerting() const { return m_bAlerting; }
    // The CTI server reported the line busy during the call.
    bool IsBusy() const { return m_bBusy; }
    int32_t GetWaitingForPorts() const { return m_WaitingForPorts; }
    int32_t GetReserveRetryTime() const { return m_ReserveRetryTime; }
    int32_t GetConnectionCallID() const;

    // Setters of the result header; over-long texts are refused with a line.
    void SetAgentID(const char* agent);
    void SetWrapupData(const char* text);
    void SetCallGUID(const char* callId);
    void SetGWHost(const char* host);
    void SetRouterCallKey(int32_t day, int32_t key);
    void SetPhone(const char* phone);
    void SetSIPResponseCode(int32_t v) { SetHeader(res::SIPResponseCode, v); }
    void SetSIPFailureCode(int32_t v) { SetHeader(res::SIPFailureCode, v); }
    void SetQ850Cause(int32_t v) { SetHeader(res::Q850Cause, v); }
    void SetPickupTime(int32_t v) { SetHeader(res::pickupT, v); }
    void SetMaxActGlitchTime(int32_t v) { SetHeader(res::maxActGlitchT, v); }
    void SetNumActGlitch(int32_t v) { SetHeader(res::numActGlitch, v); }
    void SetValidSpeechTime(int32_t v) { SetHeader(res::valSpeechT, v); }
    void SetMaxPSSGlitchTime(int32_t v) { SetHeader(res::maxPSSGlitchT, v); }
    void SetNumPSSGlitch(int32_t v) { SetHeader(res::numPSSGlitch, v); }
    void SetSilencePeriod(int32_t v) { SetHeader(res::silenceP, v); }
    void SetTermToneDetTime(int32_t v) { SetHeader(res::termToneDetT, v); }
    void SetNoiseThreshold(int32_t v) { SetHeader(res::noiseTH, v); }
    void SetActiveThreshold(int32_t v) { SetHeader(res::actTh, v); }
    // Milliseconds since a tick stamp (0 for a stamp of 0), wrap-safe.
    void SetCallDuration(uint32_t stamp) { SetHeader(res::CallDuration, ElapsedSince(stamp)); }
    void SetReservationTime(uint32_t stamp) {
        SetHeader(res::ReservationTime, ElapsedSince(stamp));
    }
    void SetPreviewTime(uint32_t stamp) { SetHeader(res::PreviewTime, ElapsedSince(stamp)); }
    void SetCallbackDateTime(int32_t year, int32_t month, int32_t day, int32_t hour,
                             int32_t minute);
    void SetConnectionCallID(int32_t id);
    void SetReservedSkillGroupID(int32_t id);
    void SetTransferFailed(int32_t value);
    void SetCampaignName(const char* name);
    void SetAlerting(bool v) { m_bAlerting = v; }
    void SetBusy(bool v) { m_bBusy = v; }
    void SetCustomerAbandoned(bool v) { m_bCustomerAbandoned = v; }
    void SetReserveRetryTime(int32_t seconds) { m_ReserveRetryTime = seconds; }
    void SetWaitingForPorts(int32_t v) { m_WaitingForPorts = v; }
    void SetCTICallType(uint16_t type) { m_CTICallType = type; }
    void SetDialed(bool v) { m_bDialed = v; }
    void SetPortIndex(int32_t port) { m_PortIndex = port; }

    void SetCallResults(int32_t result, int32_t port);
    void SetRecordPreReserved(bool flag, CSkillGroup* group);
    // 1 when today lies within the record's date range, else 0 (regular
    // records only).
    int IsValidCallDate() const;
    // 1 when now lies strictly inside the calling window widened by the
    // given seconds, else 0.
    int IsValidCallTime(int32_t before, int32_t after) const;
    // 1 when sent (or nothing to send), else the transport's failure value.
    int32_t SendToCampaignManager();
    int RetryPersonalCallback();
    void UpdateSkillGroupStatistics();
    void CustRec(std::string& text) const;

    // The record list's link (CSkillGroup).
    StdListLink m_link;

private:
    int32_t Header(const res::Field& f) const;
    void SetHeader(const res::Field& f, int32_t v);
    size_t HeaderOffset(const res::Field& f) const {
        return static_cast<size_t>(m_bPersonalCallback ? f.callback : f.regular);
    }
    static int32_t ElapsedSince(uint32_t stamp);
    void InitHeader(int32_t type);
    void TrimName(size_t offset, size_t width);
    // Per-result statistics, once per result however often the record is sent.
    void CountResultOnce();
    CSkillGroup* FindGroup() const;

    uint8_t m_message[res::kSize];
    uint8_t* m_pRecord = nullptr;          // regular record view
    uint8_t* m_pCallbackRecord = nullptr;  // personal-callback record view
    int32_t m_SkillGroupID = 0;
    bool m_bPersonalCallback = false;
    int64_t m_NextAttemptTime = 0;
    int32_t m_WaitingForPorts = 0;
    int32_t m_ReserveRetryTime = 0;
    CSkillGroup* m_pCallbackSkillGroup = nullptr;
    bool m_bDialed = false;
    bool m_bCallback = false;
    char m_CampaignName[36] = {};
    bool m_bPreReserved = false;
    int64_t m_PreReservedSince = 0;
    int32_t m_PortIndex = 0;
    uint16_t m_CTICallType = 0;
    bool m_bCustomerAbandoned = false;
    bool m_bAlerting = false;
    bool m_bBusy = false;
    bool m_bResultCounted = false;
};

// Seconds since 1970 from the process clock.
int64_t CustomerNow();
// ctime form without the newline.
std::string CTimeText(int64_t t);
