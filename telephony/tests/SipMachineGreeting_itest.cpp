// A recorded call analysed here, against SIPp as a gateway that reaches an
// answering machine: the gateway streams the greeting as RTP to the port the
// dialer answered with, and the analysis manager made by the SIP side's
// factory classifies it as a machine and reports it to the port. The port
// only logs that; the gateway's own verdict, which comes later, gives the
// call its machine result, and the dialer hangs up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "logging/OVL.h"
#include "logging/OVLLibrary.h"
#include "telephony/cpa/SipCPAFactory.h"
#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/tests/AudioFixtures.h"
#include "telephony/tests/RTPPcap.h"
#include "telephony/tests/SipFakes.h"
#include "telephony/tests/SipTestSupport.h"
#include "testing/TestWait.h"
#include "testing/peers/SippRunner.h"

using namespace siptest;
using pyx::test::WaitUntil;

namespace {

struct GroupPort : FakeCorePort {
    bool GetSkillGroupSettings(SipSkillGroupSettings& s) override {
        s = group;
        return true;
    }
    SipSkillGroupSettings group;
};

struct GroupPorts : ISipPortManager {
    ISipCorePort* GetPort(int32_t id) override {
        port.id = id;
        return &port;
    }
    GroupPort port;
};

// A folder removed with what is in it.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/pyxamdXXXXXX";
        if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

const char kPortVerdict[] =
    "(SipPort)\tHandleCPAMessage(): SIP port: [001], station: [Station01], "
    "CPA_ANSWERING_MACHINE.";

class SipMachineGreeting : public ::testing::TestWithParam<bool> {};

TEST_P(SipMachineGreeting, GreetingIsClassifiedHereAndTheCallEndsAsAMachine) {
    const bool alaw = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "SIPp plays a capture through a raw socket: needs root";
    // The greeting is spoken by espeak-ng; without it a babble stands in.
    using namespace audiotest;
    Samples greeting =
        SpeechUnavailable().empty()
            ? Speak(
                  "Hello, you have reached the Smith family. We are not at home right now, "
                  "please leave a message after the tone.")
            : Babble(4000);
    ASSERT_GT(greeting.size(), 16000u);
    // SIPp finds the capture beside the scenario: both go to a folder of the test's.
    TempDir dir, recordings;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_FALSE(recordings.path.empty());
    const std::string scenario = dir.path + "/uas_machine_greeting.xml";
    std::filesystem::copy_file(ScenarioPath("uas_machine_greeting.xml"), scenario);
    ASSERT_TRUE(rtptest::WriteRtpPcap(dir.path + "/greeting.pcap",
                                      Encode(Join({Noise(1).Make(300, 8), greeting}), alaw),
                                      alaw ? 8 : 0));

    peers::SippRunner sipp;
    peers::SippOptions o;
    o.scenario = scenario;
    o.args = {"-m", "1", "-key", "pt", alaw ? "8" : "0", "-key", "codec", alaw ? "PCMA" : "PCMU"};
    ASSERT_TRUE(sipp.Start(o));
    ASSERT_TRUE(sipp.WaitReady(5000)) << sipp.ScreenLog();

    GroupPorts ports;
    SipSkillGroupSettings& g = ports.port.group;
    g.cpaEnabled = 1;
    g.answerDetection = 1;
    g.recordCall = 1;
    g.ap = 1592;
    g.minSP = 608;
    g.minVSpeech = 112;
    g.maxTA = 8000;
    g.maxTone = 30000;
    FakePoster poster;
    auto* server = CSipUATelephonyServer::Instance();
    auto* dispatch = new CSipDispatch(server);
    server->SetCoreServices(&ports, &poster, nullptr);
    server->SetWorkers(dispatch);
    server->SetCPAManagerFactory(MakeSipCPAManagerFactory(server));
    server->SetRecordingAnalysis(true);
    server->SetWorkingFolder(recordings.path);
    server->SetLocalAddress("127.0.0.1");
    server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    server->SetLongValue("L_CONFIG_CPA_ACTIVE_THRESHOLD", 32);
    server->SetLongValue("L_CONFIG_CPA_MIN_NOISE_FLOOR", 1000);
    server->SetLongValue("L_CONFIG_CPA_MAX_NOISE_FLOOR", 1000);
    server->SetLongValue("L_CONFIG_CPA_DIALER_TIMEOUT", 15);
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", sipp.Port());
    server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(false));
    server->SetLongValue("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", 1);
    server->SetLongValue("L_CONFIG_DIAL_TONE_DELAY", 30);
    ASSERT_TRUE(server->Start());
    auto map = PortMap({{1, "Station01"}});
    server->Init(map.data(), map.size());

    // The port's verdict is only logged: the trace is where it shows.
    OVLLibrary::Instance().SetTraceMask(0xFFFFFFFFu);
    for (uint32_t bit = 1; bit <= 16; ++bit) OVLSetUserDataTrace(bit, 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(dispatch->DialChannel(0, 1, "7001", "5551234", 30, false));
    CSipPort* port = server->GetSipPort(1);
    const bool got =
        WaitUntil([&] { return !poster.Results().empty(); }, std::chrono::milliseconds(10000));
    if (got) dispatch->Hangup(0, 1);
    const bool released = WaitUntil([&] { return !port->HasCPAManager(); });
    const bool ended = sipp.Wait(5000);
    std::string out =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    OVLLibrary::Instance().SetTraceMask(0);
    for (uint32_t bit = 1; bit <= 16; ++bit) OVLSetUserDataTrace(bit, 0);

    ASSERT_TRUE(got) << sipp.ErrorLog() << sipp.MessageLog();
    EXPECT_EQ(poster.Results(), std::vector<int32_t>{CPR_ANSWERING_MACHINE});
    EXPECT_EQ(ports.port.answeringMachine, 1);
    const size_t local = out.find(kPortVerdict);
    EXPECT_NE(local, std::string::npos) << "no local verdict at the port";
    // The greeting was heard here before the gateway said what it was.
    const size_t update = out.find("(SipISH)\tonUpdate");
    EXPECT_LT(local, update) << "local verdict after the gateway's";
    EXPECT_EQ(out.find("CPA_VOICE"), std::string::npos);
    EXPECT_TRUE(released);
    EXPECT_TRUE(ended) << sipp.ErrorLog() << sipp.MessageLog();
    EXPECT_EQ(sipp.ExitCode(), 0) << sipp.ErrorLog() << sipp.MessageLog();
    // The call was recorded too: one wave file of the greeting heard.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(recordings.path)) {
        ++files;
        EXPECT_GT(std::filesystem::file_size(e.path()), 44u + 16000u) << e.path();
    }
    EXPECT_EQ(files, 1u);
    EXPECT_TRUE(server->Stop());
    sipp.Stop();
    delete dispatch;
}

INSTANTIATE_TEST_SUITE_P(Gateway, SipMachineGreeting, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ALaw" : "MuLaw"; });

}  // namespace
