// The SIP operator commands through the command reader, against the SIP
// server with its dispatch thread running and a stand-in capture tool.
#include <gtest/gtest.h>

#include <string>

#include "runtime/Reader.h"
#include "telephony/sip/CPacketCapture.h"
#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipDebugCommands.h"
#include "telephony/tests/CaptureTestSupport.h"
#include "telephony/tests/SipFakes.h"

using namespace captest;
using namespace siptest;

namespace {

// Gives the command handlers the test's own capture object in place of the server's, so captures
// run the fake tool in the scratch folder.
class TestTarget : public CSipServerDebugTarget {
public:
    TestTarget(CSipUATelephonyServer* s, CSipDispatch* d, CPacketCapture* c)
        : CSipServerDebugTarget(s, d), m_capture(c) {}
    CPacketCapture* GetCapture() override { return m_capture; }

private:
    CPacketCapture* m_capture;
};

class SipDebugCommandsTest : public ::testing::Test {
protected:
    // Init runs before the dispatch is built and its threads are started. The throttle is started
    // at 15, the value the range-check test expects to survive refused updates.
    void SetUp() override {
        server = std::make_unique<CSipUATelephonyServer>();
        server->SetCoreServices(&ports, &poster, nullptr);
        server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
        auto map = PortMap({{1, "Station01"}});
        server->Init(map.data(), map.size());
        dispatch = std::make_unique<CSipDispatch>(server.get());
        ASSERT_TRUE(dispatch->StartThrottle(15, 66));
        ASSERT_TRUE(dispatch->StartDispatcher());
        // The tool path comes from WriteFakeTool, so "/on" starts a test process, not a real
        // packet sniffer.
        capture = std::make_unique<CPacketCapture>(scratch.Path(), WriteFakeTool(scratch.Path()));
        // Both filters are set. The "/type 1" command later picks the port filter, which must
        // appear as "udp port 5070" on the command line.
        capture->SetPortFilter("udp port 5070");
        capture->SetHostFilter("host 127.0.0.1");
        capture->SetType(2);
        capture->SetOptions("-i lo");
        target = std::make_unique<TestTarget>(server.get(), dispatch.get(), capture.get());
        target->SetRouteDump([] { return std::string("Route: 5551234 -> 10.0.0.9"); });
        // From here on the reader's SIP commands go to this target.
        SetSipDebugTarget(target.get());
    }
    // The global target is cleared first, because the fixture's members (target included) are
    // destroyed after TearDown.
    void TearDown() override {
        SetSipDebugTarget(nullptr);
        dispatch->StopDispatcher();
        dispatch->StopThrottle();
    }
    // Runs one operator line through the reader and returns whatever the command wrote as its
    // reply.
    std::string Run(const char* line) {
        std::string out;
        reader.ExecuteSessionLine(line, nullptr, &out);
        return out;
    }
    ScratchFolder scratch;
    FakePortManager ports;
    FakePoster poster;
    std::unique_ptr<CSipUATelephonyServer> server;
    std::unique_ptr<CSipDispatch> dispatch;
    std::unique_ptr<CPacketCapture> capture;
    std::unique_ptr<TestTarget> target;
    Reader reader;
};

TEST_F(SipDebugCommandsTest, ArgumentsAreRequired) {
    // Each command missing its required switch answers with a usage text.
    EXPECT_NE(Run("qm_capture").find("Have to select /on or /off."), std::string::npos);
    EXPECT_NE(Run("updateportthrottle")
                  .find(" Must provide the value of Port Throttle using "
                        "/portthrottle <portthrottle>."),
              std::string::npos);
    EXPECT_NE(Run("qm_update_capacity_alert_threshold")
                  .find(" Must provide the value of GW Capacity Alert Threshhold using "
                        "/capacityalertthreshold <capacityalertthreshold>."),
              std::string::npos);
    // None of the incomplete commands started a capture.
    EXPECT_FALSE(capture->IsRunning());
}

TEST_F(SipDebugCommandsTest, CaptureOnAndOff) {
    // "/off" with nothing running reports "already closed" rather than failing.
    EXPECT_EQ(Run("qm_capture /off"),
              "(QMDlr_Capture::Execute) sniffing tool process is already closed! "
              "****************\n</end>");

    // /type 1 takes the port filter although the host filter is configured.
    std::string on = Run("capture /on /type 1");
    // rfind with position 0 is a starts-with test: the reply must begin with the success text.
    EXPECT_EQ(on.rfind("QMDlr_Capture::Execute - sniffing tool: CreateProcess succeeded with "
                       "szCmdline = ",
                       0),
              0u)
        << on;
    // The command line is the options, then -w with the capture file in the scratch folder, then
    // the port filter chosen by "/type 1".
    EXPECT_NE(on.find("-i lo -w " + scratch.Path() + "/DialerCapture udp port 5070\n</end>"),
              std::string::npos)
        << on;
    // The pid is kept so the test can check that "/off" really ended the process, not just the
    // object's flag.
    const pid_t pid = capture->GetPid();
    EXPECT_TRUE(ProcessRunning(pid));
    EXPECT_EQ(Run("qm_capture /off"),
              "(QMDlr_Capture::Execute) sniffing tool process is closed! ****************\n</end>");
    EXPECT_FALSE(ProcessRunning(pid));

    // Both switches: started, then closed at once.
    EXPECT_EQ(Run("qm_capture /on /off /options \"-n -s 0\""),
              "(QMDlr_Capture::Execute) sniffing tool process is closed! ****************\n</end>");
    // With both switches in one line, the capture was started and then stopped, so nothing is left
    // running.
    EXPECT_FALSE(capture->IsRunning());

    // Options outside the allow-list: nothing runs, the reply says why.
    std::string refused = Run("qm_capture /on /options \"-i lo -z /bin/sh\"");
    // The refused option is named in the reply, and no process is started.
    EXPECT_NE(refused.find("CreateProcess failed with szCmdline = -i lo -z /bin/sh, error = option "
                           "not allowed: -z\n\n</end>"),
              std::string::npos)
        << refused;
    EXPECT_FALSE(capture->IsRunning());
}

TEST_F(SipDebugCommandsTest, PortThrottleUpdatesAreRangeChecked) {
    // Accepted range is 0.5 to 60. Both 0 and 61 fall outside it.
    const std::string outOfRange =
        "The value of Port Throttle is out of range.The max value: 60.000000 and min value: "
        "0.500000\n</end>\n";
    struct Case {
        const char* line;
        std::string reply;
        double throttle;
    } cases[] = {
        {"qm_update_port_throttle /portthrottle 0", outOfRange, 15.0},
        {"qm_update_port_throttle /portthrottle 61", outOfRange, 15.0},
        {"updateportthrottle /portthrottle 20",
         "The value of Port Throttle has been updated.\n</end>\n", 20.0},
    };
    // The cases run in order on one server. The two refused updates come first, so the throttle
    // still shows the 15 from SetUp until "20" is accepted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(c.line), c.reply);
        EXPECT_DOUBLE_EQ(server->GetPortThrottle(), c.throttle);
    }
    // After the update both configured and current values are 20. The interval is read from the
    // server, not hard-coded in the expected text.
    EXPECT_EQ(Run("dumpportthrottle"),
              " Configured value: 20.000000\n Current value: 20.000000\n CapacityAlertThreshold: "
              "1%\n ThrottleDownThreshold: 2%\n  CapacityCheckInterval: " +
                  std::to_string(server->GetCapacityCheckInterval()) + "\n\n</end>\n");
}

TEST_F(SipDebugCommandsTest, CapacityThresholdAndRouteDump) {
    EXPECT_EQ(Run("qm_update_capacity_alert_threshold /capacityalertthreshold 10"),
              "The value of GW capacity alert capacity threshold has been updated.\n</end>\n");
    EXPECT_EQ(dispatch->GetCapacityAlertThreshold(), 10);
    // Setting the alert threshold to 10 moves the throttle-down threshold to 11, one above it.
    EXPECT_EQ(dispatch->GetThrottleDownThreshold(), 11);
    EXPECT_EQ(Run("qm_update_capacity_alert_threshold /capacityalertthreshold 0"),
              "The value of GW capacity alert threshold is out of range.The max value: 10 and min "
              "value: 1\n</end>\n");
    // The refused 0 (range 1 to 10) leaves the earlier 10 in place.
    EXPECT_EQ(dispatch->GetCapacityAlertThreshold(), 10);
    EXPECT_EQ(Run("qm_dump_route"), "Route: 5551234 -> 10.0.0.9\n</end>\n");

    // Without a registered target, every SIP command answers that the dialer is not running.
    SetSipDebugTarget(nullptr);
    EXPECT_EQ(Run("dumproute"), "The SIP dialer is not running.\n</end>\n");
}

TEST_F(SipDebugCommandsTest, ServerTakesTheCaptureKeys) {
    EXPECT_TRUE(server->SetLongValue("L_CONFIG_CAPTURE_ENABLED", 1));
    EXPECT_TRUE(server->SetLongValue("L_CONFIG_CAPTURE_TYPE", 1));
    EXPECT_TRUE(server->SetStringValue("S_CONFIG_CAPTURE_FILTER", "udp port 5090"));
    // A 300-character value is accepted, but it is cut to kCaptureOptionsMax characters when
    // stored.
    EXPECT_TRUE(server->SetStringValue("S_CONFIG_CAPTURE_OPTIONS", std::string(300, 'n').c_str()));
    CPacketCapture& c = server->GetCapture();
    EXPECT_EQ(c.GetEnabled(), 1);
    EXPECT_EQ(c.GetType(), 1);
    EXPECT_EQ(c.GetFilter(kCaptureTypePort), "udp port 5090");
    // The host filter set in SetUp is still there after the port filter was replaced through the
    // server key.
    EXPECT_EQ(c.GetFilter(2), "host 127.0.0.1");
    EXPECT_EQ(c.GetOptions().size(), kCaptureOptionsMax);
    // Turns the capture back off so the setting does not outlast the test.
    server->SetLongValue("L_CONFIG_CAPTURE_ENABLED", 0);
}

// A dispatch registers its own debug target when its dispatcher starts and withdraws it when the
// dispatcher stops. The commands then reach that instance, not the fixture's.
TEST_F(SipDebugCommandsTest, TheRunningDispatchThreadIsWhatTheCommandsReach) {
    SetSipDebugTarget(nullptr);
    CSipDispatch other(server.get());
    // StartDispatcher is what registers other's target; the check on the next line depends on it.
    ASSERT_TRUE(other.StartDispatcher());
    EXPECT_EQ(GetSipDebugTarget(), &other.GetDebugTarget());
    other.GetDebugTarget().SetRouteDump([] { return std::string("no routes"); });
    EXPECT_EQ(Run("dumproute"), "no routes\n</end>\n");
    EXPECT_EQ(Run("qm_update_capacity_alert_threshold /capacityalertthreshold 5"),
              "The value of GW capacity alert capacity threshold has been updated.\n</end>\n");
    EXPECT_EQ(other.GetCapacityAlertThreshold(), 5);
    other.StopDispatcher();
    // StopDispatcher cleared the global target, so later commands get the "not running" reply.
    EXPECT_EQ(GetSipDebugTarget(), nullptr);
    EXPECT_EQ(Run("qm_dump_portthrottle"), "The SIP dialer is not running.\n</end>\n");
}

}  // namespace
