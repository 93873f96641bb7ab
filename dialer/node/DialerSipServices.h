// The dialer core's side of the SIP connection: its ports, customer records,
// dispatch-thread post and campaign events as the SIP server uses them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "telephony/sip/SipCoreServices.h"

class CConfigMsgListener;
class CCustomer;
class CDispatchBase;
class CPort;
class CPortManager;

// The record of a port's current call as the SIP side writes it. Each use
// finds the record anew under the customer lifetime lock: the dispatch
// thread may close it between two uses, and then the use does nothing.
class CDialerSipCustomer : public ISipCustomerRecord {
public:
    explicit CDialerSipCustomer(CPort* port) : m_pPort(port) {}
    void SetSIPResponseCode(int32_t code) override;
    void SetSIPFailureCode(int32_t code) override;
    void SetGWHost(const char* host) override;
    void SetQ850Cause(int32_t cause) override;
    void SetCallGUID(const char* callId) override;
    void SetAlerting(bool on) override;
    int32_t GetCallbackListId() const override;
    int32_t GetDialingListId() const override;
    int32_t GetCampaignId() const override;
    int32_t GetQueryRuleId() const override;
    int32_t GetZone() const override;
    const char* GetFirstName() const override;
    const char* GetLastName() const override;
    bool IsPersonalCallback() const override;
    const char* GetPCBCampaignName() const override;
    void SetCPADebuggingValue(const char* key, int32_t value) override;

private:
    // Runs use on the port's record with the lifetime lock held; false
    // without a record.
    template <class Use>
    bool WithRecord(Use use) const;

    CPort* m_pPort;
    mutable std::string m_firstName, m_lastName;  // the record's views are not terminated
    mutable std::string m_campaignName;
};

class CDialerSipPort : public ISipCorePort {
public:
    explicit CDialerSipPort(CPort* port) : m_pPort(port), m_customer(port) {}
    int32_t GetPortId() const override;
    void SetPortId(int32_t id) override;
    void SetStationName(const char* name) override;
    const char* GetStationName() const override;
    void SetOwner(int32_t owner) override;
    bool HasCallInstance() const override;
    ISipCustomerRecord* GetCustomerRecord() override;
    void SetDialStartTick(uint32_t tick) override;
    void SetTransferCompleted(int32_t flag) override { m_nTransferCompleted = flag; }
    void SetAnsweringMachine(int32_t flag) override;
    // The call settings of the port's skill group, read by the dial on the
    // dispatch thread.
    bool GetSkillGroupSettings(SipSkillGroupSettings& settings) override;
    int32_t GetTransferCompleted() const { return m_nTransferCompleted; }
    CPort* GetPort() const { return m_pPort; }

private:
    CPort* m_pPort;
    CDialerSipCustomer m_customer;
    std::atomic<int32_t> m_nTransferCompleted{0};  // set by the SIP side
};

// The port manager as the SIP server sees it. One wrapper per dialer port,
// kept for the process's life like the ports themselves.
class CDialerSipPortManager : public ISipPortManager {
public:
    // Null: the process's port manager, looked up on first use.
    explicit CDialerSipPortManager(CPortManager* ports = nullptr) : m_pPorts(ports) {}
    ISipCorePort* GetPort(int32_t portId) override;
    void RemoveThrottlePort(int32_t portId) override;
    void SetPortThrottle(double throttle) override;
    void SetAttemptedCallsPerSecond(uint32_t count) override;
    void QueueRecordDialed(int32_t listId, int32_t campaign, int32_t queryRule,
                           int32_t zone) override;
    // A personal callback dials with the settings of its campaign's group.
    bool HasSkillGroupManager() override { return true; }
    bool FindSkillGroupByCampaignName(const char* name, SipSkillGroupSettings& settings) override;

private:
    CPortManager* Ports();

    CPortManager* m_pPorts;
    std::mutex m_lock;
    std::map<int32_t, std::unique_ptr<CDialerSipPort>> m_wrappers;
};

// The dialer's tunables that decide two of the gateway's verdicts, read from
// the configuration listener at each verdict: a change of the registry is
// followed as soon as the listener has read it again.
class CDialerSipSettings : public ISipCoreSettings {
public:
    explicit CDialerSipSettings(const CConfigMsgListener* config) : m_pConfig(config) {}
    bool LowEnergyCallReporting() override;
    bool PianoToneAsInvalidNumber() override;

private:
    const CConfigMsgListener* m_pConfig;
};

// Telephony events to the dialer's dispatch thread (message 120).
class CDialerSipEventPoster : public ISipEventPoster {
public:
    explicit CDialerSipEventPoster(CDispatchBase* dispatch) : m_pDispatch(dispatch) {}
    void PostTelephonyEvent(const CTelephonyEvent& event) override;

private:
    CDispatchBase* m_pDispatch;
};

// SIP-side events to the campaign manager through the dialer's reporter.
class CDialerSipEventReporter : public ISipCampaignEventReporter {
public:
    void ReportEvent2(uint32_t eventId, const char* text1, const char* text2, int32_t messageType,
                      int32_t clientType) override;
    void ReportEvent3(uint32_t eventId, const char* text1, const char* text2, const char* text3,
                      int32_t messageType, int32_t clientType) override;
};

// Registers the SIP server on the process's port manager and the given
// dispatch thread; before the port manager is first created. Returns false
// when it was already registered.
bool StartDialerSipServices(CDispatchBase* dispatch, CConfigMsgListener* config = nullptr);
// Stops the SIP server (once) and drops the registration.
void StopDialerSipServices();
