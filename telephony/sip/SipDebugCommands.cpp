/*
 * Implements the SIP dialer's operator commands against whichever ISipDebugTarget is registered,
 * and supplies the server-backed target. Read-only commands query the target and reply at once.
 * The two update commands post the change to the dispatch thread with a self-deleting ReplyProxy,
 * then wait a bounded time for its answer. Each command checks for a target first. Waiting
 * commands are serialized by the dialer core's debug-command lock when one is set, else by a
 * private one.
 */
#include "telephony/sip/SipDebugCommands.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "logging/OVL.h"
#include "runtime/Reader.h"
#include "telephony/sip/CPacketCapture.h"
#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipUATelephonyServer.h"

namespace {

// These are written by the server's owner and read on command threads, hence atomic. 5000 ms is
// also the value restored for a non-positive timeout.
std::atomic<ISipDebugTarget*> g_target{nullptr};
std::atomic<std::recursive_mutex*> g_commandLock{nullptr};
std::atomic<int32_t> g_replyTimeoutMs{5000};

// Falls back to a function-local mutex, so commands are serialized even before
// SetSipDebugCommandLock runs. Being recursive, it can be taken again by a thread that already
// holds it.
std::recursive_mutex& CommandLock() {
    static std::recursive_mutex own;
    std::recursive_mutex* l = g_commandLock.load();
    return l ? *l : own;
}

// The session's output when the command came through one, else the trace.
void Reply(Command& command, const std::string& text) {
    Reader* reader = command.GetReader();
    if (std::string* out = reader ? reader->Output() : nullptr)
        *out += text;
    else
        OVLTraceMessage("%s", text.c_str());
}

// Replies and returns true when no target is registered, so each Execute can bail out on its first
// line.
bool NotRunning(Command& command) {
    if (GetSipDebugTarget()) return false;
    Reply(command, "The SIP dialer is not running.\n</end>\n");
    return true;
}

// The dispatch thread's answer. The proxy it writes to owns a share of the
// state, so an answer that comes after the command gave up harms nothing.
struct ReplyState {
    std::mutex lock;
    std::condition_variable done;
    std::string text;
    bool completed = false;
};

class ReplyProxy : public ISipMonitorSession {
public:
    explicit ReplyProxy(std::shared_ptr<ReplyState> state) : m_state(std::move(state)) {}
    // Runs on the dispatch thread and appends under the state lock, because the waiting command
    // may read the text at the same time. A null text adds nothing.
    void Write(const char* text) override {
        std::lock_guard<std::mutex> l(m_state->lock);
        m_state->text += text ? text : "";
    }
    // The flag is set under the lock before notify_all, so a woken waiter sees completed. delete
    // this drops the proxy's share, after which the state lives only as long as the waiting
    // command holds it.
    void SetCompleted() override {
        {
            std::lock_guard<std::mutex> l(m_state->lock);
            m_state->completed = true;
        }
        m_state->done.notify_all();
        delete this;  // the dispatch thread completes a session once
    }

private:
    std::shared_ptr<ReplyState> m_state;
};

// Posts through `post` and waits, bounded, for the answer. The local
// console waits too: its value gets the same range check, and the answer
// goes to the trace.
template <class Post>
void PostAndWait(Command& command, Post post) {
    // The command lock is held for the whole wait, so only one update is in flight and replies
    // cannot interleave.
    std::lock_guard<std::recursive_mutex> serial(CommandLock());
    auto state = std::make_shared<ReplyState>();
    // The proxy is handed over with no owner on this side; the dispatch thread's SetCompleted
    // deletes it.
    post(new ReplyProxy(state));
    std::unique_lock<std::mutex> l(state->lock);
    // The predicate covers spurious wake-ups and a completion that came before the wait began.
    // With the default 5000 ms, a dispatch thread busy for 6 seconds gets the timeout reply, and
    // its later answer lands in state that only the proxy still holds.
    if (state->done.wait_for(l, std::chrono::milliseconds(g_replyTimeoutMs.load()),
                             [&] { return state->completed; })) {
        std::string text = state->text;
        l.unlock();
        Reply(command, text);
        return;
    }
    l.unlock();
    Reply(command, "No answer from the SIP dispatch thread in time.\n</end>\n");
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1024-byte buffer. vsnprintf truncates longer output and terminates it, so the
// result is at most 1023 characters.
std::string Format(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace

void SetSipDebugTarget(ISipDebugTarget* target) {
    g_target.store(target);
}

ISipDebugTarget* GetSipDebugTarget() {
    return g_target.load();
}

void SetSipDebugCommandLock(std::recursive_mutex* lock) {
    g_commandLock.store(lock);
}

void SetSipDebugReplyTimeoutMs(int32_t ms) {
    // A zero or negative timeout restores the 5000 ms default instead of making every wait end at
    // once.
    g_replyTimeoutMs.store(ms > 0 ? ms : 5000);
}

// ---- the server as the commands see it ----

CSipServerDebugTarget::CSipServerDebugTarget(CSipUATelephonyServer* server, CSipDispatch* dispatch)
    : m_pServer(server), m_pDispatch(dispatch) {}

// Returns the address of the server's own capture object, not a copy.
CPacketCapture* CSipServerDebugTarget::GetCapture() {
    return &m_pServer->GetCapture();
}

std::string CSipServerDebugTarget::DumpStaticRoutes() {
    // Stays empty until SetRouteDump supplies a dump function.
    return m_routeDump ? m_routeDump() : std::string();
}

double CSipServerDebugTarget::GetConfiguredPortThrottle() {
    // Without a configured-throttle getter, this reports the server's current throttle, so both
    // throttle lines of qm_dump_portthrottle show the same value.
    return m_configured ? m_configured() : m_pServer->GetPortThrottle();
}

double CSipServerDebugTarget::GetCurrentPortThrottle() {
    return m_pServer->GetPortThrottle();
}

int32_t CSipServerDebugTarget::GetCapacityAlertThreshold() {
    return m_pDispatch->GetCapacityAlertThreshold();
}

int32_t CSipServerDebugTarget::GetThrottleDownThreshold() {
    return m_pDispatch->GetThrottleDownThreshold();
}

int32_t CSipServerDebugTarget::GetCapacityCheckInterval() {
    return m_pServer->GetCapacityCheckInterval();
}

void CSipServerDebugTarget::PostPortThrottle(double value, ISipMonitorSession* session) {
    m_pDispatch->PostPortThrottle(value, session);
}

void CSipServerDebugTarget::PostCapacityThreshold(int32_t value, ISipMonitorSession* session) {
    m_pDispatch->PostCapacityThreshold(value, session);
}

// ---- qm_capture ----

PYX_IMPLEMENT_COMMAND(QMDlr_Capture, "qm_capture", "capture",
                      "Enable/disable capturing the network or SIP packets");

void QMDlr_Capture::DeclareArguments() {
    AddSwitch(nullptr, "on", m_on);
    AddSwitch(nullptr, "off", m_off);
    AddSwitch("m_type", "type", m_type);
    AddSwitch("m_options", "options", m_options);
    Command::DeclareArguments();
}

bool QMDlr_Capture::ValidateArguments(std::string& error) {
    // At least one of /on and /off is required; both together also pass.
    if (m_on.Value() || m_off.Value()) return true;
    error = "Have to select /on or /off.";
    return false;
}

void QMDlr_Capture::Execute() {
    if (NotRunning(*this)) return;
    CPacketCapture* capture = GetSipDebugTarget()->GetCapture();
    std::string reply = "Done";
    if (m_on.Value()) {
        // Unset /options and /type fall back to the capture object's current values.
        const std::string options = m_options.IsSet() ? m_options.Value() : capture->GetOptions();
        const int32_t type = m_type.IsSet() ? m_type.Value() : capture->GetType();
        std::string line, error;
        if (capture->StartTool(options, type, line, error))
            reply =
                "QMDlr_Capture::Execute - sniffing tool: CreateProcess succeeded with "
                "szCmdline = " +
                line;
        else
            reply =
                "QMDlr_Capture::Execute - sniffing tool: CreateProcess failed with szCmdline "
                "= " +
                line + ", error = " + error + "\n";
    }
    // Checked after /on, so with both switches the tool is started and then closed, and the reply
    // reports only the close.
    if (m_off.Value()) {
        if (capture->Close())
            reply = "(QMDlr_Capture::Execute) sniffing tool process is closed! ****************";
        else
            reply =
                "(QMDlr_Capture::Execute) sniffing tool process is already closed! "
                "****************";
    }
    Reply(*this, reply + "\n</end>");
}

// ---- qm_dump_route ----

PYX_IMPLEMENT_COMMAND(QMDlr_DumpRoute, "qm_dump_route", "dumproute",
                      "Dump current dialer static route config");

void QMDlr_DumpRoute::Execute() {
    if (NotRunning(*this)) return;
    Reply(*this, GetSipDebugTarget()->DumpStaticRoutes() + "\n</end>\n");
}

// ---- qm_update_port_throttle ----

PYX_IMPLEMENT_COMMAND(QMDlr_UpdatePortThrottle, "qm_update_port_throttle", "updateportthrottle",
                      "Update port throttle -- /portthrottle <portthrottle> in the sip dialer.");

void QMDlr_UpdatePortThrottle::DeclareArguments() {
    AddSwitch("m_PortThrottle", "portthrottle", m_PortThrottle);
    Command::DeclareArguments();
}

bool QMDlr_UpdatePortThrottle::ValidateArguments(std::string& error) {
    if (m_PortThrottle.IsSet()) return true;
    error = " Must provide the value of Port Throttle using /portthrottle <portthrottle>.";
    return false;
}

void QMDlr_UpdatePortThrottle::Execute() {
    if (NotRunning(*this)) return;
    // The value is copied into the lambda, and PostAndWait calls it once with the proxy it
    // creates.
    const double value = m_PortThrottle.Value();
    PostAndWait(*this, [value](ISipMonitorSession* session) {
        GetSipDebugTarget()->PostPortThrottle(value, session);
    });
}

// ---- qm_update_capacity_alert_threshold ----

PYX_IMPLEMENT_COMMAND(QMDlr_UpdateCapacityAlertThreshold, "qm_update_capacity_alert_threshold",
                      "updatecapacityalertthreshold",
                      "Update GW capacity alert threshold -- /capacityalertthreshhold "
                      "<capacityalertthreshhold> in the sip dialer.");

void QMDlr_UpdateCapacityAlertThreshold::DeclareArguments() {
    AddSwitch("m_CapacityAlertThreshold", "capacityalertthreshold", m_CapacityAlertThreshold);
    Command::DeclareArguments();
}

bool QMDlr_UpdateCapacityAlertThreshold::ValidateArguments(std::string& error) {
    if (m_CapacityAlertThreshold.IsSet()) return true;
    error =
        " Must provide the value of GW Capacity Alert Threshhold using /capacityalertthreshold "
        "<capacityalertthreshold>.";
    return false;
}

void QMDlr_UpdateCapacityAlertThreshold::Execute() {
    if (NotRunning(*this)) return;
    const int32_t value = m_CapacityAlertThreshold.Value();
    PostAndWait(*this, [value](ISipMonitorSession* session) {
        GetSipDebugTarget()->PostCapacityThreshold(value, session);
    });
}

// ---- qm_dump_portthrottle ----

PYX_IMPLEMENT_COMMAND(QMDlr_DumpPortThrottle, "qm_dump_portthrottle", "dumpportthrottle",
                      "Dump configured and current port throttle");

void QMDlr_DumpPortThrottle::Execute() {
    if (NotRunning(*this)) return;
    ISipDebugTarget* t = GetSipDebugTarget();
    // The two thresholds print as percentages through "%d%%"; the capacity check interval prints
    // as a bare number.
    Reply(*this, Format(" Configured value: %f\n Current value: %f\n CapacityAlertThreshold: "
                        "%d%%\n ThrottleDownThreshold: %d%%\n  CapacityCheckInterval: %d\n",
                        t->GetConfiguredPortThrottle(), t->GetCurrentPortThrottle(),
                        t->GetCapacityAlertThreshold(), t->GetThrottleDownThreshold(),
                        t->GetCapacityCheckInterval()) +
                     "\n</end>\n");
}
