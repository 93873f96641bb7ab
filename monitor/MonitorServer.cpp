/*
 * Runs the monitor command server. Init builds the global state, starts a pipe listener that calls
 * ReceiveCommand for each client, and starts the schedule thread. Each connection thread lists its
 * session, then prompts, reads and runs lines under the session's command lock until the read
 * fails or a drop is requested; it then drops its scheduled requests and unlists the session.
 * Timer expiries append scheduled requests to an execute queue and signal an event; the schedule
 * thread drains the queue, runs each line, and then reschedules or deletes the request. Shutdown
 * undoes Init in reverse.
 */
#include "monitor/MonitorServer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "hux/NamedPipeListener.h"
#include "hux/NamedPipeServer.h"
#include "logging/OVL.h"
#include "monitor/MonitorScheduledRequest.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/ThreadId.h"
#include "runtime/Reader.h"
#include "runtime/qrttimer/TimerMaster.h"

// Defined beside the monitor commands: referencing it keeps their
// registrations in every program that starts the server.
void MonitorCommandsLinked();

namespace {

constexpr size_t kMaxName = 127;
constexpr size_t kMaxLogLine = 2047;
constexpr const char* kPrompt = ">>>>";

// Holds a LockObject for a scope unless this thread holds it already (the
// outer hold then stays in charge): the locks are re-entrant for their owner.
class Hold {
public:
    // The lock is taken only if this thread does not own it yet and Lock() succeeds; m_taken
    // records whether this Hold must unlock, so a nested Hold never releases the outer one.
    explicit Hold(LockObject& l) : m_l(l), m_taken(!l.IsLockedByCurrentThread() && l.Lock()) {}
    ~Hold() { Release(); }
    // Clears the flag so an early Release followed by the destructor unlocks only once.
    void Release() {
        if (m_taken) m_l.Unlock();
        m_taken = false;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    LockObject& m_l;
    bool m_taken;
};

// runningThreads counts live ReceiveCommand threads, so Shutdown can wait on threadsDone until it
// reaches zero.
struct ServerState {
    std::string nodeName;
    std::string processName;
    std::string pipeName;
    std::unique_ptr<NamedPipeListener> listener;
    // Guards the session list only; held briefly, never while taking another lock.
    LockObject activeSessionsLock{LockObject::kUsageCriticalSection, nullptr, "ActiveSessionsLock"};
    std::vector<std::shared_ptr<MonitorSession>> sessions;
    std::mutex threadsLock;
    std::condition_variable threadsDone;
    int runningThreads = 0;
};

using RequestList = StdListOf<MonitorScheduledRequest, &MonitorScheduledRequest::m_requestLink>;
using ExecuteQueue = StdListOf<MonitorScheduledRequest, &MonitorScheduledRequest::m_executeLink>;

// requests holds every scheduled request not yet deleted; queue holds the expired ones waiting for
// the schedule thread. signalled and stop are read and written under eventLock and wake that
// thread.
struct ScheduleState {
    LockObject lock{LockObject::kUsageCriticalSection, nullptr, "ScheduledRequest"};
    RequestList requests;
    ExecuteQueue queue;
    // The execute-request event: auto-reset, created signalled.
    std::mutex eventLock;
    std::condition_variable eventCv;
    bool signalled = true;
    bool stop = false;
    std::thread thread;
};

// Both live to the end of the process (threads may still use them while it exits).
std::mutex g_initLock;
// Sessions and output read the flag without g_initLock; that lock only serialises Init and
// Shutdown.
std::atomic<bool> g_initialized{false};
ServerState* g_server = nullptr;
ScheduleState* g_schedule = nullptr;
// Pre-incremented in AddScheduledRequest, so ids start at 1 and concurrent adds get distinct ids.
std::atomic<int32_t> g_nextRequestId{0};
std::mutex g_factoryLock;
MonitorShellFactory g_shellFactory;

std::string Cut(std::string s, size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

// Gives the listed shared_ptr for a raw pointer, or null once the session has left the list; the
// returned copy keeps the session alive after the lock is released.
std::shared_ptr<MonitorSession> FindListed(const MonitorSession* session) {
    if (session == nullptr || g_server == nullptr) return nullptr;
    Hold h(g_server->activeSessionsLock);
    for (const auto& s : g_server->sessions)
        if (s.get() == session) return s;
    return nullptr;
}

// Two pointers are equivalent when they share a control block, which still holds after the session
// has died. A reset weak_ptr never matches a live session, so requests that have forgotten their
// session are skipped.
bool SameSession(const std::weak_ptr<MonitorSession>& a, const std::shared_ptr<MonitorSession>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Logs each newline-separated line as its own message without the newline; e.g. "a\nb\n" gives two
// messages and no empty third, because the loop stops at the zero byte.
void LogText(const char* text) {
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len > kMaxLogLine) {
            // An overlong line ends the logging of this text.
            OVLTraceMessage("%.*s", static_cast<int>(kMaxLogLine), p);
            return;
        }
        OVLTraceMessage("%.*s", static_cast<int>(len), p);
        if (!end) return;
        p = end + 1;
    }
}

// Setting the flag under eventLock before notifying means a wake-up that comes between the
// thread's check and its wait is not lost.
void SignalExecuteEvent() {
    {
        std::lock_guard<std::mutex> g(g_schedule->eventLock);
        g_schedule->signalled = true;
    }
    g_schedule->eventCv.notify_one();
}

// Under the schedule lock: out of both lists, never to be queued again.
void UnlinkForDelete(MonitorScheduledRequest* r, std::vector<MonitorScheduledRequest*>* doomed) {
    g_schedule->requests.Unlink(r);
    g_schedule->queue.Unlink(r);
    // A later expiry on the timer thread sees m_dead in AddExecuteRequest and does not queue a
    // request that is about to be deleted.
    r->m_dead = true;
    doomed->push_back(r);
}

// Outside the schedule lock: a deletion waits for an expiry in flight on
// the timer thread, which takes that lock.
void DeleteAll(const std::vector<MonitorScheduledRequest*>& doomed) {
    for (MonitorScheduledRequest* r : doomed) delete r;
}

// Day of month comes from to_string, so it has no leading zero; returns an empty string if
// localtime_r fails.
std::string LongDateTime(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return "";
    char head[64], tail[64];
    std::strftime(head, sizeof head, "%A, %B", &tm);
    std::strftime(tail, sizeof tail, "%Y %H:%M:%S", &tm);
    return std::string(head) + " " + std::to_string(tm.tm_mday) + ", " + tail;
}

// Under the schedule lock, after a run: schedules the next one, or declines.
bool Reschedule(MonitorScheduledRequest* r) {
    // An interval of zero or less means run once; false makes the caller delete the request.
    if (r->m_interval <= 0) return false;
    // The next run must fall strictly before m_endTime; e.g. now 100, interval 30, end 130 gives
    // 130 >= 130, so the request is deleted.
    if (MonitorServer::CurrentTime() + r->m_interval >= r->m_endTime) return false;
    r->ScheduleAfter(static_cast<uint32_t>(r->m_interval));
    return true;
}

// Copies the fields under the schedule lock and runs the line with that lock released, so expiries
// and cancels can proceed meanwhile. A cancel during the run only marks the request, because
// m_queued stays set until the run ends.
void ProcessExecuteRequest(MonitorScheduledRequest* r) {
    std::shared_ptr<MonitorSession> session;
    std::string line;
    bool trace;
    {
        Hold h(g_schedule->lock);
        // Null once the session has ended or been forgotten; the line then runs without a session
        // and its output goes to the log.
        session = r->m_session.lock();
        line = r->m_commandLine;
        trace = r->m_trace;
    }
    // The session list lock is not held while the line runs, so the session's
    // own connection thread can send its output meanwhile; the reference
    // keeps the session alive.
    std::optional<Hold> sessionHold;
    // Serialises this run with the lines run by the session's own connection thread.
    if (session) sessionHold.emplace(session->CommandLock());
    if (trace) OVLTraceMessage("ProcessExecuteRequest:: %s", line.c_str());
    MonitorServer::ExecuteCommandLine(session.get(), line.c_str());

    std::vector<MonitorScheduledRequest*> doomed;
    {
        Hold h(g_schedule->lock);
        // Clearing m_queued lets a later expiry queue the request again. If a cancel or session
        // end marked it, or no further run is due, it is unlinked and deleted instead; the ||
        // skips Reschedule when it is marked.
        r->m_queued = false;
        if (r->m_deleteAfterRun || !Reschedule(r)) UnlinkForDelete(r, &doomed);
    }
    DeleteAll(doomed);
}

// Body of the schedule thread: wait for the event, clear it, then drain the queue, taking the
// schedule lock once per request so that expiries can append during a run. It returns only when
// stop is set.
void ProcessScheduledExecuteQueue() {
    // Makes the first wait fall through, so requests queued before the thread started are drained.
    SignalExecuteEvent();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(g_schedule->eventLock);
            g_schedule->eventCv.wait(g, [] { return g_schedule->signalled || g_schedule->stop; });
            if (g_schedule->stop) return;
            g_schedule->signalled = false;
        }
        for (;;) {
            MonitorScheduledRequest* r;
            {
                Hold h(g_schedule->lock);
                r = g_schedule->queue.GetFirst();
                if (r == nullptr) break;
                // Out of the queue; its queued flag stays set while it runs.
                g_schedule->queue.Unlink(r);
            }
            ProcessExecuteRequest(r);
        }
    }
}

// At session end: detached requests forget the session and stay; queued or
// running ones forget it and run once more; the rest are deleted.
void DropSessionRequests(const std::shared_ptr<MonitorSession>& session) {
    std::vector<MonitorScheduledRequest*> doomed;
    {
        Hold h(g_schedule->lock);
        // next is read before r may be unlinked.
        for (MonitorScheduledRequest* r = g_schedule->requests.GetFirst(); r != nullptr;) {
            MonitorScheduledRequest* next = g_schedule->requests.GetNext(r);
            if (SameSession(r->m_session, session)) {
                if (r->m_detached) {
                    r->m_session.reset();
                } else if (r->m_queued) {
                    r->m_session.reset();
                    r->m_deleteAfterRun = true;
                } else {
                    // The request is not queued, so once it is marked dead no expiry can bring it
                    // back.
                    r->Cancel();
                    UnlinkForDelete(r, &doomed);
                }
            }
            r = next;
        }
    }
    DeleteAll(doomed);
}

// Connection thread for one client. It counts itself in runningThreads and builds the session and
// its shell. On every path it closes the pipe and drops its reference before decrementing the
// count, so Shutdown's wait ends only after this thread is done with the session.
void ReceiveCommand(std::unique_ptr<NamedPipeServer> pipe) {
    ServerState& s = *g_server;
    {
        std::lock_guard<std::mutex> g(s.threadsLock);
        ++s.runningThreads;
    }
    std::string user = pipe->ClientUserName();
    auto session = std::make_shared<MonitorSession>(GetCurrentThreadId(), user, std::move(pipe),
                                                    s.nodeName, s.processName);
    {
        std::lock_guard<std::mutex> g(g_factoryLock);
        if (g_shellFactory)
            session->SetRegistryShell(g_shellFactory(*session, s.nodeName, s.processName));
    }
    bool added = false;
    {
        Hold h(s.activeSessionsLock);
        // A session whose thread id matches a listed session's is refused; its client gets no
        // prompt and its pipe is closed.
        added = std::none_of(s.sessions.begin(), s.sessions.end(),
                             [&](const auto& o) { return o->ThreadId() == session->ThreadId(); });
        if (added) s.sessions.push_back(session);
    }
    if (!added) {
        OVLTraceMessage(
            "MonitorServer::ReceiveCommand - Failure adding thread session for user %s.",
            user.c_str());
    } else {
        OVLTraceMessage("Monitor connection established in %s\\%s for user %s.", s.nodeName.c_str(),
                        s.processName.c_str(), user.c_str());
        std::vector<char> buf(MonitorServer::kRequestSize);
        for (;;) {
            session->SendMessage(kPrompt, std::strlen(kPrompt));
            if (session->DropRequested()) {
                OVLTraceMessage("Monitor connection requested to be dropped for user %s.",
                                user.c_str());
                break;
            }
            uint32_t n = 0;
            if (!session->Read(buf.data(), MonitorServer::kRequestSize, &n)) {
                uint32_t err = PlatformGetLastError();
                // Whatever went wrong concerns this client alone: only its
                // session ends.
                if (err == PIPE_ERROR_BROKEN_PIPE || err == PIPE_ERROR_INVALID_HANDLE)
                    OVLErrorMessageStatus(err, "Monitor connection dropped in %s\\%s for user %s.",
                                          s.nodeName.c_str(), s.processName.c_str(), user.c_str());
                else if (err == PIPE_ERROR_MORE_DATA)
                    OVLErrorMessageStatus(
                        err,
                        "Monitor command longer than %u bytes from user %s; connection closed.",
                        MonitorServer::kRequestSize, user.c_str());
                else
                    OVLErrorMessageStatus(err,
                                          "Error reading from pipe. Connection of user %s closed.",
                                          user.c_str());
                break;
            }
            // Bytes 0 and 1 are not read; a line without its zero byte ends
            // with the message.
            std::string line;
            // E.g. a 10-byte message with "reg_dir" and a zero from byte 2 gives the line
            // "reg_dir". An n of 2 or less still passes an empty line to ExecuteCommandLine.
            if (n > 2) line.assign(buf.data() + 2, strnlen(buf.data() + 2, n - 2));
            Hold h(session->CommandLock());
            MonitorServer::ExecuteCommandLine(session.get(), line.c_str());
        }
        // Called before the session list lock is taken, because that lock is never held while
        // another lock is taken.
        DropSessionRequests(session);
        Hold h(s.activeSessionsLock);
        s.sessions.erase(std::remove(s.sessions.begin(), s.sessions.end(), session),
                         s.sessions.end());
    }
    // A schedule run may still hold the session, but it is no longer listed, so its output then
    // goes to the log.
    session->ClosePipe();
    session.reset();
    {
        std::lock_guard<std::mutex> g(s.threadsLock);
        --s.runningThreads;
    }
    s.threadsDone.notify_all();
}

}  // namespace

// ---- MonitorSession -------------------------------------------------------------------

MonitorSession::MonitorSession(uint32_t threadId, std::string userName,
                               std::unique_ptr<NamedPipeServer> pipe, std::string nodeName,
                               std::string processName)
    : m_nodeName(std::move(nodeName)),
      m_processName(std::move(processName)),
      m_threadId(threadId),
      m_userName(std::move(userName)),
      m_pipe(std::move(pipe)),
      m_commandLock(LockObject::kUsageCriticalSection, nullptr, "SessionCommandLock") {}

// The shell goes first; its print callback refers to this session.
MonitorSession::~MonitorSession() {
    m_registryShell.reset();
    ClosePipe();
}

// The zero byte is appended so that text and terminator go out in a single Write; e.g. length 5
// writes 6 bytes.
bool MonitorSession::SendMessage(const char* text, size_t length) {
    if (!m_pipe) return false;
    std::string message(text, length);
    message.push_back('\0');
    return m_pipe->Write(message.data(), static_cast<uint32_t>(message.size()));
}

bool MonitorSession::Read(void* buffer, uint32_t size, uint32_t* bytesRead) {
    return m_pipe && m_pipe->Read(buffer, size, bytesRead);
}

void MonitorSession::ClosePipe() {
    if (m_pipe) m_pipe->Close();
}

void MonitorSession::InterruptPipe() {
    if (m_pipe) m_pipe->Interrupt();
}

// ReceiveCommand calls the factory under the same mutex, so it is never replaced in mid-call.
void SetMonitorShellFactory(MonitorShellFactory factory) {
    std::lock_guard<std::mutex> g(g_factoryLock);
    g_shellFactory = std::move(factory);
}

// ---- Output -------------------------------------------------------------------------------

void MonitorSessionPrint(MonitorSession* session, const char* text, bool trace) {
    // Before Init or after Shutdown nothing is sent or logged.
    if (!g_initialized.load()) return;
    if (text == nullptr) text = "";
    // An unlisted session (null, refused or ended) gets nothing; its text is logged instead.
    std::shared_ptr<MonitorSession> live = FindListed(session);
    if (live) {
        const size_t length = std::strlen(text);
        size_t offset = 0;
        // The do-while sends one empty message for empty text, which ends a reply. Between pieces
        // the session is looked up again; e.g. 10000 bytes go out as 4096, 4096 and 1808.
        do {
            if (offset > 0 && !FindListed(session)) {
                OVLTraceMessage("Active session terminated.");
                break;
            }
            size_t piece = std::min(length - offset, MonitorServer::kReplyPiece);
            // After a failed write the rest is not sent; the text is logged only when trace is
            // set.
            if (!live->SendMessage(text + offset, piece)) break;
            offset += piece;
        } while (offset < length);
    }
    if (trace || !live) LogText(text);
}

// ---- MonitorServer ----------------------------------------------------------------------

void MonitorServer::Init(const char* registryBase, const char* processName) {
    std::lock_guard<std::mutex> g(g_initLock);
    if (g_initialized.load()) {
        OVLTraceMessage("MonitorServer::Init - Trying to re-initialize MonitorServer");
        return;
    }
    MonitorCommandsLinked();
    // The node is whatever follows the first backslash, or the whole base if there is none; e.g.
    // base A\B\C with process P gives node B\C and pipe B\C\PCmdPipe.
    std::string base = registryBase ? registryBase : "";
    size_t slash = base.find('\\');
    // Allocated once and kept across Shutdown, so a later Init reuses them.
    if (g_server == nullptr) g_server = new ServerState;
    if (g_schedule == nullptr) g_schedule = new ScheduleState;
    ServerState& s = *g_server;
    s.nodeName = Cut(slash == std::string::npos ? base : base.substr(slash + 1), kMaxName);
    s.processName = Cut(processName ? processName : "", kMaxName);
    s.pipeName = s.nodeName + "\\" + s.processName + "CmdPipe";
    OVLTraceMessage("Monitor Server pipe %s enabled for %s\\%s", s.pipeName.c_str(),
                    s.nodeName.c_str(), s.processName.c_str());
    // Sessions check the flag: set it before the first client can come.
    g_initialized.store(true);
    // ReceiveCommand runs on whichever thread the listener calls back on, and records that
    // thread's id as the session's id.
    s.listener = std::make_unique<NamedPipeListener>(
        s.pipeName.c_str(),
        [](std::unique_ptr<NamedPipeServer> pipe) {
            if (g_initialized.load()) ReceiveCommand(std::move(pipe));
        },
        4096, 4096, 3000, PIPE_OPEN_MODE_DUPLEX, 255, 0);

    {
        // Resets the event for a restart, since Shutdown left stop set.
        std::lock_guard<std::mutex> e(g_schedule->eventLock);
        g_schedule->signalled = true;
        g_schedule->stop = false;
    }
    try {
        g_schedule->thread = std::thread(ProcessScheduledExecuteQueue);
    } catch (const std::system_error& e) {
        errno = e.code().value();
        OVLFailMessageErrno(
            "MonitorServer::Init - Error from _beginthread creating thread to manage "
            "m_ScheduleServerThread.");
    }
}

bool MonitorServer::IsInitialized() {
    return g_initialized.load();
}

std::string MonitorServer::PipeName() {
    return g_server ? g_server->pipeName : std::string();
}

void MonitorServer::WaitUntilListening() {
    if (g_server && g_server->listener) g_server->listener->WaitUntilBound();
}

void MonitorServer::Shutdown() {
    std::lock_guard<std::mutex> g(g_initLock);
    if (!g_initialized.load()) return;
    ServerState& s = *g_server;
    s.listener.reset();  // no new clients
    {
        Hold h(s.activeSessionsLock);
        // Only the drop flag and pipe calls happen under the list lock; the woken read fails and
        // the thread leaves its loop.
        for (const auto& session : s.sessions) {
            session->RequestDrop();
            session->InterruptPipe();
        }
    }
    {
        std::unique_lock<std::mutex> t(s.threadsLock);
        // Waits at most 10 seconds; threads still running are only logged, and shutdown goes on.
        if (!s.threadsDone.wait_for(t, std::chrono::seconds(10),
                                    [&] { return s.runningThreads == 0; }))
            OVLTraceMessage("MonitorServer: %d session threads still running.", s.runningThreads);
    }
    // Idle requests are deleted at once; queued or running ones are only marked, and the schedule
    // thread deletes them after their run, hence the wait below.
    CancelSchedule(-1);
    // Polls up to 40 times at 250 ms, about 10 seconds, releasing the schedule lock before each
    // sleep.
    for (int i = 0; i < 40; ++i) {
        {
            Hold h(g_schedule->lock);
            if (g_schedule->requests.GetCount() == 0) break;
        }
        OVLTraceMessage("MonitorServer: Waiting for scheduled request to be deleted...");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    {
        // stop is set only after that wait, so the thread keeps draining marked requests until
        // then.
        std::lock_guard<std::mutex> e(g_schedule->eventLock);
        g_schedule->stop = true;
    }
    g_schedule->eventCv.notify_all();
    if (g_schedule->thread.joinable()) g_schedule->thread.join();
    // Cleared last, so output from the final runs still reaches sessions or the log.
    g_initialized.store(false);
}

void MonitorServer::ExecuteCommandLine(MonitorSession* session, const char* line) {
    if (!g_initialized.load()) return;
    Reader reader;
    std::string output;
    // Each line gets a new Reader, so no reader state carries over to the next line. The final
    // empty print sends the lone zero byte that ends the reply, even when there was no output.
    reader.ExecuteSessionLine(line, session, &output);
    if (!output.empty()) MonitorSessionPrint(session, output, false);
    MonitorSessionPrint(session, "", false);
}

int64_t MonitorServer::CurrentTime() {
    if (TimerMaster* m = GetTimerMaster()) return UnixSecondsFromFileTime(m->GetCurrentTime());
    return static_cast<int64_t>(std::time(nullptr));
}

int32_t MonitorServer::AddScheduledRequest(MonitorScheduledRequest* request,
                                           uint32_t delaySeconds) {
    // The timer is armed under the schedule lock, so an immediate expiry blocks in
    // AddExecuteRequest until the request is listed.
    request->m_id = ++g_nextRequestId;
    Hold h(g_schedule->lock);
    g_schedule->requests.Append(request);
    request->ScheduleAfter(delaySeconds);
    return request->m_id;
}

void MonitorServer::AddExecuteRequest(MonitorScheduledRequest* request) {
    bool wasEmpty;
    {
        Hold h(g_schedule->lock);
        // Runs on the timer thread at expiry. pending is cleared in every case; a dead request is
        // not queued, and a queued or running one is not added twice.
        request->m_pending = false;
        if (request->m_dead || request->m_queued) return;
        wasEmpty = g_schedule->queue.GetCount() == 0;
        g_schedule->queue.Append(request);
        request->m_queued = true;
    }
    // Only an append to an empty queue signals; a non-empty queue was already signalled and will
    // be drained.
    if (wasEmpty) SignalExecuteEvent();
}

bool MonitorServer::CancelSchedule(int32_t id) {
    if (g_schedule == nullptr) return false;
    bool marked = false;
    std::vector<MonitorScheduledRequest*> doomed;
    {
        Hold h(g_schedule->lock);
        // An expiry already under way finds the request queued (and then
        // marked here) or dead, so no pause is needed after the cancel.
        for (MonitorScheduledRequest* r = g_schedule->requests.GetFirst(); r != nullptr;) {
            MonitorScheduledRequest* next = g_schedule->requests.GetNext(r);
            // -1 matches every request and the loop goes on; a specific id stops at its first
            // match.
            if (id == -1 || r->m_id == id) {
                r->Cancel();
                // A queued or running request is only marked, and ProcessExecuteRequest deletes it
                // after the run. E.g. cancelling id 3 while its line runs returns true, and it
                // stays counted until the run ends.
                if (r->m_queued) {
                    r->m_deleteAfterRun = true;
                    marked = true;
                } else {
                    UnlinkForDelete(r, &doomed);
                }
                if (id != -1) break;
            }
            r = next;
        }
    }
    DeleteAll(doomed);
    // False for an unknown id or for a request that was deleted here at once.
    return marked;
}

void MonitorServer::ListSchedule(MonitorSession* session) {
    std::vector<std::string> lines;
    lines.push_back(
        "Trc       ID       Int StartDateTime                            CommandLine\n");
    lines.push_back(
        "--- --------    ------ ---------------------------------------- -----------\n");
    if (g_schedule != nullptr) {
        Hold h(g_schedule->lock);
        for (MonitorScheduledRequest* r = g_schedule->requests.GetFirst(); r != nullptr;
             r = g_schedule->requests.GetNext(r)) {
            char row[256];
            // Trace flag, id (width 8), interval (width 6) and start time (padded to 40) are cut
            // to fit 256 bytes before the command line is appended.
            std::snprintf(row, sizeof row, "%-3s %8d -- %6d %-40s", r->m_trace ? "Yes" : " No",
                          r->m_id, r->m_interval, LongDateTime(r->m_startTime).c_str());
            lines.push_back(row + (" " + r->m_commandLine) + "\n");
        }
    }
    // Sent after the lock is released: sending takes the session list lock.
    for (const std::string& l : lines) MonitorSessionPrint(session, l, false);
}

size_t MonitorServer::ScheduledRequestCount() {
    if (g_schedule == nullptr) return 0;
    Hold h(g_schedule->lock);
    return static_cast<size_t>(g_schedule->requests.GetCount());
}

bool MonitorServer::IsRequestPending(int32_t id) {
    if (g_schedule == nullptr) return false;
    Hold h(g_schedule->lock);
    for (MonitorScheduledRequest* r = g_schedule->requests.GetFirst(); r != nullptr;
         r = g_schedule->requests.GetNext(r))
        if (r->m_id == id) return r->IsPending();
    // An unknown id also gives false.
    return false;
}

size_t MonitorServer::SessionCount() {
    if (g_server == nullptr) return 0;
    Hold h(g_server->activeSessionsLock);
    return g_server->sessions.size();
}
