/*
 * Runs the dialer for the life of the process on the main thread, while the node manager's
 * requests arrive on the responder thread. Execute creates the CDialer and publishes it under
 * m_dialerLock, then starts the timer and monitor services and blocks in Run. Afterwards it
 * unpublishes and deletes the dialer. The responder handlers reach the dialer only under that same
 * lock, and m_bRunning and m_bMaintenanceAccepted carry the outcome between the two threads.
 */
#include "dialer/node/CDialerNode.h"

#include <chrono>
#include <new>
#include <thread>

#include "dialer/base/DialerGlobals.h"
#include "dialer/cmlink/CCampaignEventReporter.h"
#include "dialer/node/CDialer.h"
#include "logging/OVL.h"
#include "logging/OVLLogFile.h"
#include "monitor/MonitorRegistryShell.h"
#include "monitor/MonitorServer.h"
#include "monitor/TraceMeters.h"
#include "platform/ExitCodes.h"
#include "runtime/qrttimer/TimerServiceThread.h"

namespace {

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Drives the bucketed timer service (the monitor server's scheduled
// commands) for the rest of the process; never torn down.
void StartTimerService() {
    // Only the first call creates and starts the driver; any later call finds it and returns.
    static TimerServiceThread* driver = nullptr;
    if (driver != nullptr) return;
    driver = new TimerServiceThread;
    driver->Start(500);
}

}  // namespace

CDialerNode::CDialerNode() {
    DialerConsoleCommandLock();  // exists before any console command runs
}

void CDialerNode::Execute() {
    OVLTraceMessage("(DLRNODE)\tExecute(): Received dialer startup request.");
    // Must come first, since the dialer's constructor argument below is read back through
    // DialerRegistryBase.
    DialerSetRegistryBase(RegistryBase().c_str());

    CDialer* dialer = nullptr;
    {
        std::lock_guard<std::mutex> g(m_dialerLock);
        // With nothrow, a failed allocation gives null instead of throwing. Both pointers are
        // stored under the lock, so a responder handler sees the dialer only once both are set.
        dialer = new (std::nothrow) CDialer(DialerRegistryBase().c_str(), Side().c_str());
        DialerPointer().store(dialer);
        GetDialerComponents().dialer.store(dialer);
    }
    if (dialer == nullptr) {
        CCampaignEventReporter::Instance()->ReportEvent1(
            DIALER_EVENT_CREATE_FAILED, "Dialer", CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);
        OVLFailMessage("(DLRNODE)\tExecute(): Unable to allocate dialer object.");
    }

    StartTimerService();
    MonitorInstallRegistryShell();
    MonitorServer::Init(RegistryBase().c_str(), ProcessName().c_str());
    InitTraceMeters(true);

    // Set before Run, so a shutdown handler that signalled the dialer keeps waiting until the
    // dialer below has been deleted.
    m_bRunning.store(1);
    OVLTraceMessage("(DLRNODE)\tExecute(): Dialer starting. Registry base: [%s].",
                    DialerRegistryBase().c_str());
    dialer->Run();

    {
        // Console commands reach the dialer under the console command lock.
        std::lock_guard<std::recursive_mutex> console(DialerConsoleCommandLock());
        // Holding both locks keeps console commands and responder handlers away from the dialer
        // while it is unpublished and deleted. The pointers go null first, so no later lookup
        // finds the freed object.
        std::lock_guard<std::mutex> g(m_dialerLock);
        GetDialerComponents().dialer.store(nullptr);
        DialerPointer().store(nullptr);
        delete dialer;
    }
    m_bRunning.store(0);
    OVLTraceMessage("(DLRNODE)\tDialer exiting.");

    // After an accepted maintenance request, the process ends here with the maintenance exit code,
    // after a 2-second pause and closing the log; otherwise Execute returns normally.
    if (m_bMaintenanceAccepted.load() != 0) {
        OVLTraceMessage(
            "(DLRNODE)\tExecute(): Dialer exiting with code NM_EXIT_CODE_REQUEST_SHUTDOWN.");
        SleepMs(2000);
        OVLCloseLogFile();
        OVLExitProcess(static_cast<int32_t>(ExitCode::MaintenanceShutdown));
    }
    OVLCloseLogFile();
    SleepMs(20);
}

bool CDialerNode::OnNodeManagerShutdown() {
    OVLTraceMessage(
        "(DLRNODE)\tOnNodeManagerShutdown(): Received dialer shutdown request from Node Manager.");
    // With no dialer, the reply is TRUE without waiting. The wait below runs only when
    // SignalShutdown returned true, and it ends once Execute clears m_bRunning after the delete.
    bool result = true;
    bool signalled = false;
    {
        std::lock_guard<std::mutex> g(m_dialerLock);
        if (CDialer* dialer = DialerPointer().load()) {
            result = dialer->SignalShutdown();
            signalled = result;
        }
    }
    // The reply waits until the main thread has stopped the dialer.
    if (signalled)
        while (m_bRunning.load() != 0) SleepMs(10);
    OVLTraceMessage("(DLRNODE)\tOnNodeManagerShutdown(): Responding: [%s].",
                    result ? "TRUE" : "FALSE");
    SleepMs(10);
    OVLCloseLogFile();
    return result;
}

bool CDialerNode::OnNodeManagerMaintenanceMode() {
    OVLTraceMessage(
        "(DLRNODE)\tOnNodeManagerMaintenanceMode(): Received dialer maintenance mode shutdown "
        "request from Node Manager.");
    // Nothing in this file clears the flag, so once one request is accepted every later one is
    // refused.
    if (m_bMaintenanceAccepted.load() != 0) {
        OVLTraceMessage(
            "(DLRNODE)\tReceived maintenance mode request when one is already in progress, "
            "rejecting request.");
        return false;
    }
    std::lock_guard<std::mutex> g(m_dialerLock);
    CDialer* dialer = DialerPointer().load();
    if (dialer == nullptr) return false;
    // Set before the signal, so Execute finds it as soon as Run returns and takes the maintenance
    // exit; without a dialer the flag stays clear.
    m_bMaintenanceAccepted.store(1);
    dialer->SetState(13);
    dialer->SignalMaintenance();
    return true;
}
