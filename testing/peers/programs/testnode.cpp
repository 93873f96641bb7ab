// A minimal node for testing the node framework as a real process before
// the dialer exists. Its answers are scripted through the environment:
//   TESTNODE_PING      ok (default) | nack
//   TESTNODE_SHUTDOWN  ok (default) | fail
//   TESTNODE_MAINT     once (default: accept the first request only) |
//                      accept | reject
//   TESTNODE_EXECUTE   console (default) | until_shutdown: Execute returns
//                      as soon as the shut-down request arrives, racing the
//                      responder's own exit
// Execute reads console commands from standard input until quit or its end;
// besides the built-ins it knows maint_state N (report maintenance progress)
// and message_box TEXT (raise a message box).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/OVL.h"
#include "platform/Event.h"
#include "platform/MessageBox.h"
#include "runtime/NodeManagerCommand.h"

namespace {

const char* Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

class TestNode : public NodeManagerCommand {
public:
    const char* GetName() override { return "testnode"; }

    void Execute() override {
        OVLTraceMessage("testnode: executing as %s, registry base %s", ProcessName().c_str(),
                        RegistryBase().c_str());
        if (std::strcmp(Env("TESTNODE_EXECUTE", "console"), "until_shutdown") == 0) {
            m_shutdown.Wait();
            return;
        }
        Reader console;
        console.ReadStdin("", nullptr);
        OVLTraceMessage("testnode: console ended");
    }

    bool OnNodeManagerPing() override { return std::strcmp(Env("TESTNODE_PING", "ok"), "ok") == 0; }

    bool OnNodeManagerShutdown() override {
        OVLTraceMessage("testnode: shut-down requested");
        m_shutdown.Set();
        return std::strcmp(Env("TESTNODE_SHUTDOWN", "ok"), "ok") == 0;
    }

    bool OnNodeManagerMaintenanceMode() override {
        const char* mode = Env("TESTNODE_MAINT", "once");
        if (std::strcmp(mode, "accept") == 0) return true;
        if (std::strcmp(mode, "reject") == 0) return false;
        return !m_maintenanceAccepted.exchange(true);
    }

private:
    std::atomic<bool> m_maintenanceAccepted{false};
    Event m_shutdown{true, false};
};

TestNode g_node;

class MaintStateCommand : public Command {
    PYX_DECLARE_COMMAND(MaintStateCommand)
public:
    MaintStateCommand() { m_state.SetRequired(); }
    void DeclareArguments() override {
        AddParameter("State", m_state);
        Command::DeclareArguments();
    }
    void Execute() override {
        bool ok = NMSetMaintenanceState(static_cast<uint32_t>(m_state.Value()));
        std::printf("maint_state %d %s\n", m_state.Value(), ok ? "stored" : "ignored");
        std::fflush(stdout);
    }

private:
    ArgNumber m_state;
};
PYX_IMPLEMENT_COMMAND(MaintStateCommand, "maint_state", "ms", "Reports maintenance progress.");

class MessageBoxCommand : public Command {
    PYX_DECLARE_COMMAND(MessageBoxCommand)
public:
    MessageBoxCommand() { m_text.SetRequired(); }
    void DeclareArguments() override {
        AddParameter("Text", m_text);
        Command::DeclareArguments();
    }
    void Execute() override { MessageBox(nullptr, m_text.c_str(), "testnode", 0); }

private:
    ArgString m_text;
};
PYX_IMPLEMENT_COMMAND(MessageBoxCommand, "message_box", "mb", "Raises a message box.");

}  // namespace

int main(int argc, char** argv) {
    return NodeManagerMain(argc, argv);
}
