/*
 * Drives the SIP and IP call managers through a rig that feeds server messages in and keeps a copy
 * of every record the manager reports, checking which events each variant reports, ignores,
 * simulates or moves to a new call id. Most tests start from a record the dialer files for a
 * transferred customer call. They then feed begin, delivered, established, failed, call data or
 * end events and compare the reported kinds, in order, and the fields of the reported copies.
 * Stations count as ports only when they are listed in the rig's port table. Kinds are compared as
 * the plain numbers the managers report.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "cticlient/tests/CTIClientTestSupport.h"

using namespace ctitest;
using Kinds = std::vector<int32_t>;

namespace {

// Both manager variants share this rig shape, so a test body can run against either one.
template <typename Manager>
struct VariantRig : Rig<Manager> {
    // Lists two stations in the port table, "1000" as port 0 and "1090" as port 9 with its flag
    // set, so station lookups in the managers find them as ports.
    VariantRig() {
        // The port number 0 is the m_nPortNumber later tests expect for records on station "1000".
        this->ports.ports["1000"] = {0, false};
        this->ports.ports["1090"] = {9, true};  // a reservation port
    }
    // The record the dialer core files for a customer call it transfers to
    // the agent at 5001.
    CCall* TransferredCustomer(int32_t callId) {
        // The record sits on station "1000" with port 0. The transfer fields set next are what
        // later events are matched against: a begin call from the dialed number, or a delivered or
        // established at target "5001".
        CCall* c = this->calls->CreateCall(callId, "1000", 0);
        c->SetTransferDialedNumber("0612345678");
        c->SetTransferTargetDevice("5001");
        return c;
    }
};

using SipRig = VariantRig<CCallMgrSIP>;
using IpRig = VariantRig<CCallMgrIP>;

}  // namespace

TEST(CallMgrSIP, BeginCallOnAPortIsIgnoredAndAtTheCustomersNumberMovesTheTransfer) {
    SipRig r;
    r.TransferredCustomer(500);
    // For the SIP manager, a begin call on the port station itself reports nothing.
    r.Feed(Event(CallServiceInitiatedEventMSG::kType, 501, "1000"));
    EXPECT_TRUE(r.recorder.records.empty());
    // A begin call whose device is the transfer's dialed number takes over record 500. It gives
    // one report of kind 23, carrying the new id 600 both as the call id and as the moved-to id.
    r.Feed(Event(CallServiceInitiatedEventMSG::kType, 600, "0612345678"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23}));
    const CCall& moved = r.recorder.records[0];
    EXPECT_EQ(moved.m_nCallID, 600);
    EXPECT_EQ(moved.m_nMovedToCallID, 600);
    EXPECT_TRUE(moved.m_bCustomerCall);
    EXPECT_TRUE(moved.m_bTransferred);
    EXPECT_TRUE(moved.m_bAgentLeg);
    // The end of the old id 500 finds nothing, which shows the record now lives only under 600.
    r.Feed(Event(EndCallEventMSG::kType, 500, "1000"));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23})) << "nothing is left under the old id";
    r.Feed(Event(EndCallEventMSG::kType, 600, "0612345678"));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 24}));
}

TEST(CallMgrSIP, DeliveredOfLineType9IsIgnoredBeforeAnythingElse) {
    SipRig r;
    r.calls->CreateCall(77, "1000", 0);
    // Line type 9 is tested first, so the connection state 2 that would otherwise bring a report
    // is never looked at.
    r.Feed(Event(CallDeliveredEventMSG::kType, 77, "1000")
               .S16(CTIElem::LineType, 9)
               .S16(CTIElem::LocalConnectionState, 2));
    EXPECT_TRUE(r.recorder.records.empty());
    // The same event without the line type reports kind 9, with the alerting device copied into
    // the record.
    r.Feed(Event(CallDeliveredEventMSG::kType, 77, "1000")
               .S16(CTIElem::LocalConnectionState, 2)
               .Str(CTIElem::AlertingDeviceID, "5001"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{9}));
    EXPECT_STREQ(r.recorder.records[0].m_szAlertingDeviceID, "5001");
}

TEST(CallMgrSIP, DeliveredFromAPortWithoutBeginCallSimulatesIt) {
    SipRig r;
    // No record exists for call 88, but the calling device "1000" is a listed port. The manager
    // reports a simulated kind 23 with station "1000" and port 0 ahead of kind 9, and keeps one
    // filed record.
    r.Feed(Event(CallDeliveredEventMSG::kType, 88, "0612345678")
               .S16(CTIElem::LocalConnectionState, 2)
               .Str(CTIElem::CallingDeviceID, "1000")
               .Str(CTIElem::AlertingDeviceID, "0612345678"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23, 9}));
    EXPECT_STREQ(r.recorder.records[0].m_szStationDeviceID, "1000");
    EXPECT_EQ(r.recorder.records[0].m_nPortNumber, 0);
    EXPECT_EQ(r.calls->GetCallCount(), 1);
}

// A port's second call while its first is still known is a duplicate, also
// when the known call was given the port's station by a failure event.
TEST(CallMgrSIP, DeliveredFromAPortWithAKnownCallIsADuplicate) {
    SipRig r;
    r.ports.ports["1001"] = {1, false};
    // Each delivered comes from the port passed in, at the customer's number, in state 2.
    auto delivered = [&](uint32_t callId, const char* port) {
        r.Feed(Event(CallDeliveredEventMSG::kType, callId, "0612345678")
                   .S16(CTIElem::LocalConnectionState, 2)
                   .Str(CTIElem::CallingDeviceID, port)
                   .Str(CTIElem::AlertingDeviceID, "0612345678"));
    };
    delivered(88, "1000");
    // Call 89 from the same port, while 88 is still filed, reports nothing.
    delivered(89, "1000");
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 9}));

    // Record 77 starts on station "x" with port 1 and its begin call already marked, so only the
    // failure event below can put it on station "1001".
    CCall* known = r.calls->CreateCall(77, "x", 1);
    known->SetEvent(CallEvent::kBeginCall);
    // The failure reports kind 16 and rewrites the record's station to the event's device.
    r.Feed(Event(CallFailedEventMSG::kType, 77, "1001").S16(CTIElem::EventCause, 3));
    ASSERT_STREQ(known->m_szStationDeviceID, "1001");
    // Call 90 from "1001" meets record 77 there and is dropped as a duplicate. The count of 2 is
    // records 88 and 77.
    delivered(90, "1001");
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 9, 16}));
    EXPECT_EQ(r.calls->GetCallCount(), 2);
}

TEST(CallMgrSIP, DeliveredAtTheAgentMovesTheTransferredCustomerCall) {
    SipRig r;
    r.TransferredCustomer(500);
    // A delivered at target "5001" from the dialed number matches record 500's transfer fields and
    // reports under the new id 610: first kind 23, then kind 9 with the alerting device and the
    // customer-call flag.
    r.Feed(Event(CallDeliveredEventMSG::kType, 610, "5001")
               .S16(CTIElem::LocalConnectionState, 2)
               .Str(CTIElem::CallingDeviceID, "0612345678")
               .Str(CTIElem::AlertingDeviceID, "5001"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23, 9}));
    EXPECT_EQ(r.recorder.records[1].m_nCallID, 610);
    EXPECT_STREQ(r.recorder.records[1].m_szAlertingDeviceID, "5001");
    EXPECT_TRUE(r.recorder.records[1].m_bCustomerCall);
}

// The dialer files a transfer's record on its own thread while a receive
// thread matches agents' legs against the filed records: the record is
// filed whole, under the manager's lock (ThreadSanitizer watches), and the
// leg delivered for its target finds it.
TEST(CallMgrSIP, ATransferRecordIsFiledWholeWhileAReceiveThreadMatches) {
    SipRig r;
    std::atomic<bool> done{false};
    std::atomic<int> fed{0};
    // The receive thread keeps feeding delivered events for "5999", a target that no filed record
    // has, with a new id each time until it is told to stop.
    std::thread receive([&] {
        for (uint32_t id = 700; !done; ++id, ++fed)
            r.Feed(Event(CallDeliveredEventMSG::kType, id, "5999")
                       .S16(CTIElem::LocalConnectionState, 2)
                       .Str(CTIElem::CallingDeviceID, "0612345678")
                       .Str(CTIElem::AlertingDeviceID, "5999"));
    });
    while (fed == 0) std::this_thread::yield();
    // Filing starts only after at least one feed has finished, so the 200 filings overlap the
    // receive loop. Ids -2 to -201 and targets "6000" to "6199" keep every record distinct.
    for (int32_t n = 0; n < 200; ++n) {
        const std::string target = std::to_string(6000 + n);
        ASSERT_NE(r.calls->CreateTransferCall(-2 - n, target.c_str(), 0, "0612345678"), nullptr);
        std::this_thread::yield();
    }
    // The flag is set only after the last filing, and join waits for the feed that is still in
    // flight.
    done = true;
    receive.join();
    // This is checked only after join, when the recorder is no longer written from the other
    // thread.
    EXPECT_TRUE(r.recorder.records.empty()) << "no record was filed for 5999";
    // "6123" is the target of filing n = 123, with id -125. Its delivered finds that record and
    // reports kinds 23 and 9, carrying the filed customer number.
    r.Feed(Event(CallDeliveredEventMSG::kType, 900, "6123")
               .S16(CTIElem::LocalConnectionState, 2)
               .Str(CTIElem::CallingDeviceID, "0612345678")
               .Str(CTIElem::AlertingDeviceID, "6123"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23, 9}));
    EXPECT_EQ(r.recorder.records[1].m_nCallID, 900);
    EXPECT_STREQ(r.recorder.records[1].m_szCustomerPhoneNumber, "0612345678");
}

TEST(CallMgrSIP, EstablishedWithoutDeliveredMatchesTheTransferTarget) {
    SipRig r;
    r.TransferredCustomer(500);
    // No delivered came first. An established in state 3 at target "5001" matches record 500 and
    // reports kinds 23, 9 and 10 in one go.
    r.Feed(Event(CallEstablishedEventMSG::kType, 620, "5001")
               .S16(CTIElem::LocalConnectionState, 3)
               .Str(CTIElem::CallingDeviceID, "0612345678")
               .Str(CTIElem::CalledDeviceID, "5001")
               .Str(CTIElem::AnsweringDeviceID, "5001"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23, 9, 10}));
    const CCall& established = r.recorder.records[2];
    EXPECT_EQ(established.m_nCallID, 620);
    EXPECT_STREQ(established.m_szExtension, "5001");
    EXPECT_TRUE(established.m_bTransferred);

    // Another state than connected finds nothing to match.
    r.recorder.records.clear();
    // A fresh transfer record 501 gives the next event something to match, so the empty result
    // comes from state 2 alone.
    r.TransferredCustomer(501);
    r.Feed(Event(CallEstablishedEventMSG::kType, 630, "5001")
               .S16(CTIElem::LocalConnectionState, 2)
               .Str(CTIElem::CalledDeviceID, "5001"));
    EXPECT_TRUE(r.recorder.records.empty());
}

TEST(CallMgrSIP, FailedCallOfAnUnfiledPortIsReportedFromAFreshRecord) {
    SipRig r;
    // Port "1000" has no filed call. Causes 3 and 28 each report kind 16 from a record made for
    // the event, with port 0. At "5001", which is not a port, cause 28 reports kind 24 instead.
    r.Feed(Event(CallFailedEventMSG::kType, 90, "1000").S16(CTIElem::EventCause, 3));
    r.Feed(Event(CallFailedEventMSG::kType, 91, "1000").S16(CTIElem::EventCause, 28));
    r.Feed(Event(CallFailedEventMSG::kType, 92, "5001").S16(CTIElem::EventCause, 28));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{16, 16, 24}));
    EXPECT_EQ(r.recorder.records[0].m_nPortNumber, 0);
    // None of the records made for these failures is kept.
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}

TEST(CallMgrSIP, CallDataTakesRouterKeysAndReportsOnlyAResponse) {
    SipRig r;
    r.calls->CreateCall(77, "1000", 0);
    // Router keys alone are stored in record 77, and nothing is reported.
    r.Feed(Event(CallDataUpdateEventMSG::kType, 77, "1000")
               .U(CTIElem::NewConnectionCallID, 77)
               .U(CTIElem::RouterCallKeyDay, 151)
               .U(CTIElem::RouterCallKeyCallID, 9));
    EXPECT_TRUE(r.recorder.records.empty());
    // Wrapup text plus a QMResponse ECC variable reports kind 25, and the report also carries the
    // router keys kept from the first update.
    r.Feed(Event(CallDataUpdateEventMSG::kType, 77, "1000")
               .U(CTIElem::NewConnectionCallID, 77)
               .Str(CTIElem::CallWrapupData, "wrapped")
               .Ecc("QMResponse", "Sale"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{25}));
    EXPECT_STREQ(r.recorder.records[0].m_szQMResponse, "Sale");
    EXPECT_STREQ(r.recorder.records[0].m_szCallWrapupData, "wrapped");
    EXPECT_EQ(r.recorder.records[0].m_nRouterCallKeyDay, 151);
    EXPECT_EQ(r.recorder.records[0].m_nRouterCallKey, 9);
}

TEST(CallMgrVariants, DeskSettingsSetAutoAnswer) {
    struct Case {
        uint32_t mask;
        bool autoAnswer;
    } cases[] = {{0x0004, true}, {0x0000, false}, {0x8004, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        // A fresh rig per case keeps each mask's report alone in the recorder.
        SipRig r;
        uint32_t invoke = 0;
        // The request fills invoke with the id that the confirmation must echo.
        r.builder->AgentDeskSettingsRequest("agent7", 0, "1000", invoke);
        r.Feed(std::move(ServerMessage(AgentDeskSettingsConfMSG::kType)
                             .U(CTIElem::InvokeID, invoke)
                             .U(CTIElem::DeskSettingsMask, c.mask)));
        ASSERT_EQ(r.recorder.Kinds(), (Kinds{132})) << std::hex << c.mask;
        EXPECT_EQ(r.recorder.records[0].m_bAgentAutoAnswer, c.autoAnswer) << std::hex << c.mask;
        // The desk-settings exchange leaves no call record behind.
        EXPECT_EQ(r.calls->GetCallCount(), 0);
    }
}

TEST(CallMgrVariants, DeviceQueriesAndControlFailures) {
    SipRig r;
    r.builder->QueryDeviceInfoReq("5001", 0);  // invoke 1
    r.builder->QueryDeviceInfoReq("5002", 0);  // invoke 2
    // Invoke 1 answered with device type 3 reports nothing, and both query records stay filed.
    r.Feed(std::move(ServerMessage(QueryDeviceInfoConfMSG::kType)
                         .U(CTIElem::InvokeID, 1)
                         .S16(CTIElem::TypeOfDevice, 3)));
    EXPECT_TRUE(r.recorder.records.empty()) << "an agent device is not answered";
    EXPECT_EQ(r.calls->GetCallCount(), 2);
    // A second answer for invoke 1, this time with type 255, reports kind 79.
    r.Feed(std::move(ServerMessage(QueryDeviceInfoConfMSG::kType)
                         .U(CTIElem::InvokeID, 1)
                         .S16(CTIElem::TypeOfDevice, 255)));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{79}));
    // A control failure for invoke 2 reports kind 35. The count of 0 then shows that both query
    // records are gone.
    r.Feed(ServerMessage(ControlFailureConfMSG::kType).U(CTIElem::InvokeID, 2));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{79, 35}));
    EXPECT_EQ(r.calls->GetCallCount(), 0) << "a failed device query is freed";

    // Any other request's record stays for the call's own events.
    uint32_t invoke = 0;
    // SetDeviceAttributes also files a record under its invoke id.
    r.builder->SetDeviceAttributes("1000", 0, 12, 7, invoke);
    // Its control failure reports kind 35 but keeps the record. Only the later MakeCall
    // confirmation with the same invoke id frees it.
    r.Feed(ServerMessage(ControlFailureConfMSG::kType).U(CTIElem::InvokeID, invoke));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{79, 35, 35}));
    EXPECT_EQ(r.calls->GetCallCount(), 1);
    r.Feed(ServerMessage(MakeCallConfMSG::kType).U(CTIElem::InvokeID, invoke));
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}

// Runs once per manager type. A begin call at the agent's own device is reported only after
// MakeCall was asked for that device.
template <typename Rig>
void DirectPreview() {
    Rig r;
    // Record 55 on "5001" alone does not turn its begin calls into reports.
    r.calls->CreateCall(55, "5001", 0);  // the agent's device
    r.Feed(Event(CallServiceInitiatedEventMSG::kType, 700, "5001"));
    EXPECT_TRUE(r.recorder.records.empty()) << "no direct-preview call was asked for";
    r.builder->MakeCall(0, "5001", "0612345678", "12", false);
    r.Feed(Event(CallServiceInitiatedEventMSG::kType, 700, "5001"));
    // Now the same event reports kind 23 under id 700, with invoke 0, the transferred flag and
    // station "5001".
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23}));
    EXPECT_EQ(r.recorder.records[0].m_nCallID, 700);
    EXPECT_EQ(r.recorder.records[0].m_nInvokeID, 0);
    EXPECT_TRUE(r.recorder.records[0].m_bTransferred);
    EXPECT_STREQ(r.recorder.records[0].m_szStationDeviceID, "5001");
    r.Feed(Event(EndCallEventMSG::kType, 700, "5001"));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 24}));
}

TEST(CallMgrVariants, DirectPreviewBeginsOnlyWithTheMakeCallFlag) {
    DirectPreview<SipRig>();
    DirectPreview<IpRig>();
}

TEST(CallMgrIP, BeginCallOnAPortFilesACustomerRecordForTheLaterEvents) {
    IpRig r;
    // A port whose flag is set in the rig is skipped outright.
    r.Feed(Event(CallServiceInitiatedEventMSG::kType, 800, "1090"));  // reservation port
    EXPECT_TRUE(r.recorder.records.empty());
    // A begin call on "1000" reports one kind 23 and files a separate customer record. The
    // reported copy has the customer flag clear.
    r.Feed(Event(CallServiceInitiatedEventMSG::kType, 801, "1000"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23}));
    EXPECT_FALSE(r.recorder.records[0].m_bCustomerCall) << "the reported record is not filed";
    EXPECT_EQ(r.calls->GetCallCount(), 1);
    // A second begin call on the same station, while 801 is filed, reports nothing.
    r.Feed(Event(CallServiceInitiatedEventMSG::kType, 802, "1000"));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23})) << "the station has begun its call";
    r.Feed(Event(CallDeliveredEventMSG::kType, 801, "1000")
               .S16(CTIElem::LocalConnectionState, 2)
               .Str(CTIElem::AlertingDeviceID, "5001"));
    // Delivered and established for 801 now work on the filed customer record, which carries the
    // customer and transferred flags.
    r.Feed(
        Event(CallEstablishedEventMSG::kType, 801, "5001").Str(CTIElem::AnsweringDeviceID, "5001"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23, 9, 10}));
    EXPECT_TRUE(r.recorder.records[2].m_bCustomerCall);
    EXPECT_TRUE(r.recorder.records[2].m_bTransferred);
}

TEST(CallMgrIP, CallDataWithANewCallIdMovesTheRecord) {
    IpRig r;
    r.calls->CreateCall(77, "1000", 0);
    // A new connection call id of 78 moves record 77, reporting kind 25 with moved-to id 78.
    r.Feed(Event(CallDataUpdateEventMSG::kType, 77, "1000").U(CTIElem::NewConnectionCallID, 78));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{25}));
    EXPECT_EQ(r.recorder.records[0].m_nMovedToCallID, 78);
    // The end arrives under 78, finds the moved record, reports it as transferred and frees it.
    r.Feed(Event(EndCallEventMSG::kType, 78, "1000"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{25, 24}));
    EXPECT_TRUE(r.recorder.records[1].m_bTransferred);
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}
