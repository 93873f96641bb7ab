// The dialer's node object: Execute is the dialer's life on the main
// thread; the node manager's shut-down and maintenance requests arrive on
// the responder thread. The program holds one static instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/NodeManagerCommand.h"

class CDialerNode : public NodeManagerCommand {
public:
    CDialerNode();

    void Execute() override;
    const char* GetName() override { return "-CDialerNode"; }
    void DeclareArguments() override { NodeManagerCommand::DeclareArguments(); }
    bool OnNodeManagerPing() override { return true; }
    bool OnNodeManagerShutdown() override;
    bool OnNodeManagerMaintenanceMode() override;

private:
    std::atomic<int32_t> m_bMaintenanceAccepted{0};
    std::atomic<uint8_t> m_bRunning{0};
    // Keeps the responder's use of the dialer and its deletion apart.
    std::mutex m_dialerLock;
};
