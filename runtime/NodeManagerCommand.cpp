/*
 * Keeps one process-wide node object in an atomic pointer, which its constructor claims and its
 * destructor releases, and drives that object from the process command line to Execute.
 * NodeManagerMain fetches the registered object, runs it, and passes Run's result to the exit
 * path. Run parses the arguments, then runs PreInitialize, Initialize, PostInitialize and Execute
 * in that order. Initialize starts the responder and then starts logging in one of two ways,
 * chosen by the node component of the registry base. The responder's callback sends each request
 * to NMHandleRequest, which asks the registered object and turns its boolean answers into reply
 * codes.
 */
#include "runtime/NodeManagerCommand.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "logging/OVL.h"
#include "logging/OVLInit.h"
#include "runtime/BuildVersion.h"

namespace {

// Null until a NodeManagerCommand is constructed. It is read on the responder thread through
// GetNodeObject while the main thread owns the object, so it is atomic.
std::atomic<NodeManagerCommand*> g_nodeObject{nullptr};

// The distributor node's update-pipe object: the library takes it and does
// not call it.
class DistributorUpdatePipe : public OVLUpdateAWPipe {
public:
    // exchange returns the previous value, so only the first call on any thread returns true and
    // every later call returns false.
    bool IsFirstCall() override { return !m_called.exchange(true); }
    const char* GetText() override { return "."; }
    const char* GetInstanceName() override { return m_instance.c_str(); }
    // Takes the text between the first and second backslash, e.g. fam\inst\distributor gives
    // "inst" (first 3, second 8, substr(4, 4)). With no second backslash it takes everything after
    // the first one. A missing or leading first backslash leaves the name as it was.
    void SetFromRegistryBase(const std::string& base) {
        size_t first = base.find('\\');
        if (first == std::string::npos || first == 0) return;
        size_t second = base.find('\\', first + 1);
        m_instance = base.substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }

private:
    std::atomic<bool> m_called{false};
    std::string m_instance;
};

// Has static storage, so the pointer handed to OVLInitializeDistributor stays valid for the whole
// process.
DistributorUpdatePipe g_distributorPipe;

// Gives NMHandleRequest the NMRequestCallback shape that NMStartResponder takes.
uint32_t HandleRequestThroughNode(uint32_t request) {
    return NMHandleRequest(request);
}

bool Exactly(const std::string& value, const char* a, const char* b) {
    return value == a || value == b;
}

}  // namespace

// The compare-exchange succeeds only while no node object is registered, so constructing a second
// one reaches OVLFailMessage. All seven positional parameters are marked required, and ParseTokens
// enforces that once the tokens are consumed.
NodeManagerCommand::NodeManagerCommand() : m_WQTSystemID(0, 255) {
    NodeManagerCommand* expected = nullptr;
    if (!g_nodeObject.compare_exchange_strong(expected, this))
        OVLFailMessage("Only one global object derived from NodeManagerProcss is allowed.\n");
    m_ProcessName.SetRequired();
    m_LastShutdownType.SetRequired();
    m_DuplexConfig.SetRequired();
    m_Side.SetRequired();
    m_ZULRoot.SetRequired();
    m_WQTSystemID.SetRequired();
    m_RegistryBase.SetRequired();
}

// Clears the registration only if it still points at this object, so destroying a rejected second
// object leaves the first one registered.
NodeManagerCommand::~NodeManagerCommand() {
    NodeManagerCommand* self = this;
    g_nodeObject.compare_exchange_strong(self, nullptr);
}

NodeManagerCommand* GetNodeObject() {
    return g_nodeObject.load();
}

// The order of the AddParameter calls sets the positional order. ParseTokens starts at argv[1], so
// ProcessName is argv[1] and RegistryBase is argv[7].
void NodeManagerCommand::DeclareArguments() {
    AddParameter("ProcessName", m_ProcessName);
    AddParameter("LastShutdownType", m_LastShutdownType);
    AddParameter("DuplexConfig", m_DuplexConfig);
    AddParameter("Side", m_Side);
    AddParameter("ZULRoot", m_ZULRoot);
    AddParameter("WQTSystemID", m_WQTSystemID);
    AddParameter("RegistryBase", m_RegistryBase);
    AddSwitch(nullptr, "/debug", m_debug);
    Command::DeclareArguments();
}

// The base checks run first. Each value must then equal one of its two spellings exactly, with
// case counting: "clean" fails with "Error for LastShutdownType. Must be CLEAN or DIRTY." Only the
// first failing check is reported.
bool NodeManagerCommand::ValidateArguments(std::string& error) {
    if (!Command::ValidateArguments(error)) return false;
    struct Check {
        const char* name;
        const std::string& value;
        const char* first;
        const char* second;
    } checks[] = {
        {"LastShutdownType", m_LastShutdownType.Value(), "CLEAN", "DIRTY"},
        {"DuplexConfig", m_DuplexConfig.Value(), "SIMPLEX", "DUPLEX"},
        {"Side", m_Side.Value(), "A", "B"},
    };
    for (const Check& c : checks) {
        if (Exactly(c.value, c.first, c.second)) continue;
        error =
            std::string("Error for ") + c.name + ". Must be " + c.first + " or " + c.second + ".";
        return false;
    }
    return true;
}

// Strips two leading components, each of which must be non-empty and end in a backslash. "a\b\c"
// gives "c", and "a\b\" succeeds with an empty node. "a\b" fails on the second pass, and "\a\b"
// fails at once. A null registryBase is treated as empty and fails. A null node only tests the
// format.
bool NMRegistryBaseNode(const char* registryBase, std::string* node) {
    std::string rest = registryBase ? registryBase : "";
    for (int i = 0; i < 2; ++i) {
        size_t slash = rest.find('\\');
        if (slash == std::string::npos || slash == 0) return false;
        rest.erase(0, slash + 1);
    }
    if (node) *node = rest;
    return true;
}

bool NodeManagerCommand::Initialize() {
    // The responder starts before the registry base format is checked, so it is already running
    // even when Initialize then returns false.
    NMStartResponder(&HandleRequestThroughNode, RegistryBase().c_str(), ProcessName().c_str(),
                     LastShutdownType().c_str());

    std::string node;
    if (!NMRegistryBaseNode(RegistryBase().c_str(), &node)) {
        OVLTraceMessage("%s", "Format of registry base argument is incorrect");
        return false;
    }

    // The match ignores case. Only the distributor path checks the result of its logging start;
    // OVLInitialize's outcome is not looked at.
    if (strcasecmp(node.c_str(), "distributor") == 0) {
        g_distributorPipe.SetFromRegistryBase(RegistryBase());
        if (!OVLInitializeDistributor(RegistryBase().c_str(), ProcessName().c_str(),
                                      &g_distributorPipe, 0, nullptr)) {
            OVLTraceMessage("%s", "OVLInitialize failed");
            return false;
        }
    } else {
        // Only a Dialer node passes 1 for writeThread. Only CampaignManager and qmImport ask the
        // subclass for a crash callback, and any other process passes null.
        int writeThread = strcasecmp(node.c_str(), "Dialer") == 0 ? 1 : 0;
        NMInitializeCallback callback = nullptr;
        if (strcasecmp(ProcessName().c_str(), "CampaignManager") == 0 ||
            strcasecmp(ProcessName().c_str(), "qmImport") == 0)
            callback = GetInitializeCallback();
        // Only the first character of Side is passed, and an empty Side falls back to 'A'.
        char side = Side().empty() ? 'A' : Side()[0];
        OVLInitialize(RegistryBase().c_str(), ZULRoot().c_str(), ProcessName().c_str(),
                      static_cast<uint8_t>(WQTSystemID()), side, writeThread, callback);
    }

    OVLTraceMessage("%s", PyxBuildVersion());
    if (DebugSwitch()) OVLSetDebugBreak(1);
    return true;
}

// The first step that fails returns 1 and skips every later step. Execute's own outcome has no
// effect on the 0.
int NodeManagerCommand::Run(int argc, char** argv) {
    if (!m_reader.ParseArguments(this, argc, argv)) return 1;
    if (!PreInitialize()) return 1;
    if (!Initialize()) return 1;
    if (!PostInitialize()) return 1;
    Execute();
    return 0;
}

int NodeManagerMain(int argc, char** argv) {
    // Non-null only when a static node object was constructed before main runs.
    NodeManagerCommand* node = GetNodeObject();
    if (node == nullptr)
        OVLFailMessage("There is no global object derived from NodeManageCommand.\n");
    // A node that did not start must not look like a clean exit to its
    // node manager: Run's 1 is the process's exit code.
    int result = node->Run(argc, argv);
    // The responder may be ending the process at this moment (a shut-down
    // dialog completing as Execute returns). Returning from main would run
    // the static destructors under its feet; the exit path lets only the
    // first of the two finish, with its own code.
    OVLExitProcess(result);
}

// With no node object, ping and shutdown are acknowledged as OK but maintenance is answered NONE.
// Any other code gives NM_MSG_UNKNOWN_REPLY (0xFFFFFFFF).
uint32_t NMHandleRequest(uint32_t request) {
    NodeManagerCommand* node = GetNodeObject();
    switch (request) {
        case NM_MSG_PING:
            return !node || node->OnNodeManagerPing() ? NM_MSG_PING_REPLY_OK
                                                      : NM_MSG_PING_REPLY_NOT_OK;
        case NM_MSG_SHUTDOWN:
            return !node || node->OnNodeManagerShutdown() ? NM_MSG_SHUTDOWN_REPLY_OK
                                                          : NM_MSG_SHUTDOWN_REPLY_NOT_OK;
        case NM_MSG_MAINTENANCE_MODE:
            return node && node->OnNodeManagerMaintenanceMode() ? NM_MAINTENANCE_GRANTED
                                                                : NM_MAINTENANCE_NONE;
        default:
            return NM_MSG_UNKNOWN_REPLY;
    }
}

void NMLibStub(int) {}
