// The media-routing session of the manager: open, variable registration,
// heartbeats, close and the idle supervision.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/OVL.h"
#include "mediarouting/CMRManager.h"
#include "mediarouting/MRTrace.h"
#include "mediarouting/MRValueTexts.h"
#include "runtime/TimeUtil.h"

namespace {

// Runs the manager's side of the media-routing session on the manager thread: it answers the VQR's
// open, heartbeat and close requests and registers the call variables once an open is accepted. An
// accepted open clears m_AwaitingOpen, which ends the open-wait supervision in CheckOpenWait, and
// sets m_IdleLimit, which CheckIdle compares its tick count with. When either check runs out, it
// closes the link and clears m_Connected, as IdleTimeout does. Every reply goes out through
// SendMsg.
struct Registration {
    const char* name;
    const char* value;
};

// Its seven entries must match the count RegisterVariables passes to SetNumberOfVariables.
constexpr Registration kRegisteredVariables[] = {
    {"QMCampaign", "ScalarQMCampaign"},   {"QMAccountNumber", "ScalarQMAccountNumber"},
    {"QMBuddyName", "ScalarQMBuddyName"}, {"QMResponse", "ScalarQMResponse"},
    {"QMStatus", "ScalarQMStatus"},       {"QMDialedListID", "ScalarQMDialedListID"},
    {"QMTimeZone", "ScalarQMTimeZone"},
};

// The full OPEN_REQ text is built and traced only when the trace mask has this bit set.
constexpr uint32_t kOpenReqTraceBit = 0x2;

}  // namespace

void CMRManager::RecvOpenReqMsg(const uint8_t* frame, uint32_t length) {
    Msg_OpenReq msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        // Taken from the message that failed to decode and cast to 16 bits, so a negative revision
        // reads as large: -1 becomes 65535, which is 5 or more and gets status 5. Below 5 the
        // parse error is answered with status 9.
        const uint16_t version = static_cast<uint16_t>(msg.GetMsgInterfaceRev());
        if (version < 5) {
            SendOpenConfMsg(msg.GetInvokeID(), 9);
            MRTraceMessage("(MRMgr)\tRecvOpenReqMsg(): Unable to parse message, error: %s.",
                           errors.c_str());
        } else {
            SendOpenConfMsg(msg.GetInvokeID(), 5);
            MRTraceMessage("(MRMgr)\tRecvOpenReqMsg(): Unsupported Interface Version: %d.",
                           msg.GetMsgInterfaceRev());
        }
        return;
    }
    if (OVLGetTraceMask() & kOpenReqTraceBit) {
        std::string text;
        msg.ToString(text);
        MRTraceMessage("(MRMgr)\tRecvOpenReqMsg(): ReceivedFromVQR: %s.", text.c_str());
    }
    // Three heartbeat intervals (ms) in 1-second ticks, at least one tick; in
    // 64 bits so that no interval overflows or turns the limit negative.
    const int64_t ticks = static_cast<int64_t>(msg.GetHeartbeatInterval()) * 3 / 1000;
    // Set before the version check, so a rejected open still changes the idle limit, the host name
    // and the version. For example, a 10000 ms heartbeat gives 30000 / 1000 = 30 ticks, while 200
    // ms gives 600 / 1000 = 0, which is raised to 1.
    m_IdleLimit = static_cast<uint64_t>(std::max<int64_t>(ticks, 1));
    m_InterfaceVersion = msg.GetMsgInterfaceRev();
    m_VqrHostName = msg.GetHostname();
    m_VqrVersion = msg.GetVersionNumber();
    // Only revision 1 is accepted. A rejected open leaves m_AwaitingOpen set, so CheckOpenWait
    // keeps counting and at its limit breaks the connection.
    if (m_InterfaceVersion == 1) {
        // The confirmation goes out before the registration request, and the idle count restarts
        // from zero for the new session.
        SendOpenConfMsg(msg.GetInvokeID(), 0);
        RegisterVariables();
        m_IdleTicks = 0;
        m_SessionOpen = true;
        m_AwaitingOpen = false;
    } else {
        SendOpenConfMsg(msg.GetInvokeID(), 5);
        MRTraceMessage("(MRMgr)\tRecvOpenReqMsg(): Rejecting incorrect version: [%d].",
                       m_InterfaceVersion);
    }
}

bool CMRManager::SendOpenConfMsg(int32_t invokeID, int32_t status) {
    Msg_OpenResp msg;
    msg.SetInvokeID(invokeID);
    msg.SetPriorFailure(0);
    msg.SetStatus(status);
    char host[32] = {};
    // Passing one byte less than the buffer, which starts zeroed, keeps the name terminated even
    // if gethostname fills it. On failure a fixed name is sent instead.
    if (gethostname(host, sizeof host - 1) != 0) {
        MRErrorMessageStatus(static_cast<uint32_t>(errno),
                             "(MRMgr)\tSendOpenConfMsg(): Unable to get local host name.");
        std::strcpy(host, "MR Manager HostName");
    }
    msg.SetHostname(host);
    msg.SetVersionNumber(m_VqrVersion.c_str());
    return SendMsg(msg);
}

bool CMRManager::RegisterVariables() {
    CCritSecLock g(m_Lock);
    Msg_RegisterVariablesReq msg;
    msg.SetInvokeID(CMRTask::NextInvokeID());
    // The request's result is only traced, and a failed send does not undo the opened session.
    msg.SetCallVariableMask(1023);
    msg.SetNumberOfVariables(7);
    msg.SetNumberOfArrayElements(0);
    MR_ECCList variables;
    for (const auto& v : kRegisteredVariables)
        variables.Append(new Element_ECCValue(v.name, v.value));
    msg.SetRegisterECCVariables(variables.Head());
    variables.Clear();
    const bool sent = SendMsg(msg);
    if (sent) {
        std::string text;
        msg.ToString(text);
        MRTraceMessage("%s", text.c_str());
    }
    return sent;
}

void CMRManager::RecvHeartbeatReqMsg(const uint8_t* frame, uint32_t length) {
    Msg_HeartbeatReq msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        MRTraceMessage("(MRMgr)\tRecvHeartbeatReqMsg: Unable to parse message, error: %s.",
                       errors.c_str());
        return;
    }
    SendHeartbeatConfMsg(msg.GetInvokeID());
}

bool CMRManager::SendHeartbeatConfMsg(int32_t invokeID) {
    Msg_HeartbeatResp msg;
    msg.SetInvokeID(invokeID);
    const uint64_t now = CurrentUtcFileTime();
    // The 64-bit file time is sent as its low and high 32-bit halves, with the time zone bias in
    // minutes cut to 16 bits.
    msg.SetTimeStamp(static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32),
                     static_cast<int16_t>(GetTimeZoneBiasInMinutes()));
    return SendMsg(msg);
}

void CMRManager::RecvCloseReqMsg(const uint8_t* frame, uint32_t length) {
    Msg_CloseReq msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        MRTraceMessage("(MRMgr)\tRecvCloseReqMsg(): Unable to parse message, error: %s.",
                       errors.c_str());
        return;
    }
    std::string text;
    msg.ToString(text);
    MRTraceMessage("(MRMgr)\tRecvCloseReqMsg(): ReceivedFromVQR: %s.", text.c_str());
    // Only the session flag is cleared; the link stays open.
    m_SessionOpen = false;
    const std::string status = MRStatusText(msg.GetStatus());
    MRTraceMessage("(MRMgr)\tRecvCloseReqMsg(): Received CloseReq from VQR, status: %s",
                   status.c_str());
    SendCloseConfMsg(msg.GetInvokeID());
}

bool CMRManager::SendCloseConfMsg(int32_t invokeID) {
    Msg_CloseResp msg;
    msg.SetInvokeID(invokeID);
    return SendMsg(msg);
}

void CMRManager::CheckIdle() {
    // The count before the increment is compared, so with a limit of 30 the 31st call times out.
    // The count restarts at zero even when IdleTimeout returns early because no session is open.
    const uint64_t before = m_IdleTicks.fetch_add(1);
    if (before >= m_IdleLimit.load()) {
        IdleTimeout();
        m_IdleTicks = 0;
    }
}

void CMRManager::IdleTimeout() {
    if (!m_SessionOpen) return;
    MRTraceMessage("(MRMgr)\tIdleTimeout(): Breaking connection.");
    // The SCI thread's read fails on the closed link and reports the
    // disconnection, once.
    m_Link.Close();
    m_Connected = false;
    m_SessionOpen = false;
}

void CMRManager::CheckOpenWait() {
    if (!m_AwaitingOpen || !m_Connected || m_SessionOpen) return;
    // With a limit of 30, the 30th counted tick breaks the connection. Ticks count only while a
    // connected VQR has not yet opened its session.
    if (++m_OpenWaitTicks < m_OpenWaitLimit) return;
    MRTraceMessage(
        "(MRMgr)\tOnTick(): No OPEN_REQ from the VQR within %u ticks; breaking connection.",
        m_OpenWaitLimit);
    m_AwaitingOpen = false;
    m_Link.Close();
    m_Connected = false;
}
