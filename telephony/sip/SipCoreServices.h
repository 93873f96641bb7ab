// What the SIP side needs of the dialer core: its port objects, customer
// records, port manager, dispatch-thread post and campaign event reporter.
// The dialer core implements these; tests use fakes.
#pragma once

#include <cstdint>
#include <string>

class CTelephonyEvent;

// A skill group's settings that a dial takes per call.
struct SipSkillGroupSettings {
    int32_t answerDetection = 0;   // 1 = on
    int32_t cpaEnabled = 0;        // 0 = call-progress analysis off
    int32_t recordCall = 0;        // 1 = on
    int32_t mediaTermination = 0;  // 1 = on
    int32_t ap = 0, maxTone = 0, minSP = 0, minVSpeech = 0, maxTA = 0;
    // Used when a personal-callback dial request carries no calling number.
    std::string callingNumber;
};

// The customer record of a port's current call.
class ISipCustomerRecord {
public:
    virtual ~ISipCustomerRecord() = default;
    virtual void SetSIPResponseCode(int32_t code) = 0;
    virtual void SetSIPFailureCode(int32_t code) = 0;
    virtual void SetGWHost(const char* host) = 0;  // keeps 15 characters
    virtual void SetQ850Cause(int32_t cause) = 0;
    virtual void SetCallGUID(const char* callId) = 0;
    virtual void SetAlerting(bool on) = 0;
    // What the statistics feed needs of a dialled record.
    virtual int32_t GetCallbackListId() const { return 0; }
    virtual int32_t GetDialingListId() const { return 0; }
    virtual int32_t GetCampaignId() const { return 0; }
    virtual int32_t GetQueryRuleId() const { return 0; }
    virtual int32_t GetZone() const { return 0; }
    virtual const char* GetFirstName() const { return ""; }
    virtual const char* GetLastName() const { return ""; }
    // A personal-callback record and the campaign it calls back for (null
    // for a regular record).
    virtual bool IsPersonalCallback() const { return false; }
    virtual const char* GetPCBCampaignName() const { return nullptr; }
    // The gateway's call-progress debugging values by key ("pickupT", ...).
    virtual void SetCPADebuggingValue(const char* /*key*/, int32_t /*value*/) {}
};

// The dialer core's port of the same id as a SIP port.
class ISipCorePort {
public:
    virtual ~ISipCorePort() = default;
    virtual int32_t GetPortId() const = 0;
    virtual void SetPortId(int32_t id) = 0;
    // Copies at most 19 characters.
    virtual void SetStationName(const char* name) = 0;
    virtual const char* GetStationName() const = 0;
    virtual void SetOwner(int32_t owner) = 0;
    virtual bool HasCallInstance() const = 0;
    // Null without a call instance or without a customer record.
    virtual ISipCustomerRecord* GetCustomerRecord() = 0;
    // The call instance's dial-start tick; ignored without a call instance.
    virtual void SetDialStartTick(uint32_t tick) = 0;
    virtual void SetTransferCompleted(int32_t flag) = 0;
    virtual void SetAnsweringMachine(int32_t flag) = 0;
    // The settings of the port's skill group; false when it has none.
    virtual bool GetSkillGroupSettings(SipSkillGroupSettings& /*settings*/) { return false; }
};

class ISipPortManager {
public:
    virtual ~ISipPortManager() = default;
    virtual ISipCorePort* GetPort(int32_t portId) = 0;
    // The port's dial has left the throttle queue.
    virtual void RemoveThrottlePort(int32_t /*portId*/) {}
    // The operator or the configuration changed the port throttle.
    virtual void SetPortThrottle(double /*throttle*/) {}
    // INVITEs released in the last second (performance counter).
    virtual void SetAttemptedCallsPerSecond(uint32_t /*count*/) {}
    // The statistics feed's record-dialed report.
    virtual void QueueRecordDialed(int32_t /*listId*/, int32_t /*campaign*/, int32_t /*queryRule*/,
                                   int32_t /*zone*/) {}
    // The skill-group manager, when the dialer core has one, finds the
    // skill group of a campaign by its name.
    virtual bool HasSkillGroupManager() { return false; }
    virtual bool FindSkillGroupByCampaignName(const char* /*name*/,
                                              SipSkillGroupSettings& /*settings*/) {
        return false;
    }
};

// The dialer core's settings that decide two of the gateway's verdicts. Asked
// at each verdict, so a re-read of the dialer's values counts from the next
// call's verdict on; any thread may ask.
class ISipCoreSettings {
public:
    virtual ~ISipCoreSettings() = default;
    // "EnableLowEnergyCallReporting": a low-energy answer ("LV") is low voice.
    virtual bool LowEnergyCallReporting() = 0;
    // "ClassfyPianoToneAsInvalidNumber": a piano tone is a number not allocated.
    virtual bool PianoToneAsInvalidNumber() = 0;
};

// Posts a copy of the event to the dialer core's dispatch thread (message 120).
class ISipEventPoster {
public:
    virtual ~ISipEventPoster() = default;
    virtual void PostTelephonyEvent(const CTelephonyEvent& event) = 0;
};

// Campaign-manager events (message type 480, client type 10 on the SIP side).
class ISipCampaignEventReporter {
public:
    virtual ~ISipCampaignEventReporter() = default;
    virtual void ReportEvent2(uint32_t eventId, const char* text1, const char* text2,
                              int32_t messageType, int32_t clientType) = 0;
    virtual void ReportEvent3(uint32_t eventId, const char* text1, const char* text2,
                              const char* text3, int32_t messageType, int32_t clientType) = 0;
};

// Owner code of a port that no dialer owns.
inline constexpr int32_t SIP_PORT_OWNER_NONE = 1000;
