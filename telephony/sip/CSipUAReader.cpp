/*
 * Runs a SIP user agent on the stack's library in a thread of its own. ThreadMain creates the root
 * and the stack, binds the transport, enlarges the new UDP sockets' buffers and runs the loop;
 * other threads hand it work through Post or Run, which queue a closure and wake the loop through
 * an eventfd. MakeInviteSession and SendOptions start requests on handles whose magic is a session
 * or a marker. The stack's events come back through NuaCallback to OnNuaEvent, which routes them
 * by that magic to HandleInviteResponse, AnswerUpdate and the rest; these move the session's state
 * and report to the invite handler. Requests from anywhere but the resolved gateway address are
 * refused. A stop posts the stack's shutdown with a timer, and ThreadMain tears everything down
 * once the loop returns.
 */
#include "telephony/sip/CSipUAReader.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_tagarg.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/url.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/ProtectedData.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/DialerAppDialogSet.h"
#include "telephony/sip/SdpEdit.h"
#include "telephony/sip/SipInviteSessionHandler.h"

extern "C" {
// The stack's per-module log objects, so that RedirectStackLogs can reach each of them beside the
// default and the global log.
extern su_log_t nua_log[];
extern su_log_t nta_log[];
extern su_log_t tport_log[];
extern su_log_t iptsec_log[];
extern su_log_t nea_log[];
extern su_log_t sresolv_log[];
}

namespace {

// The stack's own lines go to the trace as data: their text may hold parts
// of received messages.
__attribute__((format(printf, 2, 0))) void StackLogger(void* /*stream*/, const char* fmt,
                                                       va_list ap) {
    // Returns before formatting anything unless the trace mask has a bit of 0x30 set, so the
    // stack's lines cost nothing while that tracing is off.
    if ((OVLGetTraceMask() & 0x30) == 0) return;
    char line[1024];
    // vsnprintf truncates at the buffer's size, so a longer line is cut short rather than
    // overflowing.
    std::vsnprintf(line, sizeof line, fmt, ap);
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    // A line that held only line breaks is dropped.
    if (n == 0) return;
    // The text goes in as a %s argument, never as the format, so a '%' in received data is printed
    // as it is.
    OVLTraceMessage("(SOFIA) %s", line);
}

// Level 3 keeps warnings and errors; authentication detail and message
// dumps (which carry credentials) are logged only at higher levels.
constexpr unsigned kStackLogLevel = 3;

void RedirectStackLogs() {
    // The redirection and level apply once per process, though ThreadMain runs again on each
    // start.
    static std::once_flag once;
    std::call_once(once, [] {
        su_log_t* logs[] = {su_log_default, su_log_global, nua_log, nta_log,
                            tport_log,      iptsec_log,    nea_log, sresolv_log};
        for (su_log_t* log : logs) {
            // Each log gets the same sink and the same level, so no module's lines bypass the
            // trace mask check.
            su_log_redirect(log, StackLogger, nullptr);
            su_log_set_level(log, kStackLogLevel);
        }
    });
}

// Marks the handles of our own out-of-dialog OPTIONS.
char g_oodMarker;
// Marks the handles of BYEs sent beside their dialog's own handle.
char g_byeMarker;

// The stack leaves its UDP socket at the kernel's default buffers (about
// 200 KB): the answers to a burst of a few hundred INVITEs overflow them,
// and every datagram lost there costs a retransmission seconds later. The
// request is capped by the system's limit.
constexpr int kUdpBufferBytes = 4 * 1024 * 1024;

// Our UDP sockets bound to the address (and port, when not 0).
std::set<int> BoundUdpSockets(const std::string& address, int port) {
    std::set<int> out;
    // Lists the process's open descriptors through procfs; without it the set is empty and no
    // socket's buffers are enlarged.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Skips "." and "..", any name that is not all digits, and the directory's own descriptor,
        // which readdir holds open.
        if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        int type = 0;
        socklen_t len = sizeof type;
        // getsockopt fails on a descriptor that is not a socket, so files and pipes drop out here
        // along with stream sockets.
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
            type != SOCK_DGRAM)
            continue;
        sockaddr_in a{};
        len = sizeof a;
        // Only IPv4 sockets count; a port of 0 accepts any bound port.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            a.sin_family != AF_INET || (port != 0 && ntohs(a.sin_port) != port))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        // The address is compared as text, so it must be a dotted IPv4 literal: a host name never
        // matches.
        if (address == text) out.insert(static_cast<int>(fd));
    }
    ::closedir(dir);
    return out;
}

// magic is the reader given to nua_create; hmagic is the handle's own magic, a session or one of
// the markers.
void NuaCallback(nua_event_t event, int status, char const* phrase, nua_t* nua, nua_magic_t* magic,
                 nua_handle_t* nh, nua_hmagic_t* hmagic, sip_t const* sip, tagi_t tags[]) {
    static_cast<CSipUAReader*>(magic)->OnNuaEvent(event, status, phrase, nua, hmagic, nh, sip,
                                                  tags);
}

// Reading the eventfd resets its counter to zero, so the loop stops seeing it readable; several
// posts between wake-ups collapse into one read and one drain.
int WakeCallback(su_root_magic_t* /*magic*/, su_wait_t* w, su_wakeup_arg_t* arg) {
    uint64_t v;
    (void)!::read(w->fd, &v, sizeof v);
    // arg is the drain closure that lives in ThreadMain's frame for as long as the loop runs.
    static_cast<std::function<void()>*>(arg)->operator()();
    return 0;
}

// The stack's loop waits for its next timer in whole milliseconds, rounded
// down: with a timer due in under one it polls without blocking until the
// timer is due, about a hundred polls each time, which at a few calls a
// second keeps this thread busy. Before each poll this hook runs the due
// timers and, when the next one is that near, sleeps a little instead: at
// most a quarter of a millisecond late for what arrives meanwhile.
void SleepBeforeANearTimer(su_prepoll_magic_t* /*magic*/, su_root_t* root) {
    // su_timer_expire runs every due timer and leaves in wait the time until the next one; 0 means
    // it is less than a millisecond away.
    su_duration_t wait = SU_DURATION_MAX;
    su_timer_expire(su_task_timers(su_root_task(root)), &wait, su_now());
    if (wait == 0) std::this_thread::sleep_for(std::chrono::microseconds(250));
}

// How long a stop waits for the stack to end its transactions.
constexpr su_duration_t kShutdownWaitMs = 3000;

// arg is the root, as passed to su_timer_set by the stop; breaking the loop makes su_root_run
// return with m_bShutdownComplete still false.
void ShutdownTimeout(su_root_magic_t* /*magic*/, su_timer_t* /*t*/, su_timer_arg_t* arg) {
    su_root_break(static_cast<su_root_t*>(arg));
}

// A multipart body counts as SDP when "application/sdp" appears anywhere in its text, a plain
// substring search over every part.
bool ContainsSdp(const SipMsg& m) {
    if (m.IsSdp()) return true;
    return strncasecmp(m.contentType.c_str(), "multipart/", 10) == 0 &&
           m.body.find("application/sdp") != std::string::npos;
}

// The realm comes from WWW-Authenticate, else from Proxy-Authenticate; with neither, or no realm
// parameter, it is an empty quoted string.
std::string QuotedRealm(const sip_t* sip) {
    const msg_auth_t* au =
        sip ? (sip->sip_www_authenticate ? sip->sip_www_authenticate : sip->sip_proxy_authenticate)
            : nullptr;
    if (!au) return "\"\"";
    const char* realm = msg_params_find(au->au_params, "realm=");
    if (!realm) return "\"\"";
    std::string r = realm;
    // A bare realm is quoted: realm=home gives "\"home\"", while a value that already starts with
    // a quote stays as it is.
    if (r.empty() || r.front() != '"') r = "\"" + r + "\"";
    return r;
}

}  // namespace

// The state's name for traces; a value outside the enumeration gives "Unknown".
const char* SipSessionStateName(SipSessionState state) {
    switch (state) {
        case SipSessionState::UAC_Start:
            return "UAC_Start";
        case SipSessionState::UAC_Early:
            return "UAC_Early";
        case SipSessionState::UAC_EarlyWithOffer:
            return "UAC_EarlyWithOffer";
        case SipSessionState::UAC_EarlyWithAnswer:
            return "UAC_EarlyWithAnswer";
        case SipSessionState::UAC_SentAnswer:
            return "UAC_SentAnswer";
        case SipSessionState::Connected:
            return "Connected";
        case SipSessionState::Terminated:
            return "Terminated";
    }
    return "Unknown";
}

// ---- session ----

SipInviteSession::SipInviteSession(CSipUAReader* reader, nua_handle_s* handle,
                                   std::unique_ptr<DialerAppDialogSet> dialogSet)
    : m_pReader(reader), m_pHandle(handle), m_pDialogSet(std::move(dialogSet)) {
    // The back pointer lets the dialog set reach the session it belongs to.
    if (m_pDialogSet) m_pDialogSet->m_pSession = this;
}

SipInviteSession::~SipInviteSession() {
    // The dialog set goes first, while it can still tell its port which
    // session is ending.
    m_pDialogSet.reset();
}

// These three forward to the reader, which holds the stack handle and makes every state change of
// the session.
void SipInviteSession::ProvideAnswer(const std::string& sdp) {
    m_pReader->ProvideAnswer(this, sdp);
}
void SipInviteSession::End() {
    m_pReader->EndSession(this);
}
void SipInviteSession::Refer(const std::string& referTo) {
    m_pReader->Refer(this, referTo);
}

// ---- out-of-dialog handler ----

void SipOutOfDialogHandler::onSuccess(const SipMsg& response) {
    // Traces the response when that trace level is on.
    if (TraceEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2))
        OVLTraceMessage("(SipOOD)\tonSuccess: %s", response.Brief().c_str());
    // Any 2xx answer to our OPTIONS marks the heartbeat answered; without a server nothing is
    // recorded.
    if (m_pServer && response.status >= 200 && response.status < 300)
        m_pServer->SetHeartbeatAnswered(true);
}

// A failed OPTIONS is only traced: the heartbeat flag is left as it is.
void SipOutOfDialogHandler::onFailure(const SipMsg& response) {
    if (TraceEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2))
        OVLTraceMessage("(SipOOD)\tonFailure: %s", response.Brief().c_str());
}

// ---- reader ----

CSipUAReader::CSipUAReader(CSipUATelephonyServer* server) : m_pServer(server) {}

// With no server, Initialize takes the configuration as given and leaves the handler pointers as
// they are.
CSipUAReader::CSipUAReader(const SipUAConfig& config) : m_pServer(nullptr), m_config(config) {}

// Stops a thread still running, then joins one that has already ended.
CSipUAReader::~CSipUAReader() {
    if (m_thread.joinable()) {
        // StopReaderThread may detach the thread after its wait fails, hence the second joinable
        // check.
        if (m_bRunning) StopReaderThread();
        if (m_thread.joinable()) m_thread.join();
    }
    // The password's bytes are wiped before the string releases its storage.
    platform::SecureZero(m_profile.digestPassword.data(), m_profile.digestPassword.size());
}

// Copies the transport settings and credentials from the server when there is one; it always
// returns true.
bool CSipUAReader::Initialize() {
    if (m_pServer) {
        m_config.localAddress = m_pServer->GetLocalAddress();
        m_config.localPort = m_pServer->GetSIPDialerPort();
        m_config.transportType = m_pServer->GetSIPServerTransportType();
        m_config.serverPort = m_pServer->GetSIPServerPort();
        m_config.serverType = m_pServer->GetSIPServerType();
        m_config.gatewayAddress = m_pServer->GetGatewayAddress();
        m_profile.digestPassword = m_pServer->GetDigestPassword();
        m_pOwnOOD = std::make_unique<SipOutOfDialogHandler>(m_pServer);
        // A handler set before Initialize is kept; the owned one only fills an empty slot.
        if (!m_pOODHandler) m_pOODHandler = m_pOwnOOD.get();
        m_pOwnInvite = std::make_unique<SipInviteSessionHandler>(m_pServer);
        if (!m_pInviteHandler) m_pInviteHandler = m_pOwnInvite.get();
    }
    OVLTraceMessage(
        "(SIPRDR)\tInitialize(): m_SIPServerTransportType: [%d], SIPServerTransportType: [%d], "
        "SIPServerType: [%d].",
        m_config.serverPort, m_config.transportType, m_config.serverType);
    // Requests are accepted only from the gateway (or proxy) we call through.
    m_trustedAddress.clear();
    // The gateway is resolved once, to the first IPv4 result; IsTrustedSource compares each
    // request's source address against this text.
    if (!m_config.gatewayAddress.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (::getaddrinfo(m_config.gatewayAddress.c_str(), nullptr, &hints, &res) == 0 && res) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text,
                        sizeof text);
            m_trustedAddress = text;
            ::freeaddrinfo(res);
        }
    }
    // Initialize still succeeds: every incoming request will then be refused.
    if (m_trustedAddress.empty())
        OVLTraceMessage(
            "(SIPRDR)\tInitialize(): gateway address [%s] does not resolve; every request "
            "will be refused.",
            m_config.gatewayAddress.c_str());
    return true;
}

// Refuses a second start while a thread exists.
bool CSipUAReader::StartReaderThread() {
    if (m_thread.joinable()) return false;
    m_bStopRequested = false;
    m_exitEvent.Reset();
    m_readyEvent.Reset();
    try {
        m_thread = std::thread(&CSipUAReader::ThreadMain, this);
    } catch (...) {
        OVLTraceMessage("(SIPRDR)\tUAReaderThread unable to create worker thread.");
        return false;
    }
    // Blocks until ThreadMain has tried to create the stack, so m_bStartOk is read only after the
    // thread has written it.
    m_readyEvent.Wait();
    if (!m_bStartOk) {
        // A failed start skips the loop, so the thread ends on its own and the join returns.
        m_thread.join();
        OVLTraceMessage("(SIPRDR)\tUAReaderThread unable to create worker thread.");
        return false;
    }
    return true;
}

// With no thread there is nothing to stop.
bool CSipUAReader::StopReaderThread() {
    if (!m_thread.joinable()) return true;
    m_bStopRequested = true;
    // The shutdown and its timer are made inside the loop, on the thread where the stack runs.
    Post([this] {
        if (m_pNua) nua_shutdown(m_pNua);
        // A peer that never answers our BYE or CANCEL must not hold the stop.
        m_pShutdownTimer = su_timer_create(su_root_task(m_pRoot), kShutdownWaitMs);
        if (m_pShutdownTimer) su_timer_set(m_pShutdownTimer, ShutdownTimeout, m_pRoot);
    });
    // Waits up to 30 s for ThreadMain to finish its teardown and set the exit event.
    if (m_exitEvent.Wait(30000)) {
        m_thread.join();
        OVLTraceMessage("(SIPRDR)\tUAReaderThread: StopReaderThread: Clean thread exit.");
        return true;
    }
    OVLTraceMessage(
        "(SIPRDR)\tUAReaderThread: StopReaderThread: Wait for event signal failed or timed out. "
        "Exiting...");
    // After a failed wait the thread is detached, so the destructor no longer finds it joinable.
    m_thread.detach();
    return false;
}

// m_threadId is set as ThreadMain begins; before that no running thread has the default id.
bool CSipUAReader::IsReaderThread() const {
    return std::this_thread::get_id() == m_threadId;
}

// Refuses work while the loop is not running or the eventfd is missing; the check and the push
// share the lock that ThreadMain takes for its final clear, so no work is queued after it.
bool CSipUAReader::Post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (!m_bRunning || m_wakeFd < 0) return false;
        m_queue.push_back(std::move(work));
    }
    // The write adds one to the eventfd counter, which wakes the loop; it happens outside the
    // lock.
    uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
    return true;
}

// On the reader thread the work runs at once: posting it and waiting would block the very loop
// that must drain it.
bool CSipUAReader::Run(std::function<void()> work, int timeoutMs) {
    if (IsReaderThread()) {
        work();
        return true;
    }
    // The event is shared so the posted work can still set it after a caller that timed out has
    // gone; false then means the work may run later.
    auto done = std::make_shared<Event>(true, false);
    if (!Post([work = std::move(work), done] {
            work();
            done->Set();
        }))
        return false;
    return done->Wait(static_cast<uint32_t>(timeoutMs));
}

// Runs one closure at a time, outside the lock, so a closure may Post more; that work is drained
// before the call returns.
void CSipUAReader::DrainQueue() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            if (m_queue.empty()) return;
            work = std::move(m_queue.front());
            m_queue.pop_front();
        }
        work();
    }
}

// The reader thread's whole life: set-up, the loop, and teardown in reverse order.
void CSipUAReader::ThreadMain() {
    m_threadId = std::this_thread::get_id();
    RedirectStackLogs();
    // Matched by su_deinit at the end, once per start.
    su_init();
    m_pRoot = su_root_create(nullptr);
    // The stack runs in this thread: by default it takes one of its own and
    // every request and event crosses between the two through a mailbox,
    // two wake-ups per message.
    if (m_pRoot) su_root_threading(m_pRoot, 0);
    // Runs before every poll; see SleepBeforeANearTimer.
    if (m_pRoot) su_root_add_prepoll(m_pRoot, SleepBeforeANearTimer, nullptr);
    // Non-blocking, so WakeCallback's read never stalls the loop.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::function<void()> drain = [this] { DrainQueue(); };
    su_wait_t wait[1];
    // Each step needs the one before it; ok is false as soon as one fails, and the stack is never
    // created.
    bool ok = m_pRoot && m_wakeFd >= 0 && su_wait_create(wait, m_wakeFd, SU_WAIT_IN) == 0 &&
              su_root_register(m_pRoot, wait, WakeCallback, &drain, 0) != -1;
    if (ok) {
        // With address A, port 5060 and transportType 1 the URL is sip:A:5060;transport=udp;
        // transportType 2 gives tcp.
        char url[128];
        std::snprintf(url, sizeof url, "sip:%s:%d;transport=%s", m_config.localAddress.c_str(),
                      m_config.localPort, m_config.transportType == 2 ? "tcp" : "udp");
        const bool udp = m_config.transportType != 2;
        // Sockets already bound before nua_create are left out, so only the sockets the stack
        // opens get the larger buffers.
        const std::set<int> before =
            udp ? BoundUdpSockets(m_config.localAddress, m_config.localPort) : std::set<int>();
        m_pNua = nua_create(m_pRoot, NuaCallback, this, NUTAG_URL(url), NUTAG_MEDIA_ENABLE(0),
                            TAG_END());
        if (!m_pNua) {
            OVLTraceMessage("(SIPRDR)\tInitialize(): cannot bind the SIP transport to [%s].", url);
            ok = false;
        } else if (udp) {
            // The sockets bound now but not before belong to the stack.
            for (int fd : BoundUdpSockets(m_config.localAddress, m_config.localPort)) {
                if (before.count(fd)) continue;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUdpBufferBytes, sizeof kUdpBufferBytes);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kUdpBufferBytes, sizeof kUdpBufferBytes);
            }
        }
    }
    if (ok) {
        // Automatic ACK, alert and answer are off: the reader sends its own ACK in
        // HandleInviteResponse. OPTIONS, UPDATE and PRACK are application methods, answered by
        // OnNuaEvent and AnswerUpdate.
        nua_set_params(
            m_pNua, NUTAG_AUTOACK(0), NUTAG_AUTOALERT(0), NUTAG_AUTOANSWER(0),
            NUTAG_ENABLEINVITE(1), NUTAG_APPL_METHOD("OPTIONS"), NUTAG_APPL_METHOD("UPDATE"),
            NUTAG_APPL_METHOD("PRACK"),
            SIPTAG_SUPPORTED_STR("timer, resource-priority, replaces, 100rel"),
            SIPTAG_ALLOW_STR("INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY"),
            SIPTAG_ACCEPT_STR("application/sdp, message/sipfrag, application/x-quorvex-cpa, "
                              "multipart/mixed"),
            TAG_END());
        // Set only once the stack is configured, so Post accepts work only from then on.
        m_bRunning = true;
    }
    // Written before the ready event is set, so StartReaderThread reads a settled value.
    m_bStartOk = ok;
    m_readyEvent.Set();
    // Returns when the stack reports its shutdown complete or when the shutdown timer breaks the
    // loop.
    if (ok) su_root_run(m_pRoot);

    {
        // From here on Post refuses; work still queued is dropped unrun, and a Run caller waiting
        // on it times out.
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_bRunning = false;
        m_queue.clear();
    }
    // m_bShutdownComplete is still false only when the timer ended the loop.
    if (ok && !m_bShutdownComplete)
        OVLTraceMessage(
            "(SIPRDR)\tThe SIP stack did not end its transactions within [%d] ms ([%d] calls "
            "open): it is left as it is.",
            static_cast<int>(kShutdownWaitMs), static_cast<int>(m_sessions.size()));
    // Every session's handle is destroyed, even when the stack itself is left undestroyed.
    for (auto& [nh, session] : m_sessions) nua_handle_destroy(nh);
    m_sessions.clear();
    m_sessionCount = 0;
    // A stack whose shutdown did not complete is left as it is rather than
    // destroyed with transactions in flight.
    if (m_pNua && m_bShutdownComplete) nua_destroy(m_pNua);
    m_pNua = nullptr;
    // The timer belongs to the root's task, so it goes before the root.
    if (m_pShutdownTimer) su_timer_destroy(m_pShutdownTimer);
    m_pShutdownTimer = nullptr;
    if (m_pRoot) {
        // The wait object was registered only when ok, so it is unregistered only then.
        if (ok) su_root_unregister(m_pRoot, wait, WakeCallback, &drain);
        su_root_destroy(m_pRoot);
    }
    m_pRoot = nullptr;
    if (m_wakeFd >= 0) ::close(m_wakeFd);
    m_wakeFd = -1;
    su_deinit();
    // Set last, so StopReaderThread joins only after everything has been released.
    m_exitEvent.Set();
}

// ---- requests we make ----

uint32_t SipRandom() {
    // One generator, seeded once from random_device and shared by every thread under the mutex;
    // each call keeps the low 32 bits.
    static std::mutex lock;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    return static_cast<uint32_t>(gen());
}

std::string SipNewCallId() {
    // Four 8-digit hex values and the terminating NUL fill the 33 bytes.
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", SipRandom(), SipRandom(), SipRandom(),
                  SipRandom());
    return text;
}

// transportType 2 is TCP: "sip:u@h" becomes "sip:u@h;transport=tcp", while a target that already
// names a transport is left unchanged.
std::string CSipUAReader::RequestUri(const std::string& target) const {
    // With only a TCP transport the URI must say so, or the stack looks for UDP.
    if (m_config.transportType == 2 && target.find("transport=") == std::string::npos)
        return target + ";transport=tcp";
    return target;
}

// The session is made first so its pointer can be the handle's magic; OnNuaEvent then finds it in
// m_sessions by the handle.
SipInviteSession* CSipUAReader::MakeInviteSession(const SipInviteRequest& request,
                                                  std::unique_ptr<DialerAppDialogSet> dialogSet) {
    // Without a stack no call can be placed.
    if (!m_pNua) return nullptr;
    auto session = std::make_unique<SipInviteSession>(this, nullptr, std::move(dialogSet));
    nua_handle_t* nh = nua_handle(
        m_pNua, session.get(), SIPTAG_TO_STR(request.target.c_str()),
        TAG_IF(!request.callId.empty(), SIPTAG_CALL_ID_STR(request.callId.c_str())), TAG_END());
    // On failure the unique_ptr frees the session and its dialog set.
    if (!nh) return nullptr;
    // An empty Call-ID leaves the choice to the stack; HandleInviteResponse takes it from the
    // first response.
    session->m_callId = request.callId;
    session->m_pHandle = nh;
    SipInviteSession* s = session.get();
    // m_sessions owns the session; m_sessionCount mirrors its size for readers on other threads.
    m_sessions.emplace(nh, std::move(session));
    m_sessionCount = m_sessions.size();
    const std::string uri = RequestUri(request.target);
    // TAG_IF leaves out each header whose value is empty.
    nua_invite(
        nh, NUTAG_URL(uri.c_str()),
        TAG_IF(!m_profile.defaultFrom.empty(), SIPTAG_FROM_STR(m_profile.defaultFrom.c_str())),
        TAG_IF(!m_profile.userAgent.empty(), SIPTAG_USER_AGENT_STR(m_profile.userAgent.c_str())),
        TAG_IF(!request.contentType.empty(), SIPTAG_CONTENT_TYPE_STR(request.contentType.c_str())),
        TAG_IF(!request.body.empty(), SIPTAG_PAYLOAD_STR(request.body.c_str())),
        TAG_IF(!request.extraHeaders.empty(), SIPTAG_HEADER_STR(request.extraHeaders.c_str())),
        TAG_END());
    return s;
}

// The marker magic routes the answer to the out-of-dialog handler; the handle is destroyed at its
// final response.
bool CSipUAReader::SendOptions(const std::string& target) {
    if (!m_pNua) return false;
    nua_handle_t* nh = nua_handle(m_pNua, &g_oodMarker, SIPTAG_TO_STR(target.c_str()), TAG_END());
    if (!nh) return false;
    const std::string uri = RequestUri(target);
    nua_options(
        nh, NUTAG_URL(uri.c_str()),
        TAG_IF(!m_profile.defaultFrom.empty(), SIPTAG_FROM_STR(m_profile.defaultFrom.c_str())),
        TAG_IF(!m_profile.userAgent.empty(), SIPTAG_USER_AGENT_STR(m_profile.userAgent.c_str())),
        TAG_END());
    return true;
}

// With an offer outstanding, an unacknowledged reliable provisional carries the answer in its
// PRACK (UAC_SentAnswer); otherwise the answer waits for the ACK (UAC_EarlyWithAnswer). For
// example, m_lastRseq 1 and m_prackedRseq 0 send the PRACK now.
void CSipUAReader::ProvideAnswer(SipInviteSession* s, const std::string& sdp) {
    switch (s->m_state) {
        case SipSessionState::UAC_EarlyWithOffer:
            s->m_localSdp = sdp;
            if (s->m_lastRseq != 0 && s->m_prackedRseq != s->m_lastRseq) {
                SendPrack(s, sdp);
                s->m_state = SipSessionState::UAC_SentAnswer;
            } else {
                s->m_ackBody = sdp;
                s->m_state = SipSessionState::UAC_EarlyWithAnswer;
            }
            break;
        case SipSessionState::Connected:
            // Only while the 2xx is being reported: the answer rides on the ACK.
            s->m_localSdp = sdp;
            s->m_ackBody = sdp;
            break;
        default:
            OVLTraceMessage("(SIPRDR)\tProvideAnswer(): no offer to answer in state [%s].",
                            SipSessionStateName(s->m_state));
            break;
    }
}

// Marking the RSeq as acknowledged first keeps HandleInviteResponse from sending a bare PRACK
// after it; the count feeds the detached BYE's CSeq.
void CSipUAReader::SendPrack(SipInviteSession* s, const std::string& body) {
    s->m_prackedRseq = s->m_lastRseq;
    ++s->m_requestsAfterInvite;
    // The stack leaves RAck to whoever sends the PRACK.
    const std::string rack =
        std::to_string(s->m_lastRseq) + " " + std::to_string(s->m_inviteCseq) + " INVITE";
    nua_prack(s->m_pHandle, SIPTAG_RACK_STR(rack.c_str()),
              TAG_IF(!body.empty(), SIPTAG_CONTENT_TYPE_STR("application/sdp")),
              TAG_IF(!body.empty(), SIPTAG_PAYLOAD_STR(body.c_str())), TAG_END());
}

void CSipUAReader::SendAck(SipInviteSession* s) {
    // The handler sees a copy; what it does with it never reaches the wire.
    SipMsg copy;
    copy.isRequest = true;
    copy.method = "ACK";
    copy.callId = s->m_callId;
    if (!s->m_ackBody.empty()) {
        copy.contentType = copy.contentTypeFull = "application/sdp";
        copy.body = s->m_ackBody;
    }
    // The body is taken before onSendAck, so nothing the handler does to the session changes what
    // is sent.
    const std::string body = s->m_ackBody;
    if (m_pInviteHandler) m_pInviteHandler->onSendAck(s, copy);
    nua_ack(s->m_pHandle, TAG_IF(!body.empty(), SIPTAG_CONTENT_TYPE_STR("application/sdp")),
            TAG_IF(!body.empty(), SIPTAG_PAYLOAD_STR(body.c_str())), TAG_END());
    // Cleared after sending, so a later ACK never repeats the answer.
    s->m_ackBody.clear();
}

// A no-op once the session is terminated; m_bEndRequested also tells HandleInviteResponse to send
// the BYE after its ACK.
void CSipUAReader::EndSession(SipInviteSession* s) {
    if (s->m_state == SipSessionState::Terminated) return;
    s->m_bEndRequested = true;
    // While the 2xx is being reported the BYE waits for our ACK, which
    // HandleInviteResponse sends next.
    if (s->m_bAckPending) return;
    // Before the 2xx the call is cancelled; the resulting 487 is then reported as cancelled, not
    // as a failure.
    if (s->m_state != SipSessionState::Connected) {
        nua_cancel(s->m_pHandle, TAG_END());
        return;
    }
    // The stack sends a dialog's requests one after the other: behind a REFER
    // the gateway does not answer, our BYE would wait for the REFER's
    // time-out (32 s). It leaves at once on a handle of its own, and the
    // dialog's handle goes with its REFER.
    if (s->m_bReferPending && SendDetachedBye(s)) {
        ReportTerminated(s, SIP_TERM_ENDED, nullptr);
        DestroySession(s);
        return;
    }
    // The dialog's own BYE; nua_r_bye reports the end at its final response.
    nua_bye(s->m_pHandle, TAG_END());
}

// Keeps the 2xx's From, To, Contact and route set, which SendDetachedBye needs to build a BYE
// outside the stack's dialog.
void CSipUAReader::RememberDialog(SipInviteSession* s, const sip_t* sip) {
    if (!sip || !sip->sip_from || !sip->sip_to) return;
    // The header texts are formatted into a temporary home and copied into strings before it is
    // freed.
    su_home_t home[1] = {SU_HOME_INIT(home)};
    auto text = [&](const void* header) {
        char* t = sip_header_as_string(home, static_cast<const sip_header_t*>(header));
        return t ? std::string(t) : std::string();
    };
    s->m_dialogFrom = text(sip->sip_from);
    s->m_dialogTo = text(sip->sip_to);
    if (sip->sip_contact) {
        char* url = url_as_string(home, sip->sip_contact->m_url);
        s->m_remoteTarget = url ? url : "";
    }
    // A client's route set is the Record-Route of the answer in reverse.
    s->m_routeSet.clear();
    for (const sip_record_route_t* rr = sip->sip_record_route; rr; rr = rr->r_next) {
        const std::string route = text(rr);
        // Record-Route A then B gives the route set "B, A".
        s->m_routeSet = s->m_routeSet.empty() ? route : route + ", " + s->m_routeSet;
    }
    su_home_deinit(home);
}

// Without From, To and a remote target it returns false, and EndSession falls back to the dialog's
// BYE.
bool CSipUAReader::SendDetachedBye(SipInviteSession* s) {
    if (s->m_dialogFrom.empty() || s->m_dialogTo.empty() || s->m_remoteTarget.empty())
        return false;
    // Above every request the dialog has carried, with room for one the stack
    // may have sent by itself.
    constexpr uint64_t kMaxCSeq = 0x7fffffff;
    // An INVITE with CSeq 101 and 2 requests after it gives 119, capped at 2^31-1, the largest
    // CSeq SIP allows.
    const uint64_t seq =
        std::min<uint64_t>(uint64_t{s->m_inviteCseq} + s->m_requestsAfterInvite + 16, kMaxCSeq);
    const std::string cseq = std::to_string(seq) + " BYE";
    // The BYE marker keeps the handle out of m_sessions; it is destroyed at its final response.
    nua_handle_t* nh = nua_handle(m_pNua, &g_byeMarker, SIPTAG_FROM_STR(s->m_dialogFrom.c_str()),
                                  SIPTAG_TO_STR(s->m_dialogTo.c_str()),
                                  SIPTAG_CALL_ID_STR(s->m_callId.c_str()), TAG_END());
    if (!nh) return false;
    const std::string target = RequestUri(s->m_remoteTarget);
    nua_method(nh, NUTAG_METHOD("BYE"), NUTAG_URL(target.c_str()), SIPTAG_CSEQ_STR(cseq.c_str()),
               TAG_IF(!s->m_routeSet.empty(), SIPTAG_ROUTE_STR(s->m_routeSet.c_str())),
               TAG_IF(!m_profile.userAgent.empty(), SIPTAG_USER_AGENT_STR(m_profile.userAgent.c_str())),
               TAG_END());
    return true;
}

// The pending flag is cleared at the REFER's final response; while it is set, EndSession sends a
// detached BYE.
void CSipUAReader::Refer(SipInviteSession* s, const std::string& referTo) {
    s->m_bReferPending = true;
    ++s->m_requestsAfterInvite;
    nua_refer(s->m_pHandle, SIPTAG_REFER_TO_STR(referTo.c_str()), TAG_END());
}

// ---- events ----

bool CSipUAReader::IsTrustedSource() const {
    // Looks at the source of the request the stack is handling now; IPv6, a missing address or an
    // unresolved gateway all give false.
    msg_t* msg = nua_current_request(m_pNua);
    su_addrinfo_t* ai = msg ? msg_addrinfo(msg) : nullptr;
    if (!ai || !ai->ai_addr || ai->ai_addr->sa_family != AF_INET || m_trustedAddress.empty())
        return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    return m_trustedAddress == text;
}

// Traces the source address and answers 403 to the request.
void CSipUAReader::RefuseRequest(nua_handle_t* nh, const char* what) {
    msg_t* msg = nua_current_request(m_pNua);
    su_addrinfo_t* ai = msg ? msg_addrinfo(msg) : nullptr;
    // "?" stands for a source that is not IPv4.
    char text[INET6_ADDRSTRLEN] = "?";
    if (ai && ai->ai_addr && ai->ai_addr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                    sizeof text);
    OVLTraceMessage("(SIPRDR)\tRefused %s from [%s]: not the configured gateway [%s].", what, text,
                    m_config.gatewayAddress.c_str());
    nua_respond(nh, SIP_403_FORBIDDEN, NUTAG_WITH_THIS(m_pNua), TAG_END());
}

// Reports at most once per session, and marks it terminated before the handler runs.
void CSipUAReader::ReportTerminated(SipInviteSession* s, SipTerminatedReason reason,
                                    const SipMsg* msg) {
    if (s->m_bTerminatedReported) return;
    s->m_bTerminatedReported = true;
    s->m_state = SipSessionState::Terminated;
    if (m_pInviteHandler) m_pInviteHandler->onTerminated(s, reason, msg);
}

// Erasing the entry frees the session, so callers must not touch s afterwards; each caller returns
// right after.
void CSipUAReader::DestroySession(SipInviteSession* s) {
    nua_handle_t* nh = s->m_pHandle;
    nua_handle_destroy(nh);
    m_sessions.erase(nh);
    m_sessionCount = m_sessions.size();
}

// Answers an UPDATE according to the call's state, then reports it, except for a re-offer on an
// established call and for a terminated session.
void CSipUAReader::AnswerUpdate(SipInviteSession* s, nua_handle_t* nh, const SipMsg& update) {
    const bool offer = update.IsSdp();
    switch (s->m_state) {
        case SipSessionState::UAC_Start:
        case SipSessionState::UAC_Early:
        case SipSessionState::UAC_EarlyWithOffer:
        case SipSessionState::UAC_EarlyWithAnswer:
            // The gateway's call-progress reports arrive this way before the
            // answer: a plain 200 that leaves the session as it is.
            nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(m_pNua), TAG_END());
            break;
        case SipSessionState::UAC_SentAnswer: {
            std::string body;
            // Our last SDP shapes the answer through MakeEarlyUpdateAnswer; with none yet, the
            // offer is echoed back. The answer becomes our new local SDP.
            if (offer) {
                body = s->m_localSdp.empty() ? update.body
                                             : MakeEarlyUpdateAnswer(update.body, s->m_localSdp);
                s->m_localSdp = body;
            }
            nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(m_pNua),
                        TAG_IF(offer, SIPTAG_CONTENT_TYPE_STR("application/sdp")),
                        TAG_IF(offer, SIPTAG_PAYLOAD_STR(body.c_str())), TAG_END());
            break;
        }
        case SipSessionState::Connected:
            if (offer) {
                // A re-offer on the established call: answered as the early one,
                // without a report.
                if (s->m_localSdp.empty()) {
                    // With no SDP of ours to answer from, the re-offer is refused with 488.
                    nua_respond(nh, SIP_488_NOT_ACCEPTABLE, NUTAG_WITH_THIS(m_pNua), TAG_END());
                    return;
                }
                std::string body = MakeEarlyUpdateAnswer(update.body, s->m_localSdp);
                s->m_localSdp = body;
                nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(m_pNua),
                            SIPTAG_CONTENT_TYPE_STR("application/sdp"),
                            SIPTAG_PAYLOAD_STR(body.c_str()), TAG_END());
                return;
            }
            nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(m_pNua), TAG_END());
            break;
        case SipSessionState::Terminated:
            nua_respond(nh, SIP_481_NO_TRANSACTION, NUTAG_WITH_THIS(m_pNua), TAG_END());
            return;
    }
    // Reached for the early states, UAC_SentAnswer, and an established call's UPDATE without SDP.
    if (m_pInviteHandler) m_pInviteHandler->onUpdate(s, update);
}

void CSipUAReader::HandleInviteResponse(SipInviteSession* s, int status, const SipMsg& msg,
                                        const sip_t* sip) {
    // Keeps the Call-ID the stack chose when the request gave none.
    if (s->m_callId.empty()) s->m_callId = msg.callId;
    // Taken from each response; the RAck and the detached BYE's CSeq both build on it.
    s->m_inviteCseq = msg.cseq;
    // With the "timer" option supported, the stack answers a 422 by sending
    // the INVITE again itself, and reports that as a 100 carrying the 422
    // (no setting stops it short of the digest challenge's restart). The
    // 422 is the call's final answer: it goes through the result table and
    // the repeated INVITE ends with the session.
    if (status == 100 && sip != nullptr && sip->sip_status != nullptr &&
        sip->sip_status->st_status == 422) {
        if (m_pInviteHandler) m_pInviteHandler->onFailure(s, msg);
        ReportTerminated(s, SIP_TERM_GENERAL_FAILURE, &msg);
        DestroySession(s);
        return;
    }
    if (status < 200) {
        // A 100, or a provisional without a To tag, makes no early dialog and is ignored.
        if (status == 100 || msg.toTag.empty()) return;
        // Only the first two states move, so a later provisional never takes back an offer or
        // answer that is already there.
        if (s->m_state == SipSessionState::UAC_Start || s->m_state == SipSessionState::UAC_Early)
            s->m_state =
                ContainsSdp(msg) ? SipSessionState::UAC_EarlyWithOffer : SipSessionState::UAC_Early;
        // Only a provisional that requires 100rel and carries an RSeq needs a PRACK.
        if (msg.rseq != 0 && msg.Requires("100rel")) s->m_lastRseq = msg.rseq;
        if (!s->m_bNewSessionReported) {
            s->m_bNewSessionReported = true;
            if (m_pInviteHandler) m_pInviteHandler->onNewSession(s, msg);
        }
        if (m_pInviteHandler) m_pInviteHandler->onProvisional(s, msg);
        // A reliable provisional the handler did not answer is acknowledged bare.
        if (s->m_lastRseq != 0 && s->m_prackedRseq != s->m_lastRseq &&
            s->m_state != SipSessionState::Terminated)
            SendPrack(s, std::string());
        return;
    }
    if (status < 300) {
        s->m_state = SipSessionState::Connected;
        // Set while the handlers run, so an EndSession called from them waits for the ACK; the BYE
        // follows right after it.
        s->m_bAckPending = true;
        RememberDialog(s, sip);
        if (!s->m_bNewSessionReported) {
            s->m_bNewSessionReported = true;
            if (m_pInviteHandler) m_pInviteHandler->onNewSession(s, msg);
        }
        if (m_pInviteHandler) m_pInviteHandler->onConnected(s, msg);
        SendAck(s);
        s->m_bAckPending = false;
        if (s->m_bEndRequested) nua_bye(s->m_pHandle, TAG_END());
        return;
    }
    if ((status == 401 || status == 407) && !s->m_bAuthTried && !s->m_bEndRequested) {
        // One answer per call: a second challenge is a refusal.
        s->m_bAuthTried = true;
        s->m_challenge = msg;
        // The credential string is built from the configured realm, or the challenge's quoted one,
        // then the user and the password; it is wiped once the stack has taken it.
        std::string cred = "Digest:" +
                           (m_profile.digestRealm.empty() ? QuotedRealm(sip)
                                                          : "\"" + m_profile.digestRealm + "\"") +
                           ":" + m_profile.digestUser + ":" + m_profile.digestPassword;
        nua_authenticate(s->m_pHandle, NUTAG_AUTH(cred.c_str()), TAG_END());
        platform::SecureZero(cred.data(), cred.size());
        return;
    }
    // Our CANCEL answered with 487 ends the call as cancelled, with no onFailure.
    if (s->m_bEndRequested && status == 487) {
        ReportTerminated(s, SIP_TERM_CANCELLED, &msg);
        return;
    }
    if (m_pInviteHandler) m_pInviteHandler->onFailure(s, msg);
    ReportTerminated(s, SIP_TERM_GENERAL_FAILURE, &msg);
    // A challenge left unanswered (a second one, or one after our CANCEL)
    // keeps the stack's request waiting for credentials, with no call-state
    // change to follow: the handle would live on, and the stack's shutdown
    // would wait for it until our stop gave up on the stack.
    if (status == 401 || status == 407) DestroySession(s);
}

// The handler of every stack event on the reader thread; a session is looked up only for handles
// whose magic is not the OPTIONS marker.
void CSipUAReader::OnNuaEvent(int ev, int status, const char* phrase, nua_s* nua, void* hmagic,
                              nua_handle_t* nh, const sip_s* sip, const void* tagsv) {
    const tagi_t* tags = static_cast<const tagi_t*>(tagsv);
    auto event = static_cast<nua_event_t>(ev);
    SipInviteSession* s = nullptr;
    if (hmagic && hmagic != &g_oodMarker) {
        auto it = m_sessions.find(nh);
        if (it != m_sessions.end()) s = it->second.get();
    }
    switch (event) {
        case nua_r_shutdown:
            // Only the final shutdown response ends the loop, with the shutdown marked complete.
            if (status >= 200) {
                m_bShutdownComplete = true;
                su_root_break(m_pRoot);
            }
            return;
        case nua_r_invite:
            if (s) HandleInviteResponse(s, status, SipMsg::FromSip(sip), sip);
            return;
        case nua_r_authenticate:
            // A failed authentication reports the challenge kept by HandleInviteResponse as the
            // call's answer.
            if (s && status >= 300) {
                SipMsg challenge = s->m_challenge;
                if (m_pInviteHandler) m_pInviteHandler->onFailure(s, challenge);
                ReportTerminated(s, SIP_TERM_GENERAL_FAILURE, &challenge);
                DestroySession(s);
            }
            return;
        case nua_i_update: {
            // The source is checked first; an UPDATE on no known session gets 481.
            if (!IsTrustedSource()) {
                RefuseRequest(nh, "UPDATE");
                return;
            }
            if (!s) {
                nua_respond(nh, SIP_481_NO_TRANSACTION, NUTAG_WITH_THIS(m_pNua), TAG_END());
                return;
            }
            AnswerUpdate(s, nh, SipMsg::FromSip(sip));
            return;
        }
        case nua_i_info:
            // INFO is only traced, and only in the early state; the stack is left to answer it.
            if (s && s->m_state == SipSessionState::UAC_Early)
                OVLTraceMessage("(SIPRDR)\tAssuming this is an early Update: %s",
                                SipMsg::FromSip(sip).Brief().c_str());
            return;
        case nua_i_bye:
            if (s) {
                SipMsg m = SipMsg::FromSip(sip);
                // The peer's BYE is reported; the handle goes later with the terminated call
                // state.
                ReportTerminated(s, SIP_TERM_PEER_ENDED, &m);
            }
            return;
        case nua_r_bye:
            if (s && status >= 200) {
                SipMsg m = SipMsg::FromSip(sip);
                ReportTerminated(s, SIP_TERM_ENDED, sip ? &m : nullptr);
            }
            return;
        case nua_r_refer:
            // Once the REFER is final, EndSession uses the dialog's own BYE again.
            if (s && status >= 200) s->m_bReferPending = false;
            if (s && status >= 200 && m_pInviteHandler) {
                SipMsg m = SipMsg::FromSip(sip);
                if (status < 300)
                    m_pInviteHandler->onReferAccepted(s, m);
                else
                    m_pInviteHandler->onReferRejected(s, m);
            }
            return;
        case nua_i_notify:
            if (s && m_pInviteHandler && sip) {
                // The NOTIFY is final when its Subscription-State is terminated.
                bool final =
                    sip->sip_subscription_state &&
                    strcasecmp(sip->sip_subscription_state->ss_substate, "terminated") == 0;
                m_pInviteHandler->onReferNotify(s, SipMsg::FromSip(sip), final);
            }
            return;
        case nua_i_state: {
            int cs = nua_callstate_init;
            tl_gets(tags, NUTAG_CALLSTATE_REF(cs), TAG_END());
            // Only the terminated call state matters here.
            if (cs != nua_callstate_terminated) return;
            if (s) {
                // A terminated state after a 401 or 407 while our credentials are being sent keeps
                // the session alive.
                if (s->m_bAuthTried && !s->m_bTerminatedReported &&
                    (status == 401 || status == 407))
                    return;  // the challenge is being answered
                ReportTerminated(s, SIP_TERM_GENERAL_FAILURE, nullptr);
                DestroySession(s);
            } else if (!hmagic) {
                // A handle without magic was made by the stack for an incoming request; it goes
                // here.
                nua_handle_destroy(nh);
            }
            return;
        }
        case nua_r_method:
            // A detached BYE's handle is freed at its final response.
            if (hmagic == &g_byeMarker && status >= 200) nua_handle_destroy(nh);
            return;
        case nua_r_options:
            // Only our own OPTIONS, and only at a final response, reach the handler; then the
            // handle is freed.
            if (hmagic == &g_oodMarker && status >= 200) {
                SipMsg m = SipMsg::FromSip(sip);
                if (m_pOODHandler) {
                    if (status < 300)
                        m_pOODHandler->onSuccess(m);
                    else
                        m_pOODHandler->onFailure(m);
                }
                nua_handle_destroy(nh);
            }
            return;
        case nua_i_options: {
            if (!IsTrustedSource()) {
                RefuseRequest(nh, "OPTIONS");
            } else {
                // Only the gateway's OPTIONS are answered 200 and passed to the handler.
                nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(m_pNua), TAG_END());
                if (m_pOODHandler) m_pOODHandler->onReceivedRequest(SipMsg::FromSip(sip));
            }
            // A handle the stack made for this request is destroyed, whatever the answer.
            if (!hmagic) nua_handle_destroy(nh);
            return;
        }
        case nua_i_invite:
            // The dialer places calls; it takes none.
            if (!IsTrustedSource())
                RefuseRequest(nh, "INVITE");
            else
                nua_respond(nh, SIP_603_DECLINE, NUTAG_WITH_THIS(m_pNua), TAG_END());
            return;
        case nua_i_error:
            // A null phrase is traced as empty.
            OVLTraceMessage("(SIPRDR)\tStack error: [%d] %s", status, phrase ? phrase : "");
            return;
        default:
            return;
    }
}
