// The command client run as a child process against a command pipe that
// this test serves: the line as the server reads it, a reply in pieces, a
// server that never answers, and the usage and connection errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "hux/NamedPipeServer.h"

namespace {

int RunOvlcmd(const std::string& args, std::string* out) {
    std::string cmd = std::string(PYX_TOOL_OVLCMD) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    out->clear();
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class OvlcmdTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pyxcmdXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("PYX_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_server.joinable()) m_server.join();
        std::filesystem::remove_all(m_dir);
        unsetenv("PYX_RUNTIME_DIR");
    }
    // Serves one client: the prompt, then the request; answers with the
    // pieces unless `silent`.
    void Serve(const std::string& pipe, std::vector<std::string> pieces, bool silent) {
        auto server = std::make_unique<NamedPipeServer>(pipe.c_str(), 4096, 4096, 0, 0, 1);
        m_server = std::thread([this, s = std::move(server), pieces, silent]() mutable {
            if (s->Open() != 0) return;
            auto send = [&](const std::string& text) {
                std::string m = text + '\0';
                s->Write(m.data(), static_cast<uint32_t>(m.size()));
            };
            send(">>>>");
            char buf[4097];
            uint32_t n = 0;
            if (!s->Read(buf, sizeof buf, &n) || n < 3) return;
            m_line.assign(buf + 2, n - 3);
            if (silent) {
                // Holds the connection until the client gives up.
                s->Read(buf, sizeof buf, &n);
                return;
            }
            for (const std::string& p : pieces) send(p);
            send("");
            send(">>>>");
            s->Read(buf, sizeof buf, &n);  // the client's close
        });
    }

    std::string m_dir;
    std::thread m_server;
    std::string m_line;
};

TEST_F(OvlcmdTest, SendsTheLineAndPrintsTheReplyPieces) {
    Serve("node7\\DialerCmdPipe", {"Port Time Owner\n", "000 ...</end>"}, false);
    std::string out;
    EXPECT_EQ(RunOvlcmd("'PYX\\node7' Dialer qm_dump_port_map /all", &out), 0) << out;
    m_server.join();
    EXPECT_EQ(m_line, "qm_dump_port_map /all");
    EXPECT_EQ(out, "Port Time Owner\n000 ...</end>\n");
}

TEST_F(OvlcmdTest, AServerThatNeverAnswersEndsInFailureAfterTheBound) {
    Serve("quiet\\CmdPipe", {}, true);
    std::string out;
    EXPECT_EQ(RunOvlcmd("-t 1 -p 'quiet\\CmdPipe' qm_dump_config", &out), 1);
    EXPECT_NE(out.find("no complete reply to \"qm_dump_config\""), std::string::npos) << out;
}

TEST_F(OvlcmdTest, UsageAndConnectionErrors) {
    std::string out;
    EXPECT_EQ(RunOvlcmd("", &out), 2);
    EXPECT_EQ(RunOvlcmd("'PYX\\x' Dialer", &out), 2) << "no command";
    EXPECT_EQ(RunOvlcmd("-t 0 -p p help", &out), 2);
    EXPECT_EQ(RunOvlcmd("-p 'nobody\\CmdPipe' help", &out), 1);
    EXPECT_NE(out.find("cannot reach pipe nobody\\CmdPipe"), std::string::npos) << out;
}

}  // namespace
