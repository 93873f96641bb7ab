// The port-map self-check through the distributor's tick and CTI records.
#include "dialer/dialing/DialerDiagnostics.h"

#include <gtest/gtest.h>

#include "dialer/dialing/tests/DistributorTestSupport.h"

namespace {

using namespace disttest;

// Fixture that reaches the diagnostics only from outside: Tick feeds the distributor one message,
// Online and Confirm inject CTI records, and State reads a port's state back, so every check goes
// through the distributor's own paths.
class SelfCheck : public DistributorTest {
protected:
    void Tick() { distributor->OnMessage(9996, nullptr, -1, -1); }
    // Queries wait for this record; the offline test shows that without it a tick sends nothing
    // and due ports return to IDLE.
    void Online() {
        CCall open;
        open.m_nEventType = 99;
        Cti(open);
    }
    // The record carries only a port number and no invoke id, which is all the matching test
    // relies on.
    void Confirm(int32_t port) {
        CCall conf;
        conf.m_nEventType = 79;
        conf.m_nPortNumber = port;
        Cti(conf);
    }
    int32_t State(int32_t port) { return ports->GetPort(port)->m_State; }
};

TEST_F(SelfCheck, DoesNothingBeforeThePortMap) {
    Make();
    // The file sink's size is taken first so the check compares counts instead of assuming the
    // sink starts empty.
    const size_t before = sinks.file.size();
    Tick();
    Tick();
    EXPECT_FALSE(distributor->GetDiagnostics()->IsInitialized());
    EXPECT_EQ(sinks.file.size(), before);
    EXPECT_TRUE(cti.queried.empty());
}

TEST_F(SelfCheck, AsksForEveryStationAndKeepsUnknownOnesOutOfService) {
    Make();
    Online();
    Map(3);
    Tick();  // initialises only
    EXPECT_TRUE(distributor->GetDiagnostics()->IsInitialized());
    // Marking every idle port as due takes all three out of the free and registered counts before
    // any query is sent, so both read 0.
    ports->QueryAllDevices();
    EXPECT_EQ(ports->CountFreePorts(), 0);
    EXPECT_EQ(distributor->GetRegisteredPortCount(), 0);
    // This tick sends one query per mapped port in port order, named st1 to st3, and moves each
    // port to waiting.
    Tick();
    EXPECT_EQ(cti.queried, (std::vector<std::string>{"st1", "st2", "st3"}));
    for (int32_t p = 1; p <= 3; ++p) EXPECT_EQ(State(p), PortState::PORT_WAIT_FOR_QUERY_DEVICE);
    Confirm(1);
    Confirm(3);
    EXPECT_EQ(State(1), PortState::IDLE);
    EXPECT_EQ(State(3), PortState::IDLE);
    // Two confirmations out of three leave only port 2 outstanding, and the registered and free
    // counts each rise by the two confirmed ports.
    EXPECT_EQ(distributor->GetDiagnostics()->OutstandingCount(), 1u);
    EXPECT_EQ(distributor->GetRegisteredPortCount(), 2);
    EXPECT_EQ(ports->CountFreePorts(), 2);

    // Port 2's station is unknown: asked again after 10 seconds, never freed.
    SetNow(kNow + 9);
    Tick();
    EXPECT_EQ(State(2), PortState::PORT_WAIT_FOR_QUERY_DEVICE);
    // At exactly 10 seconds the tick makes port 2 due again; the query itself goes out on the
    // following tick, so the total reaches 4: three first queries plus one retry.
    SetNow(kNow + 10);
    Tick();
    EXPECT_EQ(State(2), PortState::PORT_SEND_QUERY_DEVICE_REQ);
    Tick();
    EXPECT_EQ(cti.queried.size(), 4u);
    EXPECT_EQ(cti.queried.back(), "st2");
    EXPECT_EQ(State(2), PortState::PORT_WAIT_FOR_QUERY_DEVICE);
    EXPECT_EQ(ports->CountFreePorts(), 2);
}

TEST_F(SelfCheck, PortsAtWorkAreLeftToTheirWork) {
    Make();
    Online();
    Map(2);
    Tick();
    // Port 2 is dialing before the query round, so only port 1 is marked due and only st1 is
    // asked.
    CPort* busy = Busy(2, 1030, PortState::DIAL_CUSTOMER);
    ports->QueryAllDevices();
    EXPECT_EQ(State(1), PortState::PORT_SEND_QUERY_DEVICE_REQ);
    EXPECT_EQ(busy->m_State, PortState::DIAL_CUSTOMER);
    Tick();
    EXPECT_EQ(cti.queried, std::vector<std::string>{"st1"});
}

TEST_F(SelfCheck, ConfirmationsMatchByPortNotByInvokeId) {
    Make();
    Online();
    Map(1);
    Tick();
    ports->QueryAllDevices();
    Confirm(1);  // the port is still due: ignored
    EXPECT_EQ(State(1), PortState::PORT_SEND_QUERY_DEVICE_REQ);
    // This tick sends the first query.
    Tick();
    SetNow(kNow + 10);
    Tick();  // no answer: due again
    Tick();  // asked a second time
    EXPECT_EQ(cti.queried.size(), 2u);
    Confirm(1);  // the first query's late answer completes the check
    EXPECT_EQ(State(1), PortState::IDLE);
    EXPECT_EQ(distributor->GetDiagnostics()->OutstandingCount(), 0u);
}

TEST_F(SelfCheck, OfflinePeripheralOrFailedSendLeavesPortsIdleAndUsable) {
    Make();
    Map(2);
    Tick();
    ports->QueryAllDevices();
    Tick();  // the peripheral is not on-line yet
    EXPECT_TRUE(cti.queried.empty());
    EXPECT_EQ(State(1), PortState::IDLE);
    Online();
    // Sends are now refused by the CTI stub; the port drops back to IDLE and stays free instead of
    // waiting for an answer.
    cti.failQueries = true;
    ports->QueryAllDevices();
    Tick();
    EXPECT_EQ(State(2), PortState::IDLE);
    EXPECT_EQ(ports->CountFreePorts(), 2);
    g_pCTIAdapter.store(nullptr);
    ports->QueryAllDevices();
    Tick();
    EXPECT_TRUE(Logged("(PMC)\tUnexpected error: [g_pCTIAdapter == NULL]."));
}

TEST_F(SelfCheck, ReportOutstandingListsEachRequest) {
    Make();
    Online();
    Map(2);
    Tick();
    ports->QueryAllDevices();
    Tick();
    // Both ports have a query outstanding here; the first request took id 100.
    distributor->GetDiagnostics()->ReportOutstanding();
    EXPECT_TRUE(Logged("(PMC)\tNumber of ports configured: [2]."));
    EXPECT_TRUE(Logged("(PMC)\tNumber of outstanding query device info requests: [2]."));
    EXPECT_TRUE(Logged("(PMC)\tRequest outstanding for port: [001], ID: [100]."));
}

}  // namespace
