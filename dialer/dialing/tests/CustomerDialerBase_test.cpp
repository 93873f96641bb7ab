// The customer-dialer base on real ports and the real distributor, with
// fakes of the SIP side, media routing, the desktop monitor and the ending
// subclass (which returns the record and frees the port, as the dialers do).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dialer/dialing/CCustomerDialerBase.h"
#include "dialer/dialing/tests/DistributorTestSupport.h"
#include "dialer/model/CSkillGroupManager.h"
#include "events/CTelephonyEvent.h"
#include "mediarouting/MR_MessageElement.h"
#include "runtime/tests/RecordingThread.h"
#include "telephony/TelephonyServices.h"

namespace {

using namespace disttest;

// Unlike the dialer fixture's fake, this one keeps the terminating-tone flag of each dial.
// CancelChannel always reports false and records nothing.
struct DialSip : ISipDispatch {
    struct Dialled {
        int32_t port;
        std::string prefix, phone;
        int32_t ring;
        bool tone;
    };
    std::vector<Dialled> dials;
    std::vector<std::pair<int32_t, std::string>> refers;
    std::vector<int32_t> hangups;
    bool queueDials = true, queueRefers = true;
    void Hangup(int32_t, int32_t port) override { hangups.push_back(port); }
    bool CancelChannel(int32_t, int32_t, const char*) override { return false; }
    bool DialChannel(int32_t, int32_t port, const char* prefix, const char* phone, int32_t ring,
                     bool tone) override {
        if (!queueDials) return false;
        dials.push_back({port, prefix, phone, ring, tone});
        return true;
    }
    bool Transfer(int32_t, int32_t port, const char* target) override {
        if (!queueRefers) return false;
        refers.push_back({port, target});
        return true;
    }
};

struct FakeServer : ISipUATelephonyServer {
    std::map<std::string, bool> flags;
    int32_t GetSIPState() override { return 2; }
    bool IsStarted() override { return true; }
    void Stop() override {}
    bool SetLongValue(const char*, int32_t) override { return true; }
    bool SetStringValue(const char*, const char*) override { return true; }
    // Keeps the last value set for each key, so tests can read the detection settings Dial pushed.
    bool SetBoolValue(const char* key, bool flag) override {
        flags[key] = flag;
        return true;
    }
    void SetRecordingLimits(int32_t, int32_t, int32_t, int32_t) override {}
    void SetRecordingAnalysis(bool) override {}
    void SetThrottleDown(bool) override {}
};

// Variables are kept as ordered pairs, so tests can check their count and order. Each request
// returns answer, which is 1 unless a test changes it.
struct FakeTargets : ITargetService {
    struct Request {
        std::string service;
        int32_t port;
        std::vector<std::pair<std::string, std::string>> variables;
    };
    std::vector<Request> requests;
    std::vector<int32_t> released;
    int32_t answer = 1;
    bool IsConnected() const override { return true; }
    int32_t RequestTargetFromService(const char* service, const char*, int32_t port, int32_t,
                                     const Element_ECCValue* variables) override {
        Request r{service, port, {}};
        for (auto* e = variables; e != nullptr; e = e->Next())
            r.variables.push_back({e->GetName(), e->GetValue()});
        requests.push_back(r);
        return answer;
    }
    void ReleaseTask(int32_t port) override { released.push_back(port); }
    void CancelReservation(int32_t) override {}
};

struct FakeHandOver : ICallHandOver {
    std::vector<std::string> devices;
    bool accept = true;
    // Records every device. The return value follows accept, so a test can make the hand-over
    // refuse.
    bool AddCallInstance(CCallInstance*, const char* device) override {
        devices.push_back(device);
        return accept;
    }
};

struct NullCallManager : CCallManager {
    CEventDistributor& Listeners() override { return listeners; }
    int32_t GetCallCount() override { return 0; }
    void SetStuckCallTime(int32_t) override {}
    void DumpCallsForDevice(const char*, std::string&) override {}
    void DumpCalls(std::vector<std::string>&, int32_t) override {}
    CEventDistributor listeners;
};

// Returns the record with its result and frees the port, once per call.
class TestDialer : public CCustomerDialerBase {
public:
    TestDialer(const CustomerDialerLinks& links, CPortManager* ports, DialSip* sip)
        : CCustomerDialerBase(links), m_ports(ports), m_sip(sip) {}

    void OnEndCallEvent(CCall*, CPort* port) override {
        // The port timer is killed first so an expiry still pending cannot end the port again.
        // Each record's return is counted and its result noted.
        KillPortTimer(port);
        CCallInstance* instance = port->m_pCallInstance;
        if (instance != nullptr && instance->m_pCustomer != nullptr) {
            ++returned[instance->m_pCustomer];
            results.push_back(instance->m_pCustomer->GetCallResult());
        }
        // Hangs up only if the port has not already hung up. The instance moves to closed, which
        // TearDown frees, and the port is released.
        if (!port->m_bHungUp) m_sip->Hangup(0, port->m_PortID);
        if (instance != nullptr) {
            closed.push_back(instance);
            port->m_pCallInstance = nullptr;
        }
        m_ports->ReleasePort(port, true);
    }
    // To the agent on the paired port, as the predictive dialer does.
    bool TransferCustomer(CPort* port) override {
        // The port enters TRANSFER before the REFER, and the target is the paired port's phone or
        // an empty string. A refused REFER ends the port at once; otherwise the transfer wait (10
        // s in these tests) is armed.
        port->SetState(PortState::TRANSFER);
        const char* agent = port->m_pPairedPort != nullptr ? port->m_pPairedPort->m_Phone : "";
        if (!m_sip->Transfer(0, port->m_PortID, agent)) {
            OnEndCallEvent(nullptr, port);
            return false;
        }
        StartPortTimer(port, m_pParent->GetDistConfig().dwTimeToTransfer);
        return true;
    }
    void ReleaseAgentPort(CPort*) override {}
    void OnDialRequest(const DialRequest&) override {}
    void OnRecordAvailable(CPort*) override {}
    using CCustomerDialerBase::ArmAnsweredWait;

    std::map<CCustomer*, int> returned;
    std::vector<int32_t> results;
    std::vector<CCallInstance*> closed;

private:
    CPortManager* m_ports;
    DialSip* m_sip;
};

class CustomerDialerTest : public DistributorTest {
protected:
    void SetUp() override {
        DistributorTest::SetUp();
        g_pSipDispatch.store(&dialSip);
        // The distributor is configured with begin call 5, ring 6, transfer 10, switch prefix "9"
        // and an MRI wait of 4. The dispatch thread is started before the dialer is built, so its
        // timers have an owner.
        Make({false, false});
        DialerDistConfig config;
        config.dwTimeToCTIBeginCall = 5;
        config.dwTimeToRing = 6;
        config.dwTimeToTransfer = 10;
        config.pSwitchPrefix = "9";
        distributor->Configure(config);
        distributor->SetTimeToWaitForMRIResponse(4);
        Map(4);
        ASSERT_TRUE(owner.Start(kThreadModeWait, 0));
        CustomerDialerLinks links;
        links.timer = &timer;
        links.timerOwner = &owner;
        links.portManager = ports.get();
        links.feed = feed.get();
        links.desktopMonitor = &handOver;
        links.callManager = &callManager;
        links.ctiAdapter = &cti;
        links.parent = distributor.get();
        links.telephonyServer = &server;
        links.sipDispatch = &dialSip;
        links.targets = &targets;
        dialer = std::make_unique<TestDialer>(links, ports.get(), &dialSip);
    }
    void TearDown() override {
        // Frees every instance the dialer closed before the dialer, then the thread and the base
        // fixture go down.
        for (CCallInstance* i : dialer->closed) delete i;
        dialer.reset();
        owner.Stop();
        DistributorTest::TearDown();
    }

    // A customer port dialled by the base, with an agent paired on port 2.
    CPort* Dialled(int32_t amdMode = 0, const char* ivrExt = "") {
        // Port 1 starts in PORT_DEVICE_ATTRIB, the one state Dial acts on in these tests. Answer
        // detection is on, and port 2 is paired as the agent with phone 4001.
        CPort* port = Busy(1, PortOwner::DIALER_PREDICTIVE, PortState::PORT_DEVICE_ATTRIB);
        port->m_pSkillGroup->IPAMDTreatmentMode = amdMode;
        port->m_pSkillGroup->IPAnswerDetectEnabled = 1;
        CCall::Copy(port->m_pSkillGroup->IVRExt, ivrExt);
        agent = ports->GetPort(2);
        agent->SetPhone("4001");
        port->SetPairedPort(agent);
        dialer->Dial(port);
        return port;
    }
    // The gateway's verdict as the distributor hands it on: the result saved
    // on the record first, then the class.
    void Outcome(CPort* port, int32_t state) {
        // Saves the result on the record before the dialer sees the state, in the same order the
        // distributor uses.
        CTelephonyChannel channel(port->m_PortID, port->m_TelephonyConnection);
        CTelephonyEvent event(&channel, TEL_EVENT_CONNECTION, state);
        distributor->SaveCustomerCallResult(port, event);
        dialer->OnTelephonyEvent(port, state);
    }
    // Runs the port's timer out on the manual clock and delivers its expiry.
    void Expire(CPort* port, uint32_t seconds) {
        const int32_t id = port->m_TimerID;
        ASSERT_GT(id, 0);
        // The port's one wait and nothing due before its time.
        ASSERT_EQ(timer.GetPendingCount(), 1u);
        clock.AdvanceMs(seconds * 1000 - 1);
        timer.CheckExpiries();
        ASSERT_EQ(timer.GetPendingCount(), 1u);
        clock.AdvanceMs(1);
        timer.CheckExpiries();
        ASSERT_TRUE(owner.WaitForCount(++expiries, kThreadMsgTimer));
        const Received r = owner.Only(kThreadMsgTimer).back();
        ASSERT_EQ(r.param1, id);
        ASSERT_EQ(r.param2, port->m_PortID);
        dialer->OnTimer(port);
    }
    void ExpectReturnedOnce(CPort* port, CCustomer* record, int32_t result) {
        EXPECT_EQ(dialer->returned[record], 1);
        EXPECT_EQ(record->GetCallResult(), result);
        EXPECT_EQ(port->m_Owner, PortOwner::NONE);
        EXPECT_EQ(port->m_State, PortState::IDLE);
        EXPECT_EQ(port->m_pCallInstance, nullptr);
    }

    DialSip dialSip;
    FakeServer server;
    FakeTargets targets;
    FakeHandOver handOver;
    NullCallManager callManager;
    RecordingThread owner{"Dispatch"};
    std::unique_ptr<TestDialer> dialer;
    CPort* agent = nullptr;
    size_t expiries = 0;
};

TEST_F(CustomerDialerTest, DialPlacesTheCallWithTheGroupsSettings) {
    CPort* port = Busy(1, PortOwner::DIALER_PREDICTIVE, PortState::PORT_DEVICE_ATTRIB);
    CSkillGroup* g = port->m_pSkillGroup;
    CCall::Copy(g->Prefix, "77");
    // The expected ring of 18 matches the ring limit of 3 times the configured dwTimeToRing of 6.
    g->NoAnswerRingLimit = 3;
    g->IPAnswerDetectEnabled = 1;
    g->IPTerminatingToneEnabl = 1;
    // CPA turned off on the group shows up as B_CONFIG_DISABLE_CPA set true.
    g->IPCPAEnabled = 0;
    const int32_t attempts = g->m_CallsAttempted;
    dialer->Dial(port);
    ASSERT_EQ(dialSip.dials.size(), 1u);
    EXPECT_EQ(dialSip.dials[0].port, 1);
    EXPECT_EQ(dialSip.dials[0].prefix, "77");
    // The switch prefix "9" from SetUp stands in front of the customer's number.
    EXPECT_EQ(dialSip.dials[0].phone, "95551234");
    EXPECT_EQ(dialSip.dials[0].ring, 18);
    EXPECT_TRUE(dialSip.dials[0].tone);
    EXPECT_TRUE(server.flags["CONFIG_ANSWER_DETECT"]);
    EXPECT_TRUE(server.flags["CONFIG_TERM_TONE_DETECT"]);
    EXPECT_TRUE(server.flags["B_CONFIG_DISABLE_CPA"]);
    EXPECT_EQ(port->m_State, PortState::DIAL_CUSTOMER);
    EXPECT_STREQ(port->m_Phone, "95551234");
    EXPECT_NE(port->GetCall(), nullptr);
    EXPECT_EQ(g->m_CallsAttempted, attempts + 1);
    EXPECT_TRUE(port->GetCustomerRecord()->IsDialed());
}

TEST_F(CustomerDialerTest, DialOnlyFromDeviceAttributesAndFailedDialEndsThePort) {
    // Dial from AGENT_AVAILABLE does nothing. A refused dial from the right state returns the
    // record once and frees the port.
    CPort* port = Busy(1, PortOwner::DIALER_PREDICTIVE, PortState::AGENT_AVAILABLE);
    dialer->Dial(port);
    EXPECT_TRUE(dialSip.dials.empty());
    EXPECT_EQ(port->m_State, PortState::AGENT_AVAILABLE);

    port->SetState(PortState::PORT_DEVICE_ATTRIB);
    CCustomer* record = port->GetCustomerRecord();
    dialSip.queueDials = false;
    dialer->Dial(port);
    EXPECT_EQ(dialer->returned[record], 1);
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_EQ(port->m_State, PortState::IDLE);
}

TEST_F(CustomerDialerTest, NoBeginCallWaitPlacesNoCall) {
    DialerDistConfig config = distributor->GetDistConfig();
    // With no begin-call wait, no SIP dial goes out, yet the port still moves to DIAL_CUSTOMER on
    // connection 1.
    config.dwTimeToCTIBeginCall = 0;
    distributor->Configure(config);
    CPort* port = Dialled();
    EXPECT_TRUE(dialSip.dials.empty());
    EXPECT_EQ(port->m_State, PortState::DIAL_CUSTOMER);
    EXPECT_EQ(port->m_TelephonyConnection, 1);
}

// Every telephony verdict on a dialled customer: the result the record goes
// back with, or the hand-over to the agent.
TEST_F(CustomerDialerTest, TelephonyOutcomes) {
    struct Case {
        const char* name;
        int32_t state;
        int32_t amdMode;
        int32_t result;     // -1: the call goes on
        int32_t portState;  // while it goes on
        size_t refers;
    };
    // AMD mode 1 and the unknown mode 7 both end the call as a machine, while mode 2 sends it to
    // the agent. The unknown state 9999 ends as DIAL_ERROR.
    const Case cases[] = {
        {"no answer", CPR_NOANSWER, 0, CallResult::NO_ANSWER, 0, 0},
        {"busy", CPR_BUSY, 0, CallResult::BUSY, 0, 0},
        {"not in service", CPR_NOT_INSERVICE, 0, CallResult::NOT_IN_SERVICE, 0, 0},
        {"no ringback", CPR_NORINGBACK, 0, CallResult::NO_RINGBACK, 0, 0},
        {"fax", CPR_FAX, 0, CallResult::FAX, 0, 0},
        {"unknown failure", 9999, 0, CallResult::DIAL_ERROR, 0, 0},
        {"machine, end", CPR_ANSWERING_MACHINE, 1, CallResult::ANSWERING_MACHINE, 0, 0},
        {"machine, unknown mode", CPR_ANSWERING_MACHINE, 7, CallResult::ANSWERING_MACHINE, 0, 0},
        {"machine, to agent", CPR_ANSWERING_MACHINE, 2, -1, PortState::TRANSFER, 1},
        {"live voice", CPR_VOICE, 0, -1, PortState::TRANSFER, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses port 1, so REFERs from the last case are cleared, and every case leaves
        // the port released.
        dialSip.refers.clear();
        CPort* port = Dialled(c.amdMode);
        CCustomer* record = port->GetCustomerRecord();
        Outcome(port, c.state);
        EXPECT_EQ(dialSip.refers.size(), c.refers);
        if (c.result != -1) {
            ExpectReturnedOnce(port, record, c.result);
            continue;
        }
        EXPECT_EQ(port->m_State, c.portState);
        EXPECT_EQ(dialSip.refers[0], std::make_pair(1, std::string("4001")));
        EXPECT_EQ(dialer->returned[record], 0);
        // The agent's phone rings: the customer is handed to the monitor.
        CCall delivered;
        // A delivered event at the agent's device 4001 hands the customer over: the state becomes
        // ANSWER_TRANSFER, the instance leaves the port and the timer is cleared.
        delivered.m_nEventType = CallEvent::kDelivered;
        delivered.m_nCallID = 321;
        CCall::Copy(delivered.m_szAlertingDeviceID, "4001");
        CCallInstance* instance = port->m_pCallInstance;
        dialer->OnCTIEvent(&delivered, port);
        EXPECT_EQ(port->m_State, CustomerState::ANSWER_TRANSFER);
        EXPECT_EQ(port->m_pCallInstance, nullptr);
        EXPECT_EQ(port->m_TimerID, 0);
        EXPECT_EQ(handOver.devices.back(), "4001");
        // The monitor owns it now; the test frees it.
        dialer->closed.push_back(instance);
        ports->ReleasePort(port, true);
    }
}

TEST_F(CustomerDialerTest, CadenceBreakOnlyMarksTheCustomer) {
    // A cadence break only flags the record as abandoned; the port keeps dialling.
    CPort* port = Dialled();
    Outcome(port, CPR_CADENCE_BREAK);
    EXPECT_TRUE(port->GetCustomerRecord()->IsCustomerAbandoned());
    EXPECT_EQ(port->m_State, PortState::DIAL_CUSTOMER);
}

TEST_F(CustomerDialerTest, DeliveredAtAnotherDeviceIsIgnoredAndTheWaitGoesOn) {
    // Delivery at 4999 is not the paired agent's 4001, so the state, the timer and the hand-over
    // stay as they were.
    CPort* port = Dialled();
    Outcome(port, CPR_VOICE);
    const int32_t timerId = port->m_TimerID;
    CCall delivered;
    delivered.m_nEventType = CallEvent::kDelivered;
    CCall::Copy(delivered.m_szAlertingDeviceID, "4999");
    dialer->OnCTIEvent(&delivered, port);
    EXPECT_EQ(port->m_State, PortState::TRANSFER);
    EXPECT_EQ(port->m_TimerID, timerId);
    EXPECT_TRUE(handOver.devices.empty());
}

TEST_F(CustomerDialerTest, DeliveredAfterTheAgentWentIsAnAbandon) {
    CPort* port = Dialled();
    CCustomer* record = port->GetCustomerRecord();
    Outcome(port, CPR_VOICE);
    // With the paired port gone, the delivered event has no agent to match and the record returns
    // as ABANDON.
    port->SetPairedPort(nullptr);
    CCall delivered;
    delivered.m_nEventType = CallEvent::kDelivered;
    dialer->OnCTIEvent(&delivered, port);
    ExpectReturnedOnce(port, record, CallResult::ABANDON);
}

TEST_F(CustomerDialerTest, BeginCallTakesTheCallIdOnlyWhileDialling) {
    // A begin-call event is ignored outside DIAL_CUSTOMER. Once dialling, the port's call id and
    // the call's id and device come from the event.
    CPort* port = Busy(1, PortOwner::DIALER_PREDICTIVE, PortState::AGENT_AVAILABLE);
    port->SetCall(port->m_pCallInstance->m_pCall);
    CCall begin;
    begin.m_nEventType = CallEvent::kBeginCall;
    begin.m_nCallID = 777;
    dialer->OnCTIEvent(&begin, port);
    EXPECT_NE(port->m_CallID, 777);

    port->SetState(PortState::DIAL_CUSTOMER);
    CCall::Copy(begin.m_szDevice, "gw-7");
    dialer->OnCTIEvent(&begin, port);
    EXPECT_EQ(port->m_CallID, 777);
    EXPECT_EQ(port->GetCall()->m_nCallID, 777);
    EXPECT_STREQ(port->GetCall()->m_szDevice, "gw-7");
}

// An answering machine sent to the IVR route point: the target request with
// the campaign's call variables, then the REFER to the label.
TEST_F(CustomerDialerTest, MachineToTheIVRRoutePoint) {
    // AMD mode 3 with the IVR1 extension requests a target instead of transferring to the agent,
    // sending seven call variables.
    CPort* port = Dialled(3, "IVR1");
    CCustomer* record = port->GetCustomerRecord();
    Outcome(port, CPR_ANSWERING_MACHINE);
    EXPECT_EQ(port->m_State, CustomerState::GET_TARGET);
    ASSERT_EQ(targets.requests.size(), 1u);
    EXPECT_EQ(targets.requests[0].service, "IVR1");
    const std::vector<std::pair<std::string, std::string>> names = targets.requests[0].variables;
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[0].first, "QMCampaign");
    EXPECT_EQ(names[1], std::make_pair(std::string("QMAccountNumber"), std::string("ACC-1")));
    EXPECT_EQ(names[2], std::make_pair(std::string("QMBuddyName"), std::string("Smith,Ann")));
    EXPECT_EQ(names[6].first, "QMTimeZone");

    // The acquired label lbl-9 becomes the REFER target. The task on port 1 is released and the
    // transfer wait is armed.
    dialer->HandleTargetAcquired(MREventRecord::TargetAcquired(1, 11, 22, "lbl-9"), port);
    EXPECT_EQ(port->m_State, PortState::TRANSFER);
    ASSERT_EQ(dialSip.refers.size(), 1u);
    EXPECT_EQ(dialSip.refers[0].second, "lbl-9");
    EXPECT_EQ(targets.released, std::vector<int32_t>{1});
    EXPECT_GT(port->m_TimerID, 0);
    // The gateway's NOTIFY: the machine is at the route point.
    dialer->OnTelephonyEvent(port, CPR_VOICE);
    // The voice verdict after the REFER ends the call with the machine result saved earlier, not
    // as voice.
    ExpectReturnedOnce(port, record, CallResult::ANSWERING_MACHINE);
}

TEST_F(CustomerDialerTest, TargetAcquisitionFailureByReason) {
    for (auto [reason, result] :
         {std::pair{205, CallResult::DIAL_ERROR}, std::pair{209, CallResult::ABANDON}}) {
        SCOPED_TRACE(reason);
        CPort* port = Dialled(3, "IVR1");
        CCustomer* record = port->GetCustomerRecord();
        Outcome(port, CPR_ANSWERING_MACHINE);
        ASSERT_EQ(port->m_State, CustomerState::GET_TARGET);
        dialer->HandleTargetAcquisitionFailed(
            MREventRecord::PortReason(MR_TARGET_ACQUISITION_FAIL, 1, reason), port);
        // The failure code is 50000 plus the reason, so 205 gives 50205 and 209 gives 50209.
        // Reason 205 ends as DIAL_ERROR and 209 as ABANDON.
        EXPECT_EQ(record->GetHeaderField(res::SIPFailureCode), 50000 + reason);
        ExpectReturnedOnce(port, record, result);
    }
}

// The answered customer's bounded waits: each state ends with its fallback
// once its time is up, never earlier.
TEST_F(CustomerDialerTest, TransferWaitWithoutATargetEndsTheCustomer) {
    // No IVR extension: no request goes out, the port stays in TRANSFER.
    CPort* port = Dialled(3, "");
    CCustomer* record = port->GetCustomerRecord();
    Outcome(port, CPR_ANSWERING_MACHINE);
    EXPECT_EQ(port->m_State, PortState::TRANSFER);
    EXPECT_TRUE(targets.requests.empty());
    Expire(port, 10);
    // Expiry of the 10 s transfer wait sets the record's TransferFailed field to 1, and the
    // machine result stands.
    EXPECT_EQ(recbytes::GetI32(record->RecordBytes(), dlr::TransferFailed), 1);
    ExpectReturnedOnce(port, record, CallResult::ANSWERING_MACHINE);
}

TEST_F(CustomerDialerTest, TransferWaitAfterAReferThatCouldNotLeave) {
    CPort* port = Dialled(3, "IVR1");
    CCustomer* record = port->GetCustomerRecord();
    Outcome(port, CPR_ANSWERING_MACHINE);
    // The REFER is refused, so the port waits in TRANSFER until the 10 s wait ends it as ABANDON.
    dialSip.queueRefers = false;
    dialer->HandleTargetAcquired(MREventRecord::TargetAcquired(1, 11, 22, "lbl-9"), port);
    EXPECT_EQ(port->m_State, PortState::TRANSFER);
    Expire(port, 10);
    ExpectReturnedOnce(port, record, CallResult::ABANDON);
}

TEST_F(CustomerDialerTest, LiveCustomerNobodyTookIsAbandoned) {
    CPort* port = Dialled();
    CCustomer* record = port->GetCustomerRecord();
    const int32_t abandons = port->m_pSkillGroup->m_CallsAbandoned;
    Outcome(port, CPR_VOICE);
    Expire(port, 10);
    // The abandon is counted on group 7 as held by the group manager.
    EXPECT_EQ(CSkillGroupManager::Instance()->Get(7)->m_CallsAbandoned, abandons + 1);
    ExpectReturnedOnce(port, record, CallResult::ABANDON);
}

TEST_F(CustomerDialerTest, TargetWaitEndsWithAnAbandon) {
    CPort* port = Dialled(3, "IVR1");
    CCustomer* record = port->GetCustomerRecord();
    record->SetCallResults(CallResult::VOICE, 1);
    port->SetState(PortState::TRANSFER);
    // The target wait uses the 4 s MRI wait. At expiry the task on port 1 is released, and the
    // preset VOICE result gives way to ABANDON.
    ASSERT_TRUE(dialer->RequestTarget("IVR1", port, nullptr, -1));
    EXPECT_EQ(port->m_State, CustomerState::GET_TARGET);
    Expire(port, 4);
    EXPECT_EQ(targets.released, std::vector<int32_t>{1});
    ExpectReturnedOnce(port, record, CallResult::ABANDON);
}

TEST_F(CustomerDialerTest, AbandonRoutePointWaitEnds) {
    CPort* port = Dialled();
    CCustomer* record = port->GetCustomerRecord();
    record->SetCallResults(CallResult::AGENT_ABANDONED_IVR, 1);
    port->SetState(CustomerState::ABANDON_TRANSFER);
    // The abandon-route-point wait also runs 4 s and keeps the preset AGENT_ABANDONED_IVR result.
    dialer->ArmAnsweredWait(port);
    Expire(port, 4);
    ExpectReturnedOnce(port, record, CallResult::AGENT_ABANDONED_IVR);
}

TEST_F(CustomerDialerTest, ProvisionalCallIdsNeverMeetRealOnes) {
    std::set<int32_t> seen;
    // A thousand draws must each be below -1, be distinct and be recognised as provisional. The
    // values -1, 0 and a positive id must not be.
    for (int i = 0; i < 1000; ++i) {
        const int32_t id = dialer->NextProvisionalCallID();
        EXPECT_LT(id, -1);
        EXPECT_TRUE(CCustomerDialerBase::IsProvisionalCallID(id));
        EXPECT_TRUE(seen.insert(id).second);
    }
    EXPECT_FALSE(CCustomerDialerBase::IsProvisionalCallID(-1));
    EXPECT_FALSE(CCustomerDialerBase::IsProvisionalCallID(0));
    EXPECT_FALSE(CCustomerDialerBase::IsProvisionalCallID(123456));
}

}  // namespace
