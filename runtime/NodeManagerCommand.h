// The node framework: every process the node manager starts holds exactly
// one object derived from NodeManagerCommand (a static object of its
// program). Its arguments are the process command line; Run is the main
// flow: parse, start the node-manager responder, check the registry base,
// start logging, then Execute. The responder thread answers the node
// manager's 4-byte requests over the pipe "NMPipeName<pid>".
//
// A node program's main is one line:
//   int main(int argc, char** argv) { return NodeManagerMain(argc, argv); }
#pragma once

#include <cstdint>
#include <string>

#include "runtime/Command.h"
#include "runtime/Reader.h"

// Pipe codes: requests from the node manager and replies of the node, 4
// bytes little-endian.
enum : uint32_t {
    NM_MSG_PING = 1,
    NM_MSG_PING_REPLY_OK = 2,
    NM_MSG_PING_REPLY_NOT_OK = 3,
    NM_MSG_SHUTDOWN = 4,
    NM_MSG_SHUTDOWN_REPLY_OK = 5,
    NM_MSG_SHUTDOWN_REPLY_NOT_OK = 6,
    NM_MSG_MAINTENANCE_MODE = 9,
    NM_MSG_MAINTENANCE_STATUS = 10,
    NM_MAINTENANCE_IN_PROGRESS = 11,
    NM_MAINTENANCE_NONE = 12,
    NM_MAINTENANCE_GRANTED = 13,
    NM_MAINTENANCE_COMPLETE = 14,
    NM_MSG_UNKNOWN_REPLY = 0xFFFFFFFFu,
};

// Logging's crash callback type, handed to its initialisation.
using NMInitializeCallback = void (*)();

class NodeManagerCommand : public Command {
public:
    // Registers the object as the node object; a second one is fatal.
    NodeManagerCommand();
    ~NodeManagerCommand() override;

    // Checks LastShutdownType, DuplexConfig and Side.
    bool ValidateArguments(std::string& error) override;
    // The seven positional parameters and "/debug", then "/help" and "/?".
    void DeclareArguments() override;

    virtual bool PreInitialize() { return true; }
    virtual bool PostInitialize() { return true; }
    virtual NMInitializeCallback GetInitializeCallback() { return nullptr; }
    // Called on the responder thread; must be safe against the node's threads.
    virtual bool OnNodeManagerPing() { return true; }
    virtual bool OnNodeManagerShutdown() { return true; }
    virtual bool OnNodeManagerMaintenanceMode() { return true; }
    // 0 once Execute returned; 1 when a step before it failed.
    virtual int Run(int argc, char** argv);

    bool Initialize();

    const std::string& ProcessName() const { return m_ProcessName.Value(); }
    const std::string& LastShutdownType() const { return m_LastShutdownType.Value(); }
    const std::string& DuplexConfig() const { return m_DuplexConfig.Value(); }
    const std::string& Side() const { return m_Side.Value(); }
    const std::string& ZULRoot() const { return m_ZULRoot.Value(); }
    int32_t WQTSystemID() const { return m_WQTSystemID.Value(); }
    const std::string& RegistryBase() const { return m_RegistryBase.Value(); }
    bool DebugSwitch() const { return m_debug.Value(); }
    Reader& GetCommandLineReader() { return m_reader; }

protected:
    Reader m_reader;
    ArgString m_ProcessName;
    ArgString m_LastShutdownType;
    ArgString m_DuplexConfig;
    ArgString m_Side;
    ArgString m_ZULRoot;
    ArgNumber m_WQTSystemID;
    ArgString m_RegistryBase;
    ArgBOOL m_debug;
};

// The process entry: runs the node object with the command line and ends
// the process through the exit path with Run's result (non-zero when the
// node did not start). Fatal when the program has no node object.
int NodeManagerMain(int argc, char** argv);
NodeManagerCommand* GetNodeObject();

// ---- Node-manager responder ---------------------------------------------------

using NMRequestCallback = uint32_t (*)(uint32_t request);

struct NMDebugSettings {
    uint32_t DbgStartupDelay = 0;   // ms
    uint32_t DbgPingDelay = 0;      // ms
    uint32_t DbgShutdownDelay = 0;  // ms
    uint32_t DbgNackShutdown = 0;
    uint32_t DbgNackPing = 0;
    uint32_t DbgDieOnPing = 0;
    uint32_t DbgDieOnShutdown = 0;
    uint32_t DbgExitDelay = 0;  // ms
    uint32_t DbgExitCode = 0;   // exit code of the two die flags
};

// Installs the message-box redirect, reads the debug settings and starts
// the responder thread. Failures are logged; the process goes on.
void NMStartResponder(NMRequestCallback callback, const char* registryBase, const char* processName,
                      const char* lastShutdownType);
// The node object's answer to one request (-1 for unknown codes).
uint32_t NMHandleRequest(uint32_t request);
// Stores 11 to 14 and returns true; other values are ignored (false).
bool NMSetMaintenanceState(uint32_t state);
uint32_t NMGetMaintenanceState();
// Stores the answer to a maintenance request without undoing progress:
// 13 only over 12; a rejection (12) never replaces another state.
void NMStoreMaintenanceReply(uint32_t reply);
void NMLibStub(int value);

// Reads the debug values of the process from the store (zeros when the key
// is missing, or when the start is DIRTY and DbgIgnoreDbgIfDirty is set).
void NMReadDebugSettings(const char* registryBase, const char* processName,
                         const char* lastShutdownType);
const NMDebugSettings& NMGetDebugSettings();

// Routes every MessageBox of the process to NMMessageBoxRedirect (once).
void NMHookMessageBox();
// Logs the box's parameters and makes a fatal report.
int NMMessageBoxRedirect(void* hWnd, const char* text, const char* caption, unsigned type);

// Logs and ends the process with -1.
[[noreturn]] void NMLostNodeManager();

// The node component of a registry base family\instance\node: the text
// behind the second backslash. False when a backslash is missing or leads.
bool NMRegistryBaseNode(const char* registryBase, std::string* node);

// Names the responder uses for a process id.
std::string NMPipeName(int pid);        // "NMPipeName<pid>"
std::string NMReadyEventName(int pid);  // "Global\NMReadyToConnectEvent<pid>"
