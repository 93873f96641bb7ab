// The analysis manager end to end on loopback: RTP sent to the port it
// answers reaches the detector through the jitter buffer's play-out thread,
// and the detector's verdict reaches the owner once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "telephony/cpa/CCPAManager.h"
#include "telephony/cpa/CRTPPortAllocator.h"
#include "telephony/cpa/SipCPAFactory.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/tests/CPAFakes.h"
#include "telephony/tests/RTPTestSupport.h"

using namespace cpatest;

namespace {

// Sends one datagram to the given port on loopback; the send result is not checked.
void SendTo(const CUdpSocket& s, int32_t port, const std::vector<uint8_t>& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(s.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Polls every 5 ms and returns true as soon as done holds, or false once the deadline (3 s by
// default) has passed.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Port number 3 shows up as "Port003" in the recorded file's name, and the jitter buffer depth is
// 100.
CPAConfig Config() {
    CPAConfig c;
    c.portNumber = 3;
    c.answeringMachineDetection = true;
    c.jitterBufferDepth = 100;
    c.maxAnalysisTime = 3000;
    return c;
}

TEST(CCPAManagerCall, AudioSentToTheAnsweredPortReachesTheDetectorInOrder) {
    FakeOwner owner;
    DetectorLog log;
    // The detector calls it voice once it has heard 100 ms.
    log.onFeed = [](CCPAListener* l, size_t total) {
        // 800 samples at 8000 a second is 100 ms, and 800 / 64 = 12, which gives the expected
        // "2@12".
        if (total >= 800) l->HandleCPAMessage({CPA_VOICE, static_cast<int32_t>(total / 64)});
    };
    CPAAnalysisParts parts;
    parts.answerDetector = std::make_unique<FakeAnswerDetector>(&log);
    // Each test's allocator starts at its own base (43000, 43100), so their RTP ports stay apart.
    CRTPPortAllocator alloc(43000);
    CCPAManager manager(&owner, std::move(parts), &alloc);
    manager.SetLocalAddress("127.0.0.1");
    ASSERT_TRUE(manager.Initialize(Config()));
    const int32_t port = manager.GetRTPPort();
    ASSERT_NE(port, 0);

    CUdpSocket gateway(::socket(AF_INET, SOCK_DGRAM, 0));
    // Before the answer the audio is dropped.
    SendTo(gateway, port, rtptest::Datagram(1, 0, 160, 0, 0x00));
    // The one packet sent before EnableProcessing must be counted as discarded.
    ASSERT_TRUE(WaitUntil([&] { return manager.GetSource().GetDiscarded() == 1; }));
    manager.EnableProcessing();
    // Ten 20 ms packets, the first five out of order (play-out starts on the
    // fifth); the first half is μ-law 0x80 (32124), the second A-law 0x80 (5504).
    for (uint16_t s : {3, 1, 5, 2, 4, 6, 7, 8, 9, 10}) {
        const bool first = s <= 5;
        SendTo(gateway, port, rtptest::Datagram(s, s * 160u, 160, first ? 0 : 8, 0x80));
    }
    ASSERT_TRUE(owner.WaitForCount(1)) << "no verdict; fed " << log.amdSamples.size();
    EXPECT_EQ(owner.Results(), "2@12");
    // After its verdict the manager has turned processing off by itself.
    EXPECT_FALSE(manager.IsProcessingEnabled());
    {
        std::lock_guard<std::mutex> l(log.lock);
        ASSERT_GE(log.amdSamples.size(), 800u);
        EXPECT_EQ(log.amdSamples.front(), 32124);
        for (size_t i = 0; i < 800; ++i) ASSERT_EQ(log.amdSamples[i], 32124) << "sample " << i;
    }
    manager.Shutdown();
    // Shutting down after the verdict must not post a second result.
    EXPECT_EQ(owner.Results(), "2@12") << "reported once";
}

TEST(CCPAManagerCall, MediaTerminationReceivesAndDiscards) {
    FakeOwner owner;
    DetectorLog log;
    CPAAnalysisParts parts;
    parts.answerDetector = std::make_unique<FakeAnswerDetector>(&log);
    CRTPPortAllocator alloc(43100);
    CCPAManager manager(&owner, std::move(parts), &alloc);
    // In mode 2 the test expects every packet to be discarded, nothing to reach the detector, and
    // the jitter buffer never to start.
    manager.SetMode(2);
    manager.SetLocalAddress("127.0.0.1");
    ASSERT_TRUE(manager.Initialize(Config()));
    manager.EnableProcessing();
    CUdpSocket gateway(::socket(AF_INET, SOCK_DGRAM, 0));
    for (uint16_t s = 1; s <= 10; ++s)
        SendTo(gateway, manager.GetRTPPort(), rtptest::Datagram(s, s * 160u, 160));
    ASSERT_TRUE(WaitUntil([&] { return manager.GetSource().GetDiscarded() == 10; }));
    EXPECT_TRUE(log.amdSamples.empty());
    EXPECT_FALSE(manager.GetJitterBuffer().IsStarted());
    manager.Shutdown();
}

TEST(CCPAManagerCall, ARecordedCallIsWrittenToTheServersFolderThroughTheFactory) {
    char tmpl[] = "/tmp/pyxcparecXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    {
        CSipUATelephonyServer server;
        server.SetWorkingFolder(folder);
        // The factory is called with a null port, and the manager it returns writes into the
        // server's working folder.
        std::unique_ptr<ISipCPAManager> manager = MakeSipCPAManagerFactory(&server)(nullptr);
        manager->SetMode(SIP_CPA_MODE_RECORD);
        manager->SetLocalAddress("127.0.0.1");
        CPAConfig c = Config();
        c.answeringMachineDetection = false;
        c.recordWaveFile = true;
        c.name = "555";
        ASSERT_TRUE(manager->Initialize(c));
        manager->EnableProcessing();
        CUdpSocket gateway(::socket(AF_INET, SOCK_DGRAM, 0));
        // Ten 20 ms μ-law packets of 0x80, each sample 32124 (0x7D7C).
        for (uint16_t s = 1; s <= 10; ++s)
            SendTo(gateway, manager->GetRTPPort(), rtptest::Datagram(s, s * 160u, 160, 0, 0x80));
        // Ten packets of 160 samples at 2 bytes each give 3200 wave data bytes.
        ASSERT_TRUE(WaitUntil([&] { return manager->GetWaveBytesWritten() == 3200; }))
            << "recorded " << manager->GetWaveBytesWritten();
        manager->Shutdown();
    }
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename();
    EXPECT_EQ(name.rfind("Port003_555_", 0), 0u) << name;
    std::ifstream in(files[0], std::ios::binary);
    const std::vector<uint8_t> b{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
    // The folder is removed before the byte checks, so a failing assertion leaves nothing behind.
    std::filesystem::remove_all(folder);
    // The 44-byte RIFF header comes before the data; its size field is 3200 + 36 = 3236 (0x0CA4,
    // little-endian) and the data size is 3200 (0x0C80).
    ASSERT_EQ(b.size(), 44u + 3200u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 8),
              (std::vector<uint8_t>{0xA4, 0x0C, 0x00, 0x00}));  // 3236
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.begin() + 44),
              (std::vector<uint8_t>{0x80, 0x0C, 0x00, 0x00}));  // 3200
    // Each decoded sample 32124 is written little-endian as 0x7C then 0x7D.
    for (size_t i = 44; i < b.size(); i += 2) {
        ASSERT_EQ(b[i], 0x7C) << i;
        ASSERT_EQ(b[i + 1], 0x7D) << i;
    }
}

}  // namespace
