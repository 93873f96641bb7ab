// The cmsim program as the demo runs it: a dialer's link in this process
// registers with it over the transport, takes its configuration, asks for
// records and returns a result, which the program reports at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialer/cmlink/CDialerHUXRecover.h"
#include "dialer/cmlink/CHUXClient.h"
#include "dialer/cmlink/CHUXSocket.h"
#include "dialer/cmlink/CMMessages.h"
#include "events/HuxEventRecord.h"
#include "hux/tests/HuxTestEnv.h"

// Declared here so posix_spawn can hand the child this process's environment unchanged.
extern char** environ;

namespace {

// Records the message type of each HUX event delivered through the distributor it is attached to.
// Events and the test's polling can run on different threads, so every access to m_types takes
// m_lock.
class Collect : public CHUXListener {
public:
    explicit Collect(CEventDistributor* s) : CHUXListener(s) {}
    void OnHUXEvent(HuxEventRecord* r) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_types.push_back(r->MessageType());
    }
    bool Has(int32_t type) {
        std::lock_guard<std::mutex> lock(m_lock);
        for (int32_t t : m_types)
            if (t == type) return true;
        return false;
    }
    // Polls Has every 20 ms until the deadline, then checks once more so an event that lands
    // during the last sleep still counts. With ms = 5000 that is about 250 polls.
    bool WaitFor(int32_t type, uint32_t ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (Has(type)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Has(type);
    }

private:
    std::mutex m_lock;
    std::vector<int32_t> m_types;
};

// Yields an empty string while the file does not exist yet; the polling loops below treat that as
// "not written yet".
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CampaignManagerSimProgram, ServesADialerAndReportsItsResults) {
    const std::string dir = hux::test::HuxTestDir();
    // Ranges over 500..599, so test runs with different pids mostly get different instance numbers
    // and with them different side-A ports through CMSideAPort.
    const int instance = 500 + getpid() % 100;
    const std::string out = dir + "/cmsim.out";
    std::string instanceText = std::to_string(instance);
    const char* argv[] = {PYX_PEER_CMSIM, "--instance", instanceText.c_str(), "--sides", "A",
                          "--records",    "4",          "--seconds",          "20",      nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output (descriptor 1) is opened on out and truncated, so every check on
    // the program's report reads that file.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, PYX_PEER_CMSIM, &fa, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    // Waits up to 5 s for the program to print "listening" so the dialer side never connects
    // before the port is bound.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ReadFile(out).find("listening") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(ReadFile(out).find("listening"), std::string::npos) << ReadFile(out);

    {
        // Socket, client, listener and recover live in this block so they are torn down before the
        // program is sent SIGTERM.
        auto socketA = std::make_shared<CHUXSocket>("127.0.0.1", CMSideAPort(instance));
        auto clientA = std::make_shared<CHUXClient>(socketA.get(), 500);
        Collect collect(socketA.get());
        CDialerHUXRecover recover(socketA, clientA, nullptr, nullptr, nullptr, 200);
        // Registration needs an open link, so the link-up event is awaited first.
        ASSERT_TRUE(collect.WaitFor(HUX_RECORD_LINK_UP, 5000));
        ASSERT_TRUE(recover.SendRegisterRequestMsg(CM_DIALER_TYPE_SIP, "dlr1", 0));
        // Activation is what the wait is on; config, skill groups and port map are only checked
        // with Has, so they must have arrived no later than activation.
        ASSERT_TRUE(collect.WaitFor(CM_MSG_ACTIVATION, 5000)) << ReadFile(out);
        EXPECT_TRUE(collect.Has(CM_MSG_DIALER_CONFIG));
        EXPECT_TRUE(collect.Has(CM_MSG_SKILL_GROUPS));
        EXPECT_TRUE(collect.Has(CM_MSG_PORT_MAP));

        // The record request skips recover and is written straight to the client's current
        // connection handle.
        HUXHANDLE conn = clientA->GetConnection();
        // The arguments 4 and 5000 line up with --records 4 and with the SkillGroupID sent back in
        // the result below.
        auto req = CMEncodeMessage(CMMakeRecordRequest(4, 5000));
        ASSERT_TRUE(socketA->SendMessage(conn, req.data(), static_cast<uint32_t>(req.size())));
        ASSERT_TRUE(collect.WaitFor(CM_MSG_CUSTOMER_RECORDS, 5000));
        CMCustomerResult result;
        result.MessageType = CM_MSG_CUSTOMER_RESULT;
        result.Count = 1;
        result.ClientType = CM_CLIENT_TYPE_DIALER;
        result.CallResult = 10;
        result.SkillGroupID = 5000;
        CMDialingListRecord rec;
        rec.DialingListId = 3;
        snprintf(rec.Phone, sizeof rec.Phone, "5551000003");
        // Packs the record into the result's byte field; the program decodes it back into the
        // "record 3 (5551000003)" line checked at the end.
        CMEncode(rec, result.Record);
        auto bytes = CMEncodeMessage(result);
        ASSERT_TRUE(socketA->SendMessage(conn, bytes.data(), static_cast<uint32_t>(bytes.size())));
        // No assert here: if the line never shows up, the report checks after the program exits
        // fail instead.
        end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ReadFile(out).find("170 CM_MSG_CUSTOMER_RESULT") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        socketA->Stop();
    }
    // SIGTERM ends the run; exit status 0 and the report lines below show the program shut down on
    // the signal and wrote its summary.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text = ReadFile(out);
    EXPECT_NE(text.find("side A: 180 CM_MSG_REGISTRATION, 288 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("1 customer results"), std::string::npos) << text;
    EXPECT_NE(text.find("record 3 (5551000003) in skill group 5000: result 10"), std::string::npos)
        << text;
}

}  // namespace
