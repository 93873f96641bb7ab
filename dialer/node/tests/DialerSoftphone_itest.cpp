// The real dialer program with the store's dialer type set to the phone
// back-end: it registers with the campaign manager as type 2, and at the port
// map starts the softphone server, whose stations fetch their configuration
// over TFTP and register with the station server simulator.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dialer/cmlink/CMMessages.h"
#include "dialer/tests/DialerTestStore.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"
#include "telephony/phone/CSoftphoneChannel.h"
#include "telephony/phone/WispProtocol.h"
#include "testing/peers/CampaignManagerSim.h"
#include "testing/peers/NodeManagerSim.h"
#include "testing/peers/StationServerSim.h"
#include "testing/peers/StationTftpSim.h"

namespace {

constexpr uint32_t kWait = 20000;  // sanitizer builds start slowly
constexpr int kPorts = 2;
// Port numbers ten apart: an instance number of three digits pushes the last
// digit out of the 12 characters a station registers with.
constexpr int kPortNumbers[kPorts] = {0, 10};

class DialerSoftphoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pyxsphXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/run");
        std::filesystem::create_directories(m_dir + "/root");
        setenv("PYX_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        m_instance = "sph" + std::to_string(getpid());
        dialertest::DialerTestStore store(m_instance);
        m_instanceNumber = store.instanceNumber;

        ASSERT_TRUE(m_station.Start());
        ASSERT_TRUE(m_tftp.Start());
        const std::string file = station_sim::DeviceConfigXml({{"127.0.0.1", m_station.Port(), 1}});
        for (int port : kPortNumbers)
            m_tftp.SetFile(
                "DVK" + CSoftphoneChannel::DeviceName(m_instanceNumber, 1, port) + ".cnf.xml",
                file);

        char values[256];
        std::snprintf(values, sizeof values,
                      "\"DialerType\"=dword:00000002\n\"RQSServerAddress\"=\"127.0.0.1\"\n"
                      "\"RQSTFTPPort\"=dword:%08x\n",
                      m_tftp.Port());
        std::string seed = store.Text() + "[Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance +
                           "\\Dialer]\n" + values;
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE, seed, false), reg::ERROR_SUCCESS);
    }
    void TearDown() override {
        shm_unlink(ShmName("Global\\" + m_instance + "-Dialer-QMDialer_SIP").c_str());
        std::filesystem::remove_all(m_dir);
    }

    bool Start(NodeManagerSim& sim) {
        std::string error;
        std::vector<std::string> args = {"Dialer",
                                         "CLEAN",
                                         "SIMPLEX",
                                         "A",
                                         m_dir + "/root",
                                         "1",
                                         "PYX\\" + m_instance + "\\Dialer"};
        if (!sim.Start({PYX_DIALER_PROGRAM, args, {}, ""}, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        if (!sim.WaitReady(kWait) || !sim.Connect(&error)) {
            ADD_FAILURE() << "not ready: " << error << "\n" << sim.Output();
            return false;
        }
        return true;
    }
    void Stop(NodeManagerSim& sim) {
        uint32_t reply = 0;
        sim.Request(4, &reply, kWait);
        sim.ClosePipe();
        int status = 0, signal = 0;
        EXPECT_TRUE(sim.WaitExit(kWait, &status, &signal)) << sim.Output();
        EXPECT_EQ(signal, 0) << sim.Output();
    }

    std::string m_dir;
    std::string m_instance;
    int32_t m_instanceNumber = 0;
    StationServerSim m_station;
    StationTftpSim m_tftp;
};

TEST_F(DialerSoftphoneTest, PortMapStartsTheStationsAndTheyRegister) {
    CMSimScenario scenario = CMSimScenario::Default(kPorts, 1, 0);
    scenario.config.DialerType = 2;
    for (int i = 0; i < kPorts; ++i)
        scenario.ports[static_cast<size_t>(i)].PortNumber = kPortNumbers[i];
    CampaignManagerSim cm(scenario);
    std::string error;
    ASSERT_TRUE(
        cm.StartSide(CMSimSide::A, static_cast<uint16_t>(CMSideAPort(m_instanceNumber)), &error))
        << error;

    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    ASSERT_TRUE(cm.WaitForCount(CM_MSG_REGISTRATION, 1, kWait)) << sim.Output();
    for (const CMSimReceived& r : cm.Received()) {
        if (r.type != CM_MSG_REGISTRATION) continue;
        CMRegistration reg;
        ASSERT_EQ(CMDecodeMessage(r.payload.data(), r.payload.size(), &reg), CMStatus::Ok);
        EXPECT_EQ(reg.DialerType, 2);
        break;
    }
    EXPECT_TRUE(sim.WaitForOutput("(SoftPhS)\t[2] softphone channels intialized.", kWait))
        << sim.Output();

    // Each port's station registers under its device name (the first connect
    // completes at the failover check, 10 s on).
    ASSERT_TRUE(m_station.WaitFor(wisp_send::StationLineStatReqMsg, kPorts,
                                  std::chrono::milliseconds(3 * kWait)))
        << sim.Output();
    std::set<std::string> devices;
    for (size_t c = 0; c < m_station.AcceptedCount(); ++c) devices.insert(m_station.DeviceName(c));
    // The registered name keeps 12 characters of the device name.
    EXPECT_EQ(devices.size(), static_cast<size_t>(kPorts));
    for (int port : kPortNumbers)
        EXPECT_EQ(
            devices.count("DVK" +
                          CSoftphoneChannel::DeviceName(m_instanceNumber, 1, port).substr(0, 12)),
            1u)
            << port;
    // Both stations in service: the dialer's telephony side shows active.
    EXPECT_TRUE(sim.WaitForOutput("[SIP-A]", kWait)) << sim.Output();
    Stop(sim);
    EXPECT_TRUE(sim.WaitForOutput("(DMAIN)\tStopping softphone server...", kWait));
}

}  // namespace
