/*
 * Runs a test peer over one TCP or TLS connection. Connect starts two threads. The reader thread
 * cuts the stream into frames (an 8-byte header of body length then type, then the body), records
 * them under m_lock and answers NEW_TASK and TERMINATE_DIALOGUE_REQ. The timer thread sends
 * delayed writes, scheduled disconnects and heartbeats. Writes made on the reader thread collect
 * in m_answersOut and leave before the reader next waits for data; writes from other threads go
 * straight out under m_ioLock. Test-side waits sleep on m_cv, which is notified when frames are
 * recorded and when reading ends.
 */
#include "testing/peers/MediaRoutingSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mediarouting/MRWire.h"
#include "mediarouting/MR_Messages.h"

namespace {

// The buffer is the message length plus the 8-byte header; a failed encode returns an empty
// vector, which writes nothing when sent.
std::vector<uint8_t> EncodeMsg(const MR_Message& msg) {
    std::vector<uint8_t> out(msg.GetMessageLength() + 8);
    std::string errors;
    if (!msg.Encode(out.data(), static_cast<uint32_t>(out.size()), errors)) return {};
    return out;
}

// The simulator whose reader runs on this thread: what it writes is gathered
// and sent once every frame already received has been handled.
thread_local const MediaRoutingSim* t_reading = nullptr;

// Callers ignore the result and retry their read or write, so this acts as a sleep of at most ms
// that ends early when the fd is ready.
bool WaitFd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms) > 0;
}

}  // namespace

MediaRoutingSim::MediaRoutingSim(MRSimOptions options) : m_options(std::move(options)) {}

MediaRoutingSim::~MediaRoutingSim() {
    Close();
}

// The TLS handshake runs while the socket still blocks, bounded by a 5-second receive timeout.
// Only afterwards is the socket made non-blocking, and the threads start last, once m_connected is
// true. If the handshake fails, Shut leaves the descriptor open and Close releases it.
bool MediaRoutingSim::Connect() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_options.port);
    // inet_pton takes only a numeric IPv4 address; a host name fails here.
    if (inet_pton(AF_INET, m_options.host.c_str(), &a.sin_addr) != 1) return false;
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    int on = 1;
    // Frames are small, so they go out without waiting to be coalesced.
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (m_options.tls) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        if (!m_options.clientCertFile.empty()) {
            // The key file is read only when a certificate file is set.
            SSL_CTX_use_certificate_file(m_ctx, m_options.clientCertFile.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(m_ctx, m_options.clientKeyFile.c_str(), SSL_FILETYPE_PEM);
        }
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        timeval tv{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_connect(m_ssl) != 1) {
            Shut();
            return false;
        }
    }
    // From here on, reads and writes return EAGAIN or WANT_READ/WANT_WRITE instead of blocking.
    // This lets ReadExact release m_ioLock between attempts so a writer on another thread can get
    // in.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_stop = false;
    m_connected = true;
    m_reader = std::thread([this] { ReaderLoop(); });
    m_timer = std::thread([this] { TimerLoop(); });
    return true;
}

// Shuts both directions without closing the descriptor, so the reader's next read returns 0 or an
// error and its loop ends, while the fd number stays valid for a thread still using it.
void MediaRoutingSim::Shut() {
    std::lock_guard<std::mutex> g(m_ioLock);
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
    m_connected = false;
}

// Setting m_stop first makes both loops exit at their next check; Shut wakes the reader from the
// socket and notify_all wakes the timer. SSL objects and the fd are freed only after both joins,
// since either thread may still be inside an SSL call. A second call finds nothing left to join or
// free.
void MediaRoutingSim::Close() {
    m_stop = true;
    Shut();
    m_cv.notify_all();
    if (m_reader.joinable()) m_reader.join();
    if (m_timer.joinable()) m_timer.join();
    std::lock_guard<std::mutex> g(m_ioLock);
    if (m_ssl) SSL_free(m_ssl);
    if (m_ctx) SSL_CTX_free(m_ctx);
    m_ssl = nullptr;
    m_ctx = nullptr;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

// Serves bytes from the 64 KiB read-ahead buffer m_in and refills it with whatever one read
// returns, so a single read can carry many frames. A read of 0 is not treated as "again", so end
// of stream returns false, as do m_stop and hard errors.
bool MediaRoutingSim::ReadExact(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (m_inHead < m_inTail) {
            const size_t take = std::min(m_inTail - m_inHead, n - got);
            std::memcpy(p + got, m_in.data() + m_inHead, take);
            m_inHead += take;
            got += take;
            continue;
        }
        // Everything received so far is answered: send the answers before waiting.
        FlushAnswers();
        if (m_stop) return false;
        int r;
        bool again = false;
        {
            std::lock_guard<std::mutex> g(m_ioLock);
            if (m_ssl) {
                // Overwriting m_in from its start loses nothing: this point is reached only once
                // m_inHead has caught up with m_inTail.
                r = SSL_read(m_ssl, m_in.data(), static_cast<int>(m_in.size()));
                if (r <= 0) {
                    const int e = SSL_get_error(m_ssl, r);
                    again = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
                }
            } else {
                ssize_t k = recv(m_fd, m_in.data(), m_in.size(), 0);
                r = static_cast<int>(k);
                again = k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            }
        }
        if (r > 0) {
            m_inHead = 0;
            m_inTail = static_cast<size_t>(r);
            continue;
        }
        if (!again) return false;
        // Waiting at most 50 ms keeps m_stop checked regularly even when no data arrives.
        WaitFd(m_fd, POLLIN, 50);
    }
    return true;
}

// Only the reader thread of this same simulator buffers; any other thread, including another
// simulator's reader, writes at once. A buffered write returns true even if the later send fails.
bool MediaRoutingSim::WriteAll(const uint8_t* p, size_t n) {
    if (t_reading == this) {
        m_answersOut.insert(m_answersOut.end(), p, p + n);
        // A long batch is answered as it goes: the first answers need not
        // wait for the last request to be read.
        if (m_answersOut.size() >= kAnswerBatchBytes) FlushAnswers();
        return true;
    }
    return WriteNow(p, n);
}

// The batch is cleared whether or not the send succeeds.
void MediaRoutingSim::FlushAnswers() {
    if (m_answersOut.empty()) return;
    WriteNow(m_answersOut.data(), m_answersOut.size());
    m_answersOut.clear();
}

// Holds m_ioLock for the whole buffer so frames from the reader and timer threads never
// interleave, resuming partial writes from sent. It gives up on a hard error, or on a retry once
// more than 5 seconds have passed since it started.
bool MediaRoutingSim::WriteNow(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> g(m_ioLock);
    if (!m_connected || m_fd < 0) return false;
    size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent < n) {
        int r;
        bool again = false;
        if (m_ssl) {
            r = SSL_write(m_ssl, p + sent, static_cast<int>(n - sent));
            if (r <= 0) {
                const int e = SSL_get_error(m_ssl, r);
                again = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
            }
        } else {
            ssize_t k = send(m_fd, p + sent, n - sent, MSG_NOSIGNAL);
            r = static_cast<int>(k);
            again = k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (!again || std::chrono::steady_clock::now() > end) return false;
        // POLLIN is watched too because a TLS write can report WANT_READ.
        WaitFd(m_fd, POLLOUT | POLLIN, 50);
    }
    return true;
}

// Stored frames keep their header so decoders get the whole frame: a header announcing a 12-byte
// body gives a 20-byte f.bytes. A body over 65536 bytes or any failed read ends reading for good.
void MediaRoutingSim::ReaderLoop() {
    t_reading = this;
    std::vector<uint8_t> header(8);
    while (!m_stop) {
        if (!ReadExact(header.data(), 8)) break;
        const uint32_t body = mrwire::GetU32(header.data());
        if (body > 65536) break;
        MRSimFrame f;
        f.type = mrwire::GetU32(header.data() + 4);
        f.bytes = header;
        f.bytes.resize(8 + body);
        if (!ReadExact(f.bytes.data() + 8, body)) break;
        HandleFrame(std::move(f));
    }
    // Unsent answers are dropped. m_connected is cleared under m_lock so a WaitDisconnected caller
    // between its predicate check and its wait cannot miss the notify.
    t_reading = nullptr;
    m_answersOut.clear();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_connected = false;
    }
    m_cv.notify_all();
}

// Wakes every 5 ms or on notify and moves due entries out under m_lock. It then sends them with
// the lock released, since a write takes m_ioLock and may retry for seconds. Entries due together
// go out in the order they were scheduled, not by due time. lastHeartbeat starts at thread start,
// so the first heartbeat leaves one interval after Connect.
void MediaRoutingSim::TimerLoop() {
    auto lastHeartbeat = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(m_lock);
    while (!m_stop) {
        m_cv.wait_for(g, std::chrono::milliseconds(5));
        const auto now = std::chrono::steady_clock::now();
        std::vector<Scheduled> due;
        for (auto it = m_scheduled.begin(); it != m_scheduled.end();) {
            if (it->when <= now) {
                due.push_back(std::move(*it));
                it = m_scheduled.erase(it);
            } else {
                ++it;
            }
        }
        const bool beat =
            m_options.autoHeartbeat && m_options.heartbeatIntervalMs > 0 &&
            now - lastHeartbeat >= std::chrono::milliseconds(m_options.heartbeatIntervalMs);
        g.unlock();
        for (auto& s : due) {
            if (s.disconnect)
                Shut();
            else
                WriteAll(s.bytes.data(), s.bytes.size());
        }
        if (beat) {
            lastHeartbeat = now;
            SendHeartbeatReq(m_nextInvoke++);
        }
        g.lock();
    }
}

// A zero-delay write skips the queue: it joins the batch on the reader thread and goes out at once
// elsewhere. A disconnect is always queued, even at delay 0, so Shut runs on the timer thread.
void MediaRoutingSim::Schedule(uint32_t delayMs, std::vector<uint8_t> bytes, bool disconnect) {
    if (disconnect && t_reading == this) FlushAnswers();  // what was answered goes out first
    if (delayMs == 0 && !disconnect) {
        WriteAll(bytes.data(), bytes.size());
        return;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_scheduled.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs),
                           std::move(bytes), disconnect});
    m_cv.notify_all();
}

// Only NEW_TASK and, with answerTerminate, TERMINATE_DIALOGUE_REQ are decoded; other types are
// only recorded. A frame that fails to decode is recorded and not answered. With keepTasks off,
// NEW_TASKs are neither recorded nor listed but still reach the hook and get answered. A terminate
// request for dialogue 0 gets no response, since 0 means none here.
void MediaRoutingSim::HandleFrame(MRSimFrame frame) {
    const uint32_t type = frame.type;
    MRSimNewTask task;
    bool newTask = false;
    int32_t terminateDialogue = 0;
    if (type == Msg_NewTask::kType) {
        Msg_NewTask msg;
        std::string errors;
        if (msg.Decode(frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()), errors)) {
            newTask = true;
            task.dialogueID = msg.GetDialogueID();
            task.preferredAgent = msg.GetPreferredAgent();
            task.scriptSelector = msg.GetScriptSelector();
            const auto& field = msg.Field(Msg_NewTask::kApplicationString1);
            task.hasPhoneNumber = field.IsPresent();
            task.phoneNumber = msg.GetApplicationString1();
            for (const Element_ECCValue* e = msg.GetECCValues(); e; e = e->Next())
                task.variables.emplace_back(e->GetName(), e->GetValue());
        }
    } else if (type == Msg_TerminateDialogueReq::kType && m_options.answerTerminate) {
        Msg_TerminateDialogueReq msg;
        std::string errors;
        if (msg.Decode(frame.bytes.data(), static_cast<uint32_t>(frame.bytes.size()), errors))
            terminateDialogue = msg.GetDialogueID();
    }
    std::function<void(const MRSimNewTask&)> hook;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!newTask || m_options.keepTasks) {
            m_frames.push_back(std::move(frame));
            if (newTask) m_newTasks.push_back(task);
        }
        // The hook is copied under the lock and called outside it, so it can call Count, WaitFor
        // or the Send methods without deadlock; its sends are batched like any reader-thread
        // write.
        hook = m_hook;
    }
    m_cv.notify_all();
    if (newTask) {
        if (hook) {
            // A hook may wait on the dialer, which may wait on the answers before.
            if (t_reading == this) FlushAnswers();
            hook(task);
        }
        AnswerNewTask(task);
    }
    if (terminateDialogue) {
        Msg_TerminateDialogueResp resp;
        resp.SetDialogueID(terminateDialogue);
        resp.SetSendSeqNo(3);
        resp.SetInvokeID(m_nextInvoke++);
        resp.SetStatus(0);
        auto bytes = EncodeMsg(resp);
        WriteAll(bytes.data(), bytes.size());
    }
}

// Takes the next queued answer, or the default, then acts on the fault mode. With agent 5001 and
// agentCount 3, successive answers name 5001, 5002, 5003, 5001. m_agentTurn counts across all
// rotating answers, so mixing counts shifts the start. A negative agent, as AgentMinusOne gives,
// is neither rotated nor counted.
void MediaRoutingSim::AnswerNewTask(const MRSimNewTask& task) {
    MRSimAnswer answer;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_answers.empty()) {
            answer = m_answers.front();
            m_answers.pop_front();
        } else {
            answer = m_default;
        }
    }
    switch (m_fault.load()) {
        case MRSimFault::Silence:
            return;
        case MRSimFault::DisconnectMidTask:
            Schedule(answer.delayMs, {}, true);
            return;
        case MRSimFault::RoutingDisabled: {
            Msg_RoutingDisabledEvent msg;
            msg.SetReason(301);
            Schedule(answer.delayMs, EncodeMsg(msg));
            return;
        }
        case MRSimFault::AgentMinusOne:
            answer.fail = false;
            answer.agent = -1;
            break;
        default:
            break;
    }
    // Filling the skill group from the request means the -1 of DoThisWithTaskFrame shows up only
    // in frames built without a NEW_TASK.
    if (!answer.skillGroup) answer.skillGroup = task.preferredAgent;
    std::vector<uint8_t> bytes;
    if (answer.fail) {
        bytes = NewTaskFailureFrame(task.dialogueID, answer.reason);
    } else {
        int32_t agent = answer.agent;
        int32_t taskLow = 0;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (answer.agentCount > 1 && agent >= 0)
                agent +=
                    static_cast<int32_t>(m_agentTurn++ % static_cast<uint32_t>(answer.agentCount));
            taskLow = m_nextTaskLow++;
        }
        bytes = DoThisWithTaskFrame(task.dialogueID, taskLow, answer, agent);
    }
    if (m_fault.load() == MRSimFault::MalformedFrames && bytes.size() > 12) {
        // The header announces the whole body; the body ends early with a
        // field cut in half.
        const uint32_t body = static_cast<uint32_t>(bytes.size() - 8 - 6);
        bytes.resize(8 + body);
        mrwire::PutU32(bytes.data(), body);
    }
    Schedule(answer.delayMs, std::move(bytes));
}

std::vector<uint8_t> MediaRoutingSim::DoThisWithTaskFrame(int32_t dialogueID, int32_t taskLow,
                                                          const MRSimAnswer& answer,
                                                          int32_t agent) {
    Msg_DoThisWithTask msg;
    msg.SetDialogueID(dialogueID);
    msg.SetSendSeqNo(2);
    // The first and last parts of the task ID are fixed; only taskLow, taken from m_nextTaskLow by
    // the caller, differs between answers.
    msg.SetPyxTaskID(150000, taskLow, 1);
    msg.SetSkillGroup(answer.skillGroup.value_or(-1));
    msg.SetService(answer.service);
    msg.SetAgent(agent);
    msg.SetAgentInfo(answer.agentInfo.c_str());
    msg.SetLabel(answer.label.c_str());
    return EncodeMsg(msg);
}

std::vector<uint8_t> MediaRoutingSim::NewTaskFailureFrame(int32_t dialogueID, int32_t reason) {
    Msg_NewTaskFailureEvent msg;
    msg.SetDialogueID(dialogueID);
    msg.SetSendSeqNo(2);
    msg.SetReasonCode(reason);
    return EncodeMsg(msg);
}

// Counting OPEN_RESP frames first makes WaitFor wait for a new one rather than one left from an
// earlier session. The newest OPEN_RESP is then decoded and must carry status 0.
bool MediaRoutingSim::OpenSession(std::chrono::milliseconds limit) {
    const size_t before = Count(Msg_OpenResp::kType);
    if (!SendOpenReq(m_nextInvoke++, m_options.heartbeatIntervalMs, m_options.interfaceRev))
        return false;
    MRSimFrame resp;
    if (!WaitFor(Msg_OpenResp::kType, before + 1, &resp, limit)) return false;
    Msg_OpenResp msg;
    std::string errors;
    if (!msg.Decode(resp.bytes.data(), static_cast<uint32_t>(resp.bytes.size()), errors) ||
        msg.GetStatus() != 0)
        return false;
    if (m_options.enableRouting) return SendRoutingEnabled();
    return true;
}

void MediaRoutingSim::SetDefaultAnswer(const MRSimAnswer& answer) {
    std::lock_guard<std::mutex> g(m_lock);
    m_default = answer;
}

void MediaRoutingSim::QueueAnswer(const MRSimAnswer& answer) {
    std::lock_guard<std::mutex> g(m_lock);
    m_answers.push_back(answer);
}

void MediaRoutingSim::SetNewTaskHook(std::function<void(const MRSimNewTask&)> hook) {
    std::lock_guard<std::mutex> g(m_lock);
    m_hook = std::move(hook);
}

// Goes through WriteAll, so called from the hook on the reader thread it is batched with the
// answers.
bool MediaRoutingSim::SendRaw(const std::vector<uint8_t>& bytes) {
    return WriteAll(bytes.data(), bytes.size());
}

bool MediaRoutingSim::SendOpenReq(int32_t invokeID, int32_t heartbeatMs, int16_t rev) {
    Msg_OpenReq msg;
    msg.SetInvokeID(invokeID);
    msg.SetHeartbeatInterval(heartbeatMs);
    msg.SetMsgInterfaceRev(rev);
    msg.SetHostname(m_options.hostname.c_str());
    msg.SetVersionNumber(m_options.version.c_str());
    return SendRaw(EncodeMsg(msg));
}

bool MediaRoutingSim::SendHeartbeatReq(int32_t invokeID) {
    Msg_HeartbeatReq msg;
    msg.SetInvokeID(invokeID);
    msg.SetTimeStamp(0, 0, 0);
    return SendRaw(EncodeMsg(msg));
}

bool MediaRoutingSim::SendCloseReq(int32_t invokeID, int32_t status) {
    Msg_CloseReq msg;
    msg.SetInvokeID(invokeID);
    msg.SetStatus(status);
    return SendRaw(EncodeMsg(msg));
}

bool MediaRoutingSim::SendRoutingEnabled() {
    // No fields: the frame is its header alone.
    std::vector<uint8_t> frame(8);
    mrwire::PutU32(frame.data(), 0);
    mrwire::PutU32(frame.data() + 4, Msg_RoutingEnabledEvent::kType);
    return SendRaw(frame);
}

bool MediaRoutingSim::SendRoutingDisabled(int32_t reason) {
    Msg_RoutingDisabledEvent msg;
    msg.SetReason(reason);
    return SendRaw(EncodeMsg(msg));
}

// Kept NEW_TASKs are searched newest first, so the latest request with that dialogue ID supplies
// the group, and the search stops once one is set. The agent is used as given, with no rotation.
bool MediaRoutingSim::SendDoThisWithTask(int32_t dialogueID, const MRSimAnswer& answer) {
    MRSimAnswer resolved = answer;
    int32_t taskLow = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_newTasks.rbegin(); !resolved.skillGroup && it != m_newTasks.rend(); ++it)
            if (it->dialogueID == dialogueID) resolved.skillGroup = it->preferredAgent;
        taskLow = m_nextTaskLow++;
    }
    return SendRaw(DoThisWithTaskFrame(dialogueID, taskLow, resolved, answer.agent));
}

bool MediaRoutingSim::SendNewTaskFailure(int32_t dialogueID, int32_t reason) {
    Msg_NewTaskFailureEvent msg;
    msg.SetDialogueID(dialogueID);
    msg.SetSendSeqNo(2);
    msg.SetReasonCode(reason);
    return SendRaw(EncodeMsg(msg));
}

bool MediaRoutingSim::SendCancel(int32_t dialogueID, int32_t sendSeqNo, int32_t invokeID) {
    Msg_Cancel msg;
    msg.SetDialogueID(dialogueID);
    msg.SetSendSeqNo(sendSeqNo);
    msg.SetInvokeID(invokeID);
    // The same ID fills both the invoke ID and the request invoke ID.
    msg.SetRequestInvokeID(invokeID);
    return SendRaw(EncodeMsg(msg));
}

bool MediaRoutingSim::SendRunScript(int32_t dialogueID, int32_t sendSeqNo, int32_t invokeID) {
    Msg_RunApplicationScriptReq msg;
    msg.SetDialogueID(dialogueID);
    msg.SetSendSeqNo(sendSeqNo);
    msg.SetInvokeID(invokeID);
    msg.SetScriptID("script");
    msg.SetScriptConfiguration("config");
    return SendRaw(EncodeMsg(msg));
}

// Returns a copy, so the caller can read it while the reader keeps appending.
std::vector<MRSimFrame> MediaRoutingSim::Frames() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_frames;
}

size_t MediaRoutingSim::Count(uint32_t type) const {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<size_t>(std::count_if(m_frames.begin(), m_frames.end(),
                                             [&](const MRSimFrame& f) { return f.type == type; }));
}

// Rescans every frame on each wakeup and returns once count is reached, so Count(type) + 1 waits
// for the next one. out gets the newest frame of the type, which may be past the count-th if more
// arrived. On timeout out is left untouched.
bool MediaRoutingSim::WaitFor(uint32_t type, size_t count, MRSimFrame* out,
                              std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> g(m_lock);
    const bool ok = m_cv.wait_for(g, limit, [&] {
        size_t n = 0;
        for (const auto& f : m_frames) n += f.type == type;
        return n >= count;
    });
    if (ok && out) {
        for (auto it = m_frames.rbegin(); it != m_frames.rend(); ++it)
            if (it->type == type) {
                *out = *it;
                break;
            }
    }
    return ok;
}

std::vector<MRSimNewTask> MediaRoutingSim::NewTasks() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_newTasks;
}

// Returns true at once when never connected or already cut off; m_connected is cleared by Shut and
// by the reader's exit.
bool MediaRoutingSim::WaitDisconnected(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, limit, [&] { return !m_connected.load(); });
}
