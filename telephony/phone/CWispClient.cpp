// The station client's set-up, connection, registration, keep-alives,
// failover and message routing. Call control is in CWispCallControl.cpp.
#include "telephony/phone/CWispClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "events/CTelephonyEvent.h"
#include "events/TraceIfEnabled.h"
#include "hux/PYX_QoS_Policies.h"
#include "logging/OVL.h"
#include "runtime/CThreadTimer.h"
#include "telephony/cpa/CCPAManager.h"
#include "telephony/phone/CSoftphoneChannel.h"
#include "telephony/phone/CSoftphoneServer.h"
#include "telephony/phone/CWispSocketReader.h"

// The station client traces under the telephony class.
#define WTRACE(level, port, ...) TraceIfEnabled(TRACE_CLASS_TELEPHONY, level, port, __VA_ARGS__)

namespace {

// Armed by Register while the station waits for its register ack; each later registration step
// (version, button template, line stat) arms kStepTimeoutMs instead, and the handler for that
// step's reply cancels it before arming the next one.
constexpr uint32_t kRegisterTimeoutMs = 15000;
constexpr uint32_t kStepTimeoutMs = 10000;
// HandleTimerTick runs HandleFailoverSetup at most once per this many seconds, measured from
// m_tFailoverCheck, which starts at construction time.
constexpr int64_t kFailoverCheckSeconds = 10;
// Counts timer-driven token requests after the first one sent at connect time; the counter goes
// 1..6 and FailBack runs on the sixth (6 > 5). A token reject resets it to 0.
constexpr int32_t kMaxUnansweredTokens = 5;
// With no acks, the fifth keep-alive sent raises the count to 5, which exceeds 4, so the primary
// is dropped in the same tick; any KeepAliveAckMsg from the primary resets the count to 0.
constexpr int32_t kMaxUnackedKeepAlives = 4;
// A pending connect is polled once per ConnectToRQM call; the tenth failed poll (10 > 9) abandons
// it, closes the socket and lets the next call start a fresh connect.
constexpr int32_t kMaxConnectAttempts = 9;
// OnServerRes pads with zero bytes or truncates the received payload to exactly this length.
constexpr size_t kServerResponseSize = 284;
// OnButtonTemplate pads or truncates the received template to exactly this many bytes.
constexpr size_t kButtonTemplateSize = 96;

// Each X(value, id) entry in the .def file becomes the string of its id, in file order.
// WispClientStateName indexes this array by state value, so names come out right only if the
// entries are listed by value from 0 with no gaps.
const char* const kClientStateNames[] = {
#define X(value, id) #id,
#include "telephony/phone/WispClientStates.def"
#undef X
};

// Indexed directly by the line state value, so the order here must follow the numeric values of
// the SP_LINESTATE_ constants.
const char* const kLineStateNames[] = {
    "SP_LINESTATE_UNKNOWN",        "SP_LINESTATE_IDLE",      "SP_LINESTATE_AWAITING_DIALTONE",
    "SP_LINESTATE_DIALING_NUMBER", "SP_LINESTATE_CONNECTED", "SP_LINESTATE_ON_HOLD",
    "SP_LINESTATE_RING_IN",
};

// The process deletes the station policy at most once.
std::atomic<bool> g_qosPolicyDeleted{false};

std::string Dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Only O_NONBLOCK is set or cleared; every other file status flag is written back unchanged.
// Returns false if either fcntl call fails.
bool SetBlocking(int socket, bool blocking) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

// Out-of-range values such as -1 or a state past the table end return "UNKNOWN" instead of reading
// outside the array.
const char* WispClientStateName(int32_t state) {
    if (state < 0 || state >= static_cast<int32_t>(std::size(kClientStateNames))) return "UNKNOWN";
    return kClientStateNames[state];
}

const char* WispLineStateName(int32_t state) {
    if (state < 0 || state >= static_cast<int32_t>(std::size(kLineStateNames))) return "UNKNOWN";
    return kLineStateNames[state];
}

// The lambda holds its own copy of the server pointer and the options, so each call builds a new
// client for the given channel. A null server produces a null client instead of being
// dereferenced.
WispClientFactory CWispClient::Factory(CSoftphoneServer* server, WispClientOptions options) {
    return [server, options](CSoftphoneChannel& channel) -> std::unique_ptr<IWispClient> {
        if (server == nullptr) return nullptr;
        return std::make_unique<CWispClient>(channel, *server, options);
    };
}

// All four timestamps start at construction time. The first failover check, token request and
// keep-alives are therefore measured from creation, not from the epoch.
CWispClient::CWispClient(CSoftphoneChannel& channel, CSoftphoneServer& server,
                         WispClientOptions options)
    : m_channel(channel), m_server(server), m_options(std::move(options)) {
    m_pTimer = CThreadTimer::GetInstance();
    if (m_pTimer == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pTimer != NULL",
                       "wispclient", 78);
    // The two lines are numbered 1 and 2 so that line traces can tell them apart.
    m_primary.number = 1;
    m_secondary.number = 2;
    const int64_t now = Now();
    m_tKeepAlivePrimary = m_tKeepAliveStandby = m_tTokenRequest = m_tFailoverCheck = now;
    // Setup overwrites this with the port index it is given.
    m_nPortIndex = channel.GetPortIndex();

    // Maps wire message ids to member handlers; HandleMessage uses this table only for frames from
    // the primary server. RegisterTokenAckMsg is listed, so a token ack arriving on the primary
    // also runs OnTokenAck. RegisterTokenRejectMsg is not listed and is reached only through the
    // tokening branch.
    const std::pair<uint32_t, Handler> handlers[] = {
        {wisp_read::KeepAliveMsg, &CWispClient::OnKeepAlive},
        {wisp_read::StationRegisterAckMsg, &CWispClient::OnRegisterAck},
        {wisp_read::StationStartToneMsg, &CWispClient::OnStartTone},
        {wisp_read::StationStopToneMsg, &CWispClient::OnStopTone},
        {wisp_read::StationStartMediaTransmissionMsg, &CWispClient::OnStartMedia},
        {wisp_read::StationStopMediaTransmissionMsg, &CWispClient::OnStopMedia},
        {wisp_read::StationCallInfoMsg, &CWispClient::OnCallInfo},
        {wisp_read::StationSpeedDialStatMsg, &CWispClient::OnSpeedDialStat},
        {wisp_read::StationLineStatMsg, &CWispClient::OnLineStat},
        {wisp_read::StationConfigStatMsg, &CWispClient::OnConfigStat},
        {wisp_read::StationButtonTemplateMsg, &CWispClient::OnButtonTemplate},
        {wisp_read::StationVersionMsg, &CWispClient::OnVersion},
        {wisp_read::StationDisplayTextMsg, &CWispClient::OnDisplayText},
        {wisp_read::StationCapabilitiesReqMsg, &CWispClient::OnCapabilitiesReq},
        {wisp_read::StationRegisterRejectMsg, &CWispClient::OnRegisterReject},
        {wisp_read::StationServerResMsg, &CWispClient::OnServerRes},
        {wisp_read::StationResetMsg, &CWispClient::OnReset},
        {wisp_read::KeepAliveAckMsg, &CWispClient::OnKeepAliveAck},
        {wisp_read::StationOpenReceiveMsg, &CWispClient::OnOpenReceive},
        {wisp_read::StationCloseReceiveMsg, &CWispClient::OnCloseReceive},
        {wisp_read::StationRequest0107Msg, &CWispClient::OnRequest0107},
        {wisp_read::StationSoftKeyTemplateResMsg, &CWispClient::OnSoftKeyTemplateRes},
        {wisp_read::StationSoftKeySetResMsg, &CWispClient::OnSoftKeySetRes},
        {wisp_read::StationCallStateMsg, &CWispClient::OnCallState},
        {wisp_read::StationUnregisterAckMsg, &CWispClient::OnUnregisterAck},
        {wisp_read::RegisterTokenAckMsg, &CWispClient::OnTokenAck},
    };
    m_handlers.reserve(100);
    // emplace keeps the first handler if an id were listed twice.
    for (const auto& [id, handler] : handlers) m_handlers.emplace(id, handler);
}

// Each open server socket is removed from the socket reader before it is closed, so the reader
// stops watching the descriptor before its number can be reused.
CWispClient::~CWispClient() {
    CancelTimer();
    DestroyAnalysis();
    CWispSocketReader* reader = m_server.GetSocketReader();
    for (auto& [key, info] : m_servers) {
        // Both 0 (written by CloseConnection) and -1 (written by ConnectToRQM) mean "no socket" in
        // this class, so both are skipped.
        if (info.socket <= 0) continue;
        if (reader != nullptr) reader->RemoveSocket(info);
        ::close(info.socket);
        info.socket = 0;
    }
}

int64_t CWispClient::Now() const {
    // An injected clock from the options takes precedence over the wall clock; every interval in
    // this class is compared in whole seconds from this value.
    return m_options.now ? m_options.now() : static_cast<int64_t>(std::time(nullptr));
}

int32_t CWispClient::ConfigLong(const char* key) const {
    // Starts at 0 and returns whatever GetLongValue leaves there; ApplyTypeOfService treats 0 as
    // "no TOS configured".
    int32_t value = 0;
    m_server.GetLongValue(key, value);
    return value;
}

// ---- set-up and connection ----------------------------------------------------------

bool CWispClient::Setup(int32_t portIndex, const char* serverAddress, const char* deviceName) {
    // Stored first so that the traces and ConnectToRQM below report the port being set up.
    m_nPortIndex = portIndex;
    // Only a missing or unresolvable server address makes Setup return false; a failed connection
    // still returns true and leaves recovery to the failover check.
    if (serverAddress == nullptr || *serverAddress == '\0') {
        OVLTraceMessage("(WispC)\tInvalid RQS host name/address: [NULL], channel: [%d].",
                        static_cast<int>(portIndex));
        return false;
    }
    in_addr a{};
    // A literal IPv4 address is kept as given; a host name is resolved and stored as dotted text,
    // so CCfgReader always receives a numeric address.
    if (::inet_pton(AF_INET, serverAddress, &a) == 1) {
        m_serverAddress = serverAddress;
    } else {
        uint32_t address = 0, error = 0;
        if (!ResolveCfgHost(serverAddress, address, error)) {
            OVLTraceMessage("(WispC)\tInvalid RQS host name/address: [%s], channel: [%d].",
                            serverAddress, static_cast<int>(portIndex));
            return false;
        }
        m_serverAddress = Dotted(address);
    }
    m_deviceName = deviceName != nullptr ? deviceName : "";
    // Device name "A12" gives "DVKA12.cnf.xml"; a null device name gives "DVK.cnf.xml".
    const std::string file = "DVK" + m_deviceName + ".cnf.xml";

    CCfgReader reader(m_serverAddress.c_str(), m_options.tftpPort, m_options.tftp);
    // The device-specific file is tried first, then the shared default file.
    if (!reader.GetFile(file.c_str()) && !reader.GetFile("XMLDefault.cnf.xml"))
        OVLFailMessage("(WispC)\tport: %03d No default tftp config file found",
                       static_cast<int>(portIndex));
    const std::vector<CorvaneServer> list = reader.ParseCorvaneInfo();
    // Every listed server gets a key by priority, so a standby can be had.
    int32_t key = 1;
    // Keys are assigned 1..n in list order. A lower key means a higher priority:
    // HandleFailoverSetup tries to move the primary to any key below the current one.
    for (const CorvaneServer& s : list) {
        CORVANE_INFO info;
        info.serverKey = key;
        info.portIndex = portIndex;
        info.address = s.address;
        info.port = s.port;
        m_servers[key++] = info;
    }
    // An empty list still yields a key-1 entry with default address and port, so Server(1) below
    // is never null.
    if (m_servers.empty()) {
        CORVANE_INFO info;
        info.serverKey = 1;
        info.portIndex = portIndex;
        m_servers[1] = info;
    }
    // The primary is set before connecting, when the entry has no socket yet and the sender gets
    // -1. SetPrimary is repeated after a successful connect so the sender picks up the new socket.
    SetPrimary(1);
    if (ConnectToRQM(Server(1))) {
        WTRACE(TRACE_LEVEL_PROC2, 0, "(WispC)\tConnected to RQS: [%s].",
               Dotted(Server(1)->address).c_str());
        SetPrimary(1);
        // Registration is queued through the channel instead of called directly; HandleInternal
        // runs Register when the message is processed.
        PostSelf(SP_INTERNAL_REGISTER);
    } else {
        // With no primary, the next failover check takes the "no primary" path and connects to the
        // first reachable key, starting from 1. That includes finishing this connect if it is
        // still pending.
        SetPrimary(0);
    }
    return true;
}

CORVANE_INFO* CWispClient::Server(int32_t key) {
    auto it = m_servers.find(key);
    // Returns null for a key not in the map.
    return it == m_servers.end() ? nullptr : &it->second;
}

int CWispClient::Socket(int32_t key) {
    CORVANE_INFO* info = Server(key);
    // Returns -1 for an unknown key or for an entry whose socket is 0 or -1.
    return info != nullptr && info->socket > 0 ? info->socket : -1;
}

void CWispClient::SetPrimary(int32_t key) {
    m_nPrimaryKey = key;
    // Key 0 means "no primary", and the sender is given -1.
    m_sender.SetPrimarySocket(key != 0 ? Socket(key) : -1);
}

void CWispClient::ApplyTypeOfService(const CORVANE_INFO& info) {
    // The config value is read even when QoS policies are unsupported, but nothing is applied in
    // that case.
    const int32_t tos = ConfigLong("L_SP_CONFIG_TOS");
    if (!hux::PYX_QoS_Policies::IsSupported()) return;
    hux::PYX_QoS_Policies policies;
    if (tos != 0) {
        const bool ok =
            policies.UpdatePolicy(0, info.port, 0, nullptr, false, static_cast<uint32_t>(tos) >> 2);
        if (ok)
            OVLTraceMessage("(WispC)\tPYX_QoS_Policies::UpdatePolicy(%s) succeeded.",
                            policies.GetPolicyName().c_str());
        else
            OVLTraceMessage("(WispC)\tPYX_QoS_Policies::UpdatePolicy(%s) failed [%s].",
                            policies.GetPolicyName().c_str(), policies.GetErrorText().c_str());
    } else if (!g_qosPolicyDeleted.exchange(true)) {
        // Reached only on the first call in the process with TOS 0; the atomic exchange makes
        // every later call with TOS 0 skip the delete.
        const bool ok = policies.DeletePolicy(0, info.port, 0, nullptr, false);
        if (ok)
            OVLTraceMessage("(WispC)\tPYX_QoS_Policies::DeletePolicy(%s) succeeded.",
                            policies.GetPolicyName().c_str());
        else
            OVLTraceMessage("(WispC)\tPYX_QoS_Policies::DeletePolicy(%s) failed [%s].",
                            policies.GetPolicyName().c_str(), policies.GetErrorText().c_str());
    }
}

// Connects in two phases. The first call creates a non-blocking socket and starts the connect.
// While that connect is pending, each later call polls it without waiting. Returns true only when
// the connection is complete, after switching the socket back to blocking mode and handing it to
// the socket reader.
bool CWispClient::ConnectToRQM(CORVANE_INFO* info) {
    if (info == nullptr) {
        OVLTraceMessage("(WispC)\tConnectToRQM warning: port: [%03d], no socket configured.",
                        static_cast<int>(m_nPortIndex));
        return false;
    }
    bool connected = false;
    // connectPending selects the phase: 0 starts a new connect, non-zero polls the one in
    // progress.
    if (!info->connectPending) {
        info->portIndex = m_nPortIndex;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            OVLTraceMessage("(WispC)\tConnectToRQM warning: port: [%03d], invalid socket.",
                            static_cast<int>(m_nPortIndex));
            return false;
        }
        info->socket = s;
        // Linger on with timeout 0 makes close() reset the connection at once instead of lingering
        // to flush unsent data.
        linger l{1, 0};
        if (::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
            OVLTraceMessage("(WispC)\tConnectToRQM: setsockopt(SO_LINGER) failed with error: [%s].",
                            std::to_string(errno).c_str());
        // The QoS policy is applied before connecting, keyed on the server's port.
        ApplyTypeOfService(*info);
        if (!SetBlocking(s, false)) {
            ::close(s);
            info->socket = -1;
            return false;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = info->address;
        to.sin_port = htons(info->port);
        // The connect can complete at once, for example to a local address; that path skips
        // polling.
        if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
            // The function returns false while the connect is pending and keeps the socket; a
            // later call, such as from HandleFailoverSetup every ten seconds, polls it.
            info->connectPending = 1;
            info->connectAttempts = 0;
        } else {
            // Any other connect error falls through to the close at the end.
            WTRACE(TRACE_LEVEL_PROC5, m_nTracePort,
                   "(WispC)\tConnectToRQM - port: %03d : connect returned invalid value.",
                   static_cast<int>(m_nPortIndex));
        }
    } else {
        // A timeout of 0 makes poll return immediately, so this check never blocks the dispatch
        // thread.
        pollfd p{info->socket, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        // Writable with no pending error: the connect went through.
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0 &&
            ::getsockopt(info->socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
            info->connectPending = 0;
            info->connectAttempts = 0;
            connected = true;
        } else {
            ++info->connectAttempts;
            WTRACE(TRACE_LEVEL_PROC5, m_nTracePort,
                   "(WispC)\tConnectToRQM: port: [%03d]: attempt #%d to connect to RQS: [%s].",
                   static_cast<int>(m_nPortIndex), static_cast<int>(info->connectAttempts),
                   Dotted(info->address).c_str());
            // POLLOUT with a non-zero SO_ERROR means the connect finished and failed, for example
            // when it was refused. That case, like running out of attempts, clears the pending
            // state so that the code below closes the socket.
            if (info->connectAttempts > kMaxConnectAttempts || (p.revents & POLLOUT) != 0) {
                // Refused or given up: start again at the next check.
                info->connectPending = 0;
                info->connectAttempts = 0;
            }
        }
    }
    if (connected) {
        // Blocking mode is restored before the socket reader and the sender use the socket.
        SetBlocking(info->socket, true);
        WTRACE(TRACE_LEVEL_PROC5, m_nTracePort,
               "(WispC)\tport: [%03d], successfully connected to RQS: [%s].",
               static_cast<int>(m_nPortIndex), Dotted(info->address).c_str());
        if (CWispSocketReader* reader = m_server.GetSocketReader()) reader->AddSocket(*info);
        return true;
    }
    // A connect that is still pending keeps its socket open for the next poll. Every other failure
    // closes it and marks the entry -1.
    if (info->connectPending) return false;
    if (info->socket > 0) {
        SetBlocking(info->socket, true);
        ::close(info->socket);
    }
    info->socket = -1;
    return false;
}

// The entry stays in the map for later reconnects. If it was the primary, the sender loses its
// socket but m_nPrimaryKey is left for the caller to change.
void CWispClient::CloseConnection(CORVANE_INFO* info) {
    if (info == nullptr) return;
    if (info->socket > 0) {
        if (CWispSocketReader* reader = m_server.GetSocketReader()) reader->RemoveSocket(*info);
        ::close(info->socket);
    }
    info->socket = 0;
    info->connectPending = 0;
    if (info->serverKey == m_nPrimaryKey) m_sender.SetPrimarySocket(-1);
}

// Only stops the socket reader from watching the primary socket; the socket stays open and the
// keys and state are unchanged.
void CWispClient::Disconnect() {
    if (m_nPrimaryKey == 0) return;
    CORVANE_INFO* info = Server(m_nPrimaryKey);
    if (info != nullptr && info->socket > 0)
        if (CWispSocketReader* reader = m_server.GetSocketReader()) reader->RemoveSocket(*info);
}

// ---- state and helpers ----------------------------------------------------------------

void CWispClient::SetState(int32_t state) {
    // Setting the current state again does nothing and writes no trace.
    if (state == m_nState) return;
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(SP) Port: %03d Changing state from %s to %s",
           static_cast<int>(m_nTracePort), WispClientStateName(m_nState),
           WispClientStateName(state));
    m_nState = state;
}

void CWispClient::SetLineState(Line& line, int32_t state) {
    // Setting the line's current state again does nothing and writes no trace.
    if (state == line.state) return;
    WTRACE(TRACE_LEVEL_PROC2, line.tracePort, "(SP) Line: %d: Changing state from %s to %s",
           static_cast<int>(line.number), WispLineStateName(line.state), WispLineStateName(state));
    line.state = state;
}

void CWispClient::BothLines(int32_t state) {
    SetLineState(m_primary, state);
    SetLineState(m_secondary, state);
}

void CWispClient::StartTimer(uint32_t ms) {
    // Any running timer is cancelled first, so at most one timer id is held. Without a dispatch
    // thread or timer service no timer is set, and m_nTimerId stays 0.
    CancelTimer();
    CThread* owner = m_server.GetDispatchThread();
    if (owner == nullptr || m_pTimer == nullptr) return;
    m_nTimerId = m_pTimer->SetTimer(owner, ms, m_nPortIndex);
}

void CWispClient::CancelTimer() {
    // Zeroed even when there was nothing to kill, so a stale id is never killed twice.
    if (m_nTimerId != 0 && m_pTimer != nullptr) m_pTimer->KillTimer(m_nTimerId);
    m_nTimerId = 0;
}

void CWispClient::Fire(int32_t code, int32_t state) {
    // The event lives on this stack frame and ends when Fire returns.
    CTelephonyEvent event(&m_channel, code, state);
    m_server.FireEvent(&event);
}

void CWispClient::PostSelf(int32_t type) {
    // The message is queued on the channel and handled later by HandleInternal, not within this
    // call.
    m_channel.PostInternal(type);
}

// ---- receiving ------------------------------------------------------------------------

bool CWispClient::HandleMessage(const SoftphoneFrameMsg& frame) {
    WispMessage msg;
    const WispDecodeStatus status = DecodeWispMessage(FrameOf(frame), msg);
    // A body too short for its fields drops the sending server's connection, and HandleMessage
    // returns false only in this case.
    if (status == WispDecodeStatus::Short) {
        // A body too short for its fields: the stream cannot be trusted.
        OVLTraceMessage(
            "(WispC)\tport: %03d, malformed message 0x%04X (%u bytes) from Corvane [%d], "
            "dropping the connection",
            static_cast<int>(m_nPortIndex), msg.id, frame.bodyLength,
            static_cast<int>(frame.serverKey));
        HandleDisconnect(frame.serverKey);
        return false;
    }
    const int32_t key = frame.serverKey;
    // Only the primary gets full dispatch, and only for a clean decode; other decode statuses and
    // ids not in the table are dropped silently.
    if (key != 0 && key == m_nPrimaryKey) {
        auto it = m_handlers.find(frame.messageId);
        if (it != m_handlers.end() && status == WispDecodeStatus::Ok) (this->*(it->second))(msg);
    } else if (key != 0 && key == m_nStandbyKey) {
        if (frame.messageId != wisp_read::KeepAliveAckMsg)
            WTRACE(TRACE_LEVEL_PROC5, m_nTracePort,
                   "(WispC)\tport: %03d, Received unhandled message from standby corvane",
                   static_cast<int>(m_nPortIndex));
    } else if (key != 0 && key == m_nTokeningKey) {
        // The tokening server is expected to send only a token ack or a token reject.
        if (frame.messageId == wisp_read::RegisterTokenAckMsg)
            OnTokenAck(msg);
        else if (frame.messageId == wisp_read::RegisterTokenRejectMsg)
            OnTokenReject(msg);
        else
            WTRACE(TRACE_LEVEL_PROC4, m_nTracePort,
                   "(WispC)\tport: %03d, Received unhandled message from tokening corvane",
                   static_cast<int>(m_nPortIndex));
    } else {
        // Key 0, or a key that is none of the primary, standby or tokening key.
        OVLTraceMessage("(WispC)\tport: %03d, Received message from invalid Corvane",
                        static_cast<int>(m_nPortIndex));
    }
    return true;
}

void CWispClient::HandleInternal(const SoftphoneInternalMsg& msg) {
    switch (msg.type) {
        case SP_INTERNAL_REGISTER:
            Register();
            break;
        case SP_INTERNAL_CLOSED:
            OVLTraceMessage("(WispC)\tport: %03d, Socket error forcing Corvane disconnect",
                            static_cast<int>(m_nPortIndex));
            HandleDisconnect(msg.serverKey);
            break;
        case SP_INTERNAL_DIAL: {
            // The buffer is one byte longer than the copied field and zero-filled, so the number
            // is terminated even when msg.phone fills every byte.
            char phone[kSoftphoneInternalPhoneMax + 1] = {};
            std::memcpy(phone, msg.phone, kSoftphoneInternalPhoneMax);
            StartDial(phone, msg.tracePort);
            break;
        }
        case SP_INTERNAL_HANGUP:
            // Once the flag is set, later SP_INTERNAL_HANGUP requests are ignored for as long as
            // it stays set. SP_INTERNAL_DROP below calls HangUp without checking it.
            if (m_bRepeatHangupGuard) {
                WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                       "(WispC)\tIgnoring repeat hangup request on port: %03d",
                       static_cast<int>(m_nTracePort));
                break;
            }
            m_bRepeatHangupGuard = true;
            HangUp();
            break;
        case SP_INTERNAL_TRANSFER: {
            char phone[kSoftphoneInternalPhoneMax + 1] = {};
            std::memcpy(phone, msg.phone, kSoftphoneInternalPhoneMax);
            // A transfer that cannot be started is reported as a completed transfer with
            // CPR_ERROR.
            if (!Transfer(phone)) Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_ERROR);
            break;
        }
        case SP_INTERNAL_DROP:
            HangUp();
            break;
        case SP_INTERNAL_DUMP_STATE:
            DumpState();
            break;
        case SP_INTERNAL_RESET:
            Reset();
            break;
        case SP_INTERNAL_CPA_RESULT:
            HandleCPAResult(msg.serverKey);
            break;
        default:
            break;
    }
}

void CWispClient::DumpState() {
    OVLTraceMessage(
        "(WispC)\tport: [%03d], state: [%s], primaryLinestate: [%s], SecondaryLinestate: [%s], "
        "BlindTransferFlag: [%d].",
        static_cast<int>(m_nPortIndex), WispClientStateName(m_nState),
        WispLineStateName(m_primary.state), WispLineStateName(m_secondary.state),
        m_bBlindTransfer ? 1 : 0);
}

// ---- plain handlers ---------------------------------------------------------------------

void CWispClient::OnKeepAlive(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: [%03d]: Received keep alive.",
           static_cast<int>(m_nPortIndex));
}
void CWispClient::OnConfigStat(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: [%03d]: Station config stat received.",
           static_cast<int>(m_nPortIndex));
}
void CWispClient::OnSpeedDialStat(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: [%03d]: Received station speed dial stat message.",
           static_cast<int>(m_nPortIndex));
}
void CWispClient::OnSoftKeySetRes(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: [%03d]: Received station SoftKeySetRes message.",
           static_cast<int>(m_nPortIndex));
}
void CWispClient::OnSoftKeyTemplateRes(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: [%03d]: Received station SoftKeyTemplateRes message.",
           static_cast<int>(m_nPortIndex));
}
void CWispClient::OnStartMedia(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d  Received Start Media Transmission Msg",
           static_cast<int>(m_nPortIndex));
}
void CWispClient::OnStopMedia(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d  Received Stop Media Transmission Msg",
           static_cast<int>(m_nPortIndex));
}
void CWispClient::OnCallInfo(const WispMessage& m) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d  Received Station Call Info Msg. line=%d  crn=%d",
           static_cast<int>(m_nPortIndex), static_cast<int>(m.line),
           static_cast<int>(m.callReference));
}
void CWispClient::OnStopTone(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: %03d  Received Station Stop Tone Msg",
           static_cast<int>(m_nPortIndex));
}
void CWispClient::OnDisplayText(const WispMessage& m) {
    WTRACE(TRACE_LEVEL_PROC5, m_nTracePort, "(WispC)\tport: %03d  Received Display Text Msg: %s",
           static_cast<int>(m_nPortIndex), m.text.c_str());
}
void CWispClient::OnRegisterReject(const WispMessage& m) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: [%03d]: Registration was rejected: %s",
           static_cast<int>(m_nPortIndex), m.text.c_str());
}
void CWispClient::OnRequest0107(const WispMessage&) {}
void CWispClient::OnServerRes(const WispMessage& m) {
    // A 300-byte payload is cut to 284 bytes, and a 10-byte payload gets 274 zero bytes appended.
    m_serverResponse.assign(m.data.begin(), m.data.end());
    m_serverResponse.resize(kServerResponseSize);
    m_bServerResponseReceived = true;
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: [%03d]: Received station server response message.",
           static_cast<int>(m_nPortIndex));
}
void CWispClient::OnKeepAliveAck(const WispMessage&) {
    // Keep-alive acks arrive only through the primary dispatch table, so only the primary resets
    // this count.
    m_nUnackedKeepAlives = 0;
}

// ---- registration -------------------------------------------------------------------------

void CWispClient::Register() {
    // Without a local station address Register returns at once: no state change, no timer and no
    // request.
    if (!WispLocalStationAddress(m_stationIp)) return;
    // The name is capped at kWispDeviceNameMax characters after the "DVK" prefix.
    m_registeredName = "DVK" + m_deviceName.substr(0, kWispDeviceNameMax);
    SetState(SP_STATE_REGISTER);
    // The timer is armed before the request is sent, so a missing ack always has a timeout
    // running.
    StartTimer(kRegisterTimeoutMs);
    m_sender.SendRegister(m_deviceName, m_stationIp);
}

void CWispClient::OnRegisterAck(const WispMessage& m) {
    if (m_nState != SP_STATE_REGISTER) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: [%03d]: Received station register ack message in bad state.",
               static_cast<int>(m_nPortIndex));
        return;
    }
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: [%03d]: Received station register ack message, keepInt: [%u].",
           static_cast<int>(m_nPortIndex), m.keepAliveSeconds);
    // A second ack while still in the register state is ignored, so the keep-alive settings and
    // the unblocked event are applied only once.
    if (m_bRegistered) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: [%03d}: Registration ack has already been received.",
               static_cast<int>(m_nPortIndex));
        return;
    }
    CancelTimer();
    m_nKeepAlive = static_cast<int32_t>(m.keepAliveSeconds);
    m_nStandbyKeepAlive = static_cast<int32_t>(m.standbyKeepAliveSeconds);
    // Token requests start out at the keep-alive interval until a token reject supplies its own
    // wait.
    m_nTokenWait = m_nKeepAlive;
    m_bRegistered = true;
    m_nUnackedKeepAlives = 0;
    // The keep-alive clock restarts here, so the first keep-alive goes out m_nKeepAlive seconds
    // after registering.
    m_tKeepAlivePrimary = Now();
    Fire(TEL_EVENT_UNBLOCKED);
    // The next step is versioning; each later handler likewise checks its state, cancels the
    // timer, then arms it again for the following request.
    SetState(SP_STATE_VERSIONING);
    StartTimer(kStepTimeoutMs);
    m_sender.SendVersionReq();
}

void CWispClient::OnVersion(const WispMessage& m) {
    if (m_nState != SP_STATE_VERSIONING) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d  Received Station Version Msg in Bad state",
               static_cast<int>(m_nPortIndex));
        return;
    }
    CancelTimer();
    m_serverVersion = m.text;
    // The version travels as text; its leading number is what is shown.
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d  Received Station Version Msg, version: %d",
           static_cast<int>(m_nPortIndex), std::atoi(m.text.c_str()));
    SetState(SP_STATE_BUTTON_TEMPLATE);
    StartTimer(kStepTimeoutMs);
    m_sender.SendButtonTemplateReq();
}

void CWispClient::OnButtonTemplate(const WispMessage& m) {
    if (m_nState != SP_STATE_BUTTON_TEMPLATE) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: [%03d]: Received station button template message in bad state.",
               static_cast<int>(m_nPortIndex));
        return;
    }
    CancelTimer();
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: [%03d]: Received station button template message.",
           static_cast<int>(m_nPortIndex));
    // The template is kept at a fixed 96 bytes, as with the server response.
    m_nButtonTemplateReceived = 1;
    m_buttonTemplate.assign(m.data.begin(), m.data.end());
    m_buttonTemplate.resize(kButtonTemplateSize);
    SetState(SP_STATE_LINESTATE);
    StartTimer(kStepTimeoutMs);
    m_sender.SendLineStatReq();
}

void CWispClient::OnLineStat(const WispMessage& m) {
    if (m_nState != SP_STATE_LINESTATE) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: [%03d]: LineStat message received in bad state.",
               static_cast<int>(m_nPortIndex));
        return;
    }
    CancelTimer();
    m_directoryNumber = m.text;
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: [%03d]: LineStat message received: [%s].",
           static_cast<int>(m_nPortIndex), m_directoryNumber.c_str());
    SetState(SP_STATE_READY);
    BothLines(SP_LINESTATE_IDLE);
    // An on-hook is still owed if the primary dropped during a call. It is sent once the new
    // registration is ready and then cleared.
    if (m_bHangupAfterReregister) {
        m_sender.SendOnHook();
        m_bHangupAfterReregister = false;
    }
    // The station-assigned event is sent only after the first successful registration of this
    // client, not after later re-registrations.
    if (!m_bLineNumberReported) {
        m_bLineNumberReported = true;
        CTelephonyEvent event(&m_channel, TEL_EVENT_STATION_ASSIGNED, m_directoryNumber.c_str());
        m_server.FireEvent(&event);
    }
}

void CWispClient::OnCapabilitiesReq(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: [%03d]: Capabilities request message received.",
           static_cast<int>(m_nPortIndex));
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tSent StationCapabilitesResMsg");
    // The capabilities reply is sent in any client state.
    m_sender.SendCapabilities();
}

// ---- keep-alives and failover ----------------------------------------------------------------

void CWispClient::HandleTimerTick() {
    const int64_t now = Now();
    // Failover runs first, so a tokening key it sets up is checked by the token block below in the
    // same tick.
    if (now - m_tFailoverCheck >= kFailoverCheckSeconds) {
        HandleFailoverSetup();
        m_tFailoverCheck = now;
    }
    // After a token reject the wait is the server's wait period. With a 20-second wait, the next
    // request goes out 20 seconds after the previous one.
    if (m_nTokeningKey != 0 && now - m_tTokenRequest >= m_nTokenWait) {
        m_tTokenRequest = now;
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d Sending station token request message",
               static_cast<int>(m_nPortIndex));
        m_sender.SendTokenReq(Socket(m_nTokeningKey), m_deviceName, m_stationIp);
        if (++m_nTokenRequests > kMaxUnansweredTokens) {
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: [%03d]: No response to tokening, about to failback.",
                   static_cast<int>(m_nPortIndex));
            m_nTokenRequests = 0;
            FailBack();
        }
    }
    // Example: with a 30-second interval and no acks, sends at 30, 60, 90, 120 and 150 seconds
    // raise the count to 5. That exceeds 4, so the primary is disconnected in the 150-second tick.
    if (m_nPrimaryKey != 0 && m_bRegistered && now - m_tKeepAlivePrimary >= m_nKeepAlive) {
        m_sender.SendKeepAlive(Socket(m_nPrimaryKey));
        ++m_nUnackedKeepAlives;
        m_tKeepAlivePrimary = now;
        if (m_nUnackedKeepAlives > kMaxUnackedKeepAlives) {
            m_nUnackedKeepAlives = 0;
            OVLTraceMessage("(WispC)\tport: [%03d]: RQS has failed to reply with keepalives.",
                            static_cast<int>(m_nPortIndex));
            HandleDisconnect(m_nPrimaryKey);
        }
    }
    // Standby keep-alives are not counted; a silent standby is dropped only by a socket error or a
    // short frame.
    if (m_nStandbyKey != 0 && now - m_tKeepAliveStandby >= m_nStandbyKeepAlive) {
        m_sender.SendKeepAlive(Socket(m_nStandbyKey));
        m_tKeepAliveStandby = now;
    }
    CallTimers(now);
    if (m_pCPAManager) m_pCPAManager->TimerTick();
}

// Walks the keys in priority order (1 first) and acts at most once per call. The first successful
// connect returns. While a tokening key exists, nothing is done.
void CWispClient::HandleFailoverSetup() {
    const int32_t count = static_cast<int32_t>(m_servers.size());
    for (int32_t key = 1; key <= count; ++key) {
        CORVANE_INFO* info = Server(key);
        if (info == nullptr) {
            OVLTraceMessage(
                "(WispC)\tCWispClient::HandleFailoverSetup(): Error in prioritized corvane list.");
            continue;
        }
        // Checked inside the loop after the null check, so a missing key is still traced before
        // the early return.
        if (m_nTokeningKey != 0) return;
        if (key == m_nPrimaryKey || key == m_nStandbyKey) continue;
        const std::string address = Dotted(info->address);
        // Example: keys 1, 2 and 3, with 2 the registered primary and no standby. Key 1 is tried
        // as a new primary; if its connect is still pending, the loop goes on, skips 2, and
        // connects 3 as standby.
        if (m_nPrimaryKey != 0 && m_bRegistered) {
            if (key < m_nPrimaryKey) {
                WTRACE(TRACE_LEVEL_PROC2, 0,
                       "(WispC)\tport: [%03d]: Attempting to connect to new primary RQS: [%s].",
                       static_cast<int>(m_nPortIndex), address.c_str());
                if (ConnectToRQM(info)) {
                    WTRACE(TRACE_LEVEL_PROC2, 0,
                           "(WispC)\tport: [%03d], Connected to new primary - sending token.",
                           static_cast<int>(m_nPortIndex));
                    m_tTokenRequest = Now();
                    m_nTokenRequests = 0;
                    // The token request goes to the new server's own socket, not through the
                    // primary socket, and the tokening key marks it for HandleMessage and
                    // HandleTimerTick.
                    m_sender.SendTokenReq(info->socket, m_deviceName, m_stationIp);
                    m_nTokeningKey = key;
                    return;
                }
                continue;
            }
            // Only a key with higher priority than the current standby can replace it.
            if (m_nStandbyKey != 0 && key >= m_nStandbyKey) continue;
            WTRACE(TRACE_LEVEL_PROC2, 0,
                   "(WispC)\tport: [%03d]: Attempting to connect to new standby RQS: [%s].",
                   static_cast<int>(m_nPortIndex), address.c_str());
            if (ConnectToRQM(info)) {
                WTRACE(TRACE_LEVEL_PROC2, 0, "(WispC)\tport: [%03d]: Connected to standby.",
                       static_cast<int>(m_nPortIndex));
                // The old standby is closed only after the better one is connected, so a standby
                // is kept whenever one was available.
                if (m_nStandbyKey != 0) CloseConnection(Server(m_nStandbyKey));
                m_nStandbyKey = key;
                m_tKeepAliveStandby = Now();
                return;
            }
            continue;
        }
        // While a primary is set but not yet registered, nothing is changed.
        if (m_nPrimaryKey != 0) continue;
        if (ConnectToRQM(info)) {
            WTRACE(TRACE_LEVEL_PROC2, 0, "(WispC)\tport: [%03d]: Connected to primary RQS: [%s].",
                   static_cast<int>(m_nPortIndex), address.c_str());
            // The first reachable key becomes the primary, any standby key is dropped, and
            // registration is queued.
            m_nStandbyKey = 0;
            SetPrimary(key);
            PostSelf(SP_INTERNAL_REGISTER);
            return;
        }
    }
}

void CWispClient::LoseCall() {
    // Outside the ready state, a connection error and a hangup are fired; in the ready state no
    // event is sent.
    if (m_nState != SP_STATE_READY) {
        Fire(TEL_EVENT_CONNECTION, CPR_ERROR);
        Fire(TEL_EVENT_HANGUP);
    }
}

// Unregisters from the current primary. OnUnregisterAck finishes the move to the tokening server
// once the server acknowledges.
void CWispClient::FailBack() {
    LoseCall();
    BothLines(SP_LINESTATE_UNKNOWN);
    SetState(SP_STATE_FAILBACK_UNREGISTERING);
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d Sending station unregister message",
           static_cast<int>(m_nPortIndex));
    m_sender.SendUnregister();
}

void CWispClient::OnTokenAck(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: [%03d]: Received register token ack.",
           static_cast<int>(m_nPortIndex));
    // An accepted token starts the failback at once; the count is reset so HandleTimerTick does
    // not fail back again.
    m_nTokenRequests = 0;
    FailBack();
}

void CWispClient::OnTokenReject(const WispMessage& m) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d Received Register Token Reject with wait period %d",
           static_cast<int>(m_nPortIndex), static_cast<int>(m.waitSeconds));
    m_nTokenRequests = 0;
    // Stops the count toward failback and sets the wait before the next token request.
    m_nTokenWait = static_cast<int32_t>(m.waitSeconds);
}

void CWispClient::OnUnregisterAck(const WispMessage& m) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d  Received Station Unregister Ack Msg with status %d",
           static_cast<int>(m_nPortIndex), static_cast<int>(m.status));
    // All intervals are zeroed before the status is checked, so they are zero even if
    // unregistration failed.
    m_nKeepAlive = m_nStandbyKeepAlive = m_nTokenWait = 0;
    // A failed unregistration returns early; the primary and standby connections stay open.
    if (m.status != 0) {
        OVLTraceMessage("(WispC)\tport: %03d Unregistration Failure",
                        static_cast<int>(m_nPortIndex));
        return;
    }
    // The primary's connection closes first; m_nPrimaryKey is changed only in the state branches
    // below.
    CloseConnection(Server(m_nPrimaryKey));
    if (CORVANE_INFO* standby = m_nStandbyKey != 0 ? Server(m_nStandbyKey) : nullptr) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d  Disconnect from Standby Corvane",
               static_cast<int>(m_nPortIndex));
        CloseConnection(standby);
        m_nStandbyKey = 0;
    } else {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d Could not locate Standby Corvane.",
               static_cast<int>(m_nPortIndex));
    }
    m_bRegistered = false;
    Fire(TEL_EVENT_BLOCKED);
    if (m_nState == SP_STATE_FAILBACK_UNREGISTERING) {
        // Failback: the tokening server becomes primary. Its socket is already open from the token
        // exchange, so registration is queued without reconnecting.
        SetPrimary(m_nTokeningKey);
        m_nTokeningKey = 0;
        PostSelf(SP_INTERNAL_REGISTER);
    } else if (m_nState == SP_STATE_RESTART_UNREGISTERING) {
        // Restart: with no primary, a later failover check connects to the first reachable key and
        // registers again.
        SetPrimary(0);
    } else {
        OVLTraceMessage("(WispC)\tport: %03d Unregistration Ack received in bad state",
                        static_cast<int>(m_nPortIndex));
    }
}

void CWispClient::OnReset(const WispMessage& m) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: %03d  Received Station Reset",
           static_cast<int>(m_nPortIndex));
    // Only reset types 1 and 2 are acted on; any other type is traced and ignored.
    if (m.resetType != 1 && m.resetType != 2) return;
    if (m_nState != SP_STATE_READY) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: %03d  Received Station Reset",
               static_cast<int>(m_nPortIndex));
        // Unlike LoseCall, this fires only the connection error, with no hangup event.
        Fire(TEL_EVENT_CONNECTION, CPR_ERROR);
    }
    BothLines(SP_LINESTATE_UNKNOWN);
    SetState(SP_STATE_RESTART_UNREGISTERING);
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d Sending station unregister message",
           static_cast<int>(m_nPortIndex));
    // OnUnregisterAck sees the restart state and leaves the client with no primary.
    m_sender.SendUnregister();
}

void CWispClient::HandleDisconnect(int32_t key) {
    // The key is matched against the standby, tokening and primary keys in that order; key 0 and
    // unknown keys change nothing.
    if (key == 0) return;
    if (key == m_nStandbyKey) {
        OVLTraceMessage("(WispC)\tport: %03d Standby Corvane Disconnection",
                        static_cast<int>(m_nPortIndex));
        CloseConnection(Server(key));
        m_nStandbyKey = 0;
    } else if (key == m_nTokeningKey) {
        OVLTraceMessage("(WispC)\tport: %03d Tokening Corvane Disconnection",
                        static_cast<int>(m_nPortIndex));
        CloseConnection(Server(key));
        m_nTokeningKey = 0;
    } else if (key == m_nPrimaryKey) {
        OVLTraceMessage("(WispC)\tport: %03d : Primary Corvane Disconnection",
                        static_cast<int>(m_nPortIndex));
        CloseConnection(Server(key));
        CancelTimer();
        LoseCall();
        // A call lost with the primary is marked so that OnLineStat sends an on-hook after the
        // next registration.
        if (m_nState == SP_STATE_IN_CALL) m_bHangupAfterReregister = true;
        BothLines(SP_LINESTATE_UNKNOWN);
        SetState(SP_STATE_UNKNOWN);
        m_bRegistered = false;
        m_nUnackedKeepAlives = 0;
        Fire(TEL_EVENT_BLOCKED);
        const int32_t standby = m_nStandbyKey;
        // The standby is promoted without reconnecting, because its socket is already open. With
        // no standby the primary becomes 0, and the next failover check reconnects from key 1.
        SetPrimary(standby);
        m_nStandbyKey = 0;
        if (standby != 0) {
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: %03d Attempting to register with Standby",
                   static_cast<int>(m_nPortIndex));
            PostSelf(SP_INTERNAL_REGISTER);
        }
    }
}
