/*
 * Simulates a CTI server with two sides, A and B, each listening on loopback, of which one is the
 * active side at a time. A thread per side accepts one connection at a time and Serve reads its
 * stream, splits it into frames, decodes them, records them and hands each to Answer. Answer picks
 * a test-set responder, a set failure status or a built-in confirmation, and every write to a side
 * goes through that side's write lock, optionally queued while a batch is open. Stop sets m_stop,
 * joins the player thread, shuts each connection down, joins the side threads and closes the
 * listeners.
 */
#include "testing/peers/CtiServerSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "cti/BaseMSG.h"
#include "cti/CTIFrame.h"
#include "cti/CTIMessages.h"
#include "cti/CTIWire.h"

namespace {

// The confirmation of each request the dialer sends.
struct RequestAnswer {
    uint32_t request;
    uint32_t confirmation;
};
constexpr RequestAnswer kAnswers[] = {
    {26, 27},    // SET_CALL_DATA
    {32, 33},    // CLIENT_EVENT_REPORT
    {36, 37},    // QUERY_AGENT_STATE
    {42, 43},    // ANSWER_CALL
    {44, 45},    // CLEAR_CALL
    {46, 47},    // CLEAR_CONNECTION
    {56, 57},    // MAKE_CALL
    {78, 79},    // QUERY_DEVICE_INFO
    {114, 115},  // QUERY_SKILL_GROUP_STATISTICS
    {131, 132},  // AGENT_DESK_SETTINGS
    {141, 142},  // SET_DEVICE_ATTRIBUTES
};

// Linear scan of kAnswers; for example 56 gives 57, and a request with no entry gives 0, so
// AnswerBuiltIn sends nothing and returns false.
uint32_t ConfirmationOf(uint32_t request) {
    for (const RequestAnswer& a : kAnswers)
        if (a.request == request) return a.confirmation;
    return 0;
}

// Does nothing when the message class has no such element, so callers can set fields without
// checking the class first.
void SetNumber(BaseMSG& m, uint32_t id, uint32_t value) {
    if (BaseElement* e = m.FindElement(id, 0, false)) e->SetNumber(value);
}

// Copies a field of the request into the answer when the request has it.
void CopyNumber(BaseMSG& from, BaseMSG& to, uint32_t id) {
    BaseElement* e = from.FindElement(id, 0, false);
    uint32_t value = 0;
    // Copies only when the element exists and is present in the request and its number can be
    // read; a target class without the element ignores it.
    if (e && e->IsPresent() && e->GetNumber(value)) SetNumber(to, id, value);
}

void CopyText(BaseMSG& from, BaseMSG& to, uint32_t fromId, uint32_t toId) {
    // Both classes must have the element and the request must carry it; otherwise the answer keeps
    // its own value.
    if (from.FindElement(fromId, 0, false) && from.Present(fromId) &&
        to.FindElement(toId, 0, false))
        to.SetSTRING(toId, from.GetSTRING(fromId));
}

// Builds a header only, with no body: the body length goes at offset 0 and the type at offset 4,
// so the frame's full size is kHeaderSize plus length.
std::vector<uint8_t> Header(uint32_t length, uint32_t type) {
    std::vector<uint8_t> h(ctiframe::kHeaderSize);
    ctiwire::PutU32(h.data(), length);
    ctiwire::PutU32(h.data() + 4, type);
    return h;
}

}  // namespace

// Stop checks joinable threads and open descriptors first, so a Stop already made before the
// destructor has nothing left to repeat.
CtiServerSim::~CtiServerSim() {
    Stop();
}

// Fills every mandatory element that is absent and applies to kVersion with an empty string, empty
// bytes or the number 0, so a test can build a message with only the fields it cares about. The
// missing elements are collected first and filled after the walk ends.
void CtiServerSim::FillMandatory(BaseMSG& m) {
    std::vector<BaseElement*> missing;
    m.ForEachElement([&](BaseElement* e) {
        if (e->IsMandatory() && !e->IsPresent() && e->MinVersion() <= kVersion)
            missing.push_back(e);
        return true;
    });
    for (BaseElement* e : missing) {
        switch (e->Kind()) {
            case CTIKind::kSTRING:
                m.SetSTRING(e->ElementId(), "", e->Occurrence());
                break;
            case CTIKind::kUNSPEC:
                m.SetUNSPEC(e->ElementId(), nullptr, 0, e->Occurrence());
                break;
            default:
                e->SetNumber(0);
                break;
        }
    }
    // A number whose 0 is no valid value (an event cause, a system event)
    // takes the "none" values or 1 instead.
    constexpr uint32_t kOthers[] = {0xFFFF, 0xFFFFFFFF, 1};
    std::vector<std::pair<BaseElement*, size_t>> tried;
    // Up to 32 rounds; each round fixes the element that Validate reports. For example, a filled
    // field still rejected at 0 tries 0xFFFF, then 0xFFFFFFFF, then 1, and the repair stops after
    // the third.
    for (int round = 0; round < 32 && m.Validate(kVersion) != 0; ++round) {
        BaseElement* bad = m.FindElement(m.FailingElementId(), m.FailingOccurrence(), false);
        // The failing element was set by the test, not filled here, so it is left alone and the
        // message stays invalid.
        if (std::find(missing.begin(), missing.end(), bad) == missing.end()) return;
        auto it = std::find_if(tried.begin(), tried.end(), [&](auto& t) { return t.first == bad; });
        // The first failure of an element adds it with index 0, pointing at the first of kOthers.
        if (it == tried.end()) it = tried.insert(tried.end(), {bad, 0});
        if (it->second == std::size(kOthers)) return;
        bad->SetNumber(kOthers[it->second++]);
    }
}

// Returns an empty vector when validation or encoding fails; Send and Write treat empty as a
// failure.
std::vector<uint8_t> CtiServerSim::Encode(BaseMSG& m) {
    FillMandatory(m);
    if (m.Validate(kVersion) != 0) return {};
    // One frame-sized buffer per thread: zeroing a fresh 12.5 KB buffer for
    // every message was most of the simulator's time with many agents.
    thread_local std::vector<uint8_t> scratch(ctiframe::kMaxFrame);
    const int n =
        m.Encode(scratch.data(), static_cast<int>(scratch.size()), kVersion, 0x3FF, nullptr, 0);
    if (n <= 0) return {};
    // Copies only the n encoded bytes out, so the scratch buffer is reused by the next message on
    // this thread.
    return std::vector<uint8_t>(scratch.begin(), scratch.begin() + n);
}

// sessionType is 1 for the active side and 0 for the standby side, as AnswerBuiltIn passes it.
std::vector<uint8_t> CtiServerSim::OpenConfFrame(uint32_t invokeId, uint16_t sessionType,
                                                 uint32_t peripheralId) {
    OpenConfMSG m;
    m.SetUINT(1, invokeId);
    m.SetUINT(5, 0x02100016u);    // ServiceMask granted
    m.SetUINT(87, peripheralId);  // MonitorID
    m.SetUINT(9, 0);              // PGStatus: normal
    m.SetUINT(174, 0x5F000000u);  // CCTimestamp
    m.SetBOOL(97, 1);             // PeripheralOnline
    m.SetUSHORT(10, 0);           // PeripheralType
    m.SetUSHORT(11, 0);           // CTIAgentState
    m.SetINT(423, 0);             // DepartmentID
    m.SetUSHORT(429, sessionType);
    return Encode(m);
}

std::vector<uint8_t> CtiServerSim::HeartbeatConfFrame(uint32_t invokeId) {
    HeartbeatConfMSG m;
    m.SetUINT(1, invokeId);
    return Encode(m);
}

// Builds raw frames that Encode would refuse, for SendRaw to put on the wire unchanged.
std::vector<uint8_t> CtiServerSim::MalformedFrame(Malformed kind) {
    switch (kind) {
        case Malformed::kNoClass:
            return Header(0, 66);
        case Malformed::kShortBody: {
            // An OpenConf header announcing only two body bytes, followed by those two bytes.
            auto f = Header(2, OpenConfMSG::kType);
            f.insert(f.end(), {0xAB, 0xCD});
            return f;
        }
        case Malformed::kBadFieldTag: {
            // InvokeID, then a floating header of tag 0 and length 0.
            auto f = Header(8, HeartbeatConfMSG::kType);
            f.insert(f.end(), {0, 0, 0, 1, 0, 0, 0, 0});
            return f;
        }
        case Malformed::kTrailingByte: {
            // A five-byte body: the four-byte InvokeID 1 and one extra byte.
            auto f = Header(5, HeartbeatConfMSG::kType);
            f.insert(f.end(), {0, 0, 0, 1, 0x5A});
            return f;
        }
        case Malformed::kNegativeLength:
            // Serve reads the length as int32_t, where 0xFFFFFFF0 is -16.
            return Header(0xFFFFFFF0u, HeartbeatConfMSG::kType);
        case Malformed::kOversizeLength:
            // The header plus this body comes to one byte more than kMaxFrame.
            return Header(ctiframe::kMaxFrame - ctiframe::kHeaderSize + 1, HeartbeatConfMSG::kType);
        case Malformed::kTypeZero:
            // These last two announce a four-byte body but carry none.
            return Header(4, 0);
        case Malformed::kTypeTooHigh:
            return Header(4, 283);
    }
    return {};
}

// Binds loopback only. Port 0 lets the kernel choose, and getsockname then yields the real port,
// which m_port keeps so that BringSideUp listens on the same one again. SO_REUSEADDR allows
// rebinding right after TakeSideDown while old connections linger.
bool CtiServerSim::Listen(int side, uint16_t port, std::string& error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error = std::string("cannot listen: ") + strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // SideThread reads m_listen under this lock while it polls and accepts.
    std::lock_guard<std::mutex> g(m_listenLock[side]);
    m_listen[side] = fd;
    m_port[side] = ntohs(a.sin_port);
    return true;
}

// Opens both listeners before any thread starts; on the first failure it returns false with the
// reason in error and starts no thread.
bool CtiServerSim::Start(std::string& error, uint16_t portA, uint16_t portB) {
    for (int side = 0; side < 2; ++side)
        if (!Listen(side, side ? portB : portA, error)) return false;
    for (int side = 0; side < 2; ++side)
        m_threads[side] = std::thread([this, side] { SideThread(side); });
    m_player = std::thread([this] { PlayerThread(); });
    return true;
}

void CtiServerSim::TakeSideDown(int side) {
    {
        std::lock_guard<std::mutex> g(m_listenLock[side]);
        // Closing waits for the lock, which SideThread holds during its poll of up to 50 ms, so
        // the descriptor is never closed under a running poll or accept.
        if (m_listen[side] >= 0) ::close(m_listen[side]);
        m_listen[side] = -1;
    }
    // The connection is shut down as well, so the dialer sees the link drop and then finds no
    // listener.
    DropConnection(side);
}

bool CtiServerSim::BringSideUp(int side) {
    {
        std::lock_guard<std::mutex> g(m_listenLock[side]);
        if (m_listen[side] >= 0) return true;
    }
    std::string error;
    // Listens on the port the side had; this fails if another socket has taken it meanwhile.
    return Listen(side, m_port[side], error);
}

void CtiServerSim::Stop() {
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        // Set under m_agentLock with a notify, so a waiter on m_agentCv sees the flag at once.
        m_stop = true;
        m_agentCv.notify_all();
    }
    if (m_player.joinable()) m_player.join();
    for (int side = 0; side < 2; ++side) {
        // Shutting the client down makes Serve's recv return, so Serve ends and the side thread
        // can leave its loop and be joined.
        DropConnection(side);
        if (m_threads[side].joinable()) m_threads[side].join();
        std::lock_guard<std::mutex> g(m_listenLock[side]);
        if (m_listen[side] >= 0) ::close(m_listen[side]);
        m_listen[side] = -1;
    }
}

// Only shuts the socket down: Serve owns the descriptor and closes it itself once its recv
// returns. The write lock keeps Serve from clearing m_client between the read and the shutdown.
void CtiServerSim::DropConnection(int side) {
    side = Resolve(side);
    std::lock_guard<std::mutex> g(m_writeLock[side]);
    const int fd = m_client[side];
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The new active side is set before the old one's link drops, so a reconnect to either side
// already sees the new roles.
void CtiServerSim::SwitchSides() {
    const int was = m_active;
    m_active = 1 - was;
    DropConnection(was);
}

bool CtiServerSim::Write(int side, const std::vector<uint8_t>& bytes) {
    // An empty vector is what Encode returns on failure, so nothing is sent.
    if (bytes.empty()) return false;
    std::lock_guard<std::mutex> g(m_writeLock[side]);
    if (m_client[side] < 0) return false;
    // While the serving thread answers a batch of requests, everything for
    // the side queues behind its answers and leaves in one send.
    if (m_batching[side]) {
        m_pending[side].insert(m_pending[side].end(), bytes.begin(), bytes.end());
        return true;
    }
    return WriteLocked(side, bytes.data(), bytes.size());
}

// The caller holds m_writeLock[side]. Loops over partial sends, through the TLS channel when one
// is set; MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool CtiServerSim::WriteLocked(int side, const uint8_t* bytes, size_t length) {
    const int fd = m_client[side];
    if (fd < 0) return false;
    size_t sent = 0;
    while (sent < length) {
        ssize_t r = m_channel[side]
                        ? m_channel[side]->Send(bytes + sent, static_cast<int>(length - sent))
                        : ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        // Interrupted by a signal: retried. Zero or any other error ends the write with false.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

// Closing a batch always sends whatever is pending and then lowers the count by one. Answer's
// delay uses this: with the count at 1 it closes (sends, 0), sleeps, and reopens (1).
void CtiServerSim::Batch(int side, bool on) {
    std::lock_guard<std::mutex> g(m_writeLock[side]);
    if (on) {
        ++m_batching[side];
        return;
    }
    if (!m_pending[side].empty()) {
        WriteLocked(side, m_pending[side].data(), m_pending[side].size());
        m_pending[side].clear();
    }
    if (m_batching[side] > 0) --m_batching[side];
}

// Skips Encode, so MalformedFrame output goes out byte for byte.
bool CtiServerSim::SendRaw(int side, const std::vector<uint8_t>& bytes) {
    return Write(Resolve(side), bytes);
}

bool CtiServerSim::Send(int side, BaseMSG& message) {
    const std::vector<uint8_t> frame = Encode(message);
    if (frame.empty()) {
        // Says why, for the test that built the message.
        std::fprintf(stderr, "CtiServerSim: cannot send %s: error %d on element %u[%d]\n",
                     BaseMSG::MessageTypeName(static_cast<int>(message.MessageType())),
                     message.ErrorCode(), message.FailingElementId(), message.FailingOccurrence());
        return false;
    }
    return Write(Resolve(side), frame);
}

void CtiServerSim::SetResponder(uint32_t requestType, Responder responder) {
    std::lock_guard<std::mutex> g(m_lock);
    // An empty responder removes the one set for the type, so the built-in answer applies again.
    if (responder)
        m_responders[requestType] = std::move(responder);
    else
        m_responders.erase(requestType);
}

void CtiServerSim::FailRequests(uint32_t requestType, uint32_t status) {
    std::lock_guard<std::mutex> g(m_lock);
    // Status 0 removes the failure for the type.
    if (status)
        m_failures[requestType] = status;
    else
        m_failures.erase(requestType);
}

uint32_t CtiServerSim::RequestMaintenance() {
    // Answer accepts only a response carrying this invoke id.
    const uint32_t invoke = ++m_invoke;
    m_maintenanceInvoke = invoke;
    ActiveMaintenanceReqMSG m;
    m.SetUINT(1, invoke);
    Send(-1, m);
    return invoke;
}

// Returns a copy made under m_lock, so the test can read it while Serve keeps recording.
std::vector<CtiServerSim::Received> CtiServerSim::Messages(int side) {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received[side];
}

std::vector<uint32_t> CtiServerSim::ReceivedTypes(int side) {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<uint32_t> types;
    for (const Received& r : m_received[side]) types.push_back(r.type);
    return types;
}

int CtiServerSim::Count(int side, uint32_t type) {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const Received& r : m_received[side]) n += r.type == type;
    return n;
}

// Serve blocks until its connection ends, so each side serves one connection at a time and a
// second one waits in the backlog. The 50 ms poll and 20 ms sleep let the loop see m_stop.
void CtiServerSim::SideThread(int side) {
    while (!m_stop) {
        int fd = -1;
        {
            std::unique_lock<std::mutex> g(m_listenLock[side]);
            if (m_listen[side] < 0) {
                g.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the side is down
                continue;
            }
            pollfd p{m_listen[side], POLLIN, 0};
            // The lock is held during poll and accept, so TakeSideDown cannot close the descriptor
            // mid-call.
            if (poll(&p, 1, 50) <= 0) continue;
            fd = ::accept4(m_listen[side], nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) continue;
        Serve(side, fd);
    }
}

void CtiServerSim::Serve(int side, int fd) {
    // Answers and events go out as small frames back to back: no waiting for
    // the peer's acknowledgement between them.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<platform::SecuredChannel> channel;
    if (m_tls) {
        std::string error;
        channel = platform::createSecuredChannel(fd, platform::CHANNEL_TYPE_SERVER, m_tls, error);
        // A failed handshake is counted and the connection closed before it is registered, so
        // Write never sees it.
        if (!channel) {
            ++m_handshakeFailures;
            ::close(fd);
            return;
        }
    }
    {
        // Registered under the write lock so Write and DropConnection reach this connection from
        // other threads.
        std::lock_guard<std::mutex> g(m_writeLock[side]);
        m_client[side] = fd;
        m_channel[side] = channel.get();
    }
    // Stop sets the flag before it shuts the connection down. Every frame
    // that has arrived is read at once and answered as one batch.
    std::vector<uint8_t> in(64 * 1024);
    size_t head = 0, tail = 0;
    while (!m_stop) {
        // Moves the unread part of a frame to the front, so the buffer does not grow with the
        // stream.
        if (head > 0) {
            std::memmove(in.data(), in.data() + head, tail - head);
            tail -= head;
            head = 0;
        }
        // Keeps at least kMaxFrame bytes free, so any acceptable frame fits whole.
        if (in.size() - tail < ctiframe::kMaxFrame) in.resize(tail + ctiframe::kMaxFrame);
        ssize_t r = channel ? channel->Receive(in.data() + tail, static_cast<int>(in.size() - tail))
                            : ::recv(fd, in.data() + tail, in.size() - tail, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        tail += static_cast<size_t>(r);
        bool framingLost = false;
        // Answers to every frame from this read are queued and leave in one send when the batch
        // closes.
        Batch(side, true);
        while (tail - head >= static_cast<size_t>(ctiframe::kHeaderSize)) {
            // A length that BodyLengthAcceptable rejects leaves no way to find the next frame, so
            // the connection ends after this batch.
            const int32_t body = static_cast<int32_t>(ctiwire::GetU32(in.data() + head));
            if (!ctiframe::BodyLengthAcceptable(body)) {
                ++m_invalid[side];
                framingLost = true;
                break;
            }
            const size_t length = static_cast<size_t>(ctiframe::kHeaderSize + body);
            // A partial frame stays in the buffer until the next read completes it.
            if (tail - head < length) break;
            const uint8_t* frame = in.data() + head;
            head += length;
            auto m = BaseMSG::Decode(frame, static_cast<int>(length), kVersion);
            // The length was sound, so the stream stays framed: only this frame is counted as
            // invalid and skipped.
            if (!m || m->ErrorCode() != 0) {
                ++m_invalid[side];
                continue;
            }
            if (m_keepMessages) {
                std::lock_guard<std::mutex> g(m_lock);
                // Records the type, the InvokeID (element 1) or 0 when absent, and the raw frame.
                m_received[side].push_back({m->MessageType(), m->Present(1) ? m->GetUINT(1) : 0,
                                            std::vector<uint8_t>(frame, frame + length)});
            }
            Answer(side, *m);
        }
        Batch(side, false);
        if (framingLost) break;  // the stream has lost its framing
    }
    // The connection is unregistered and any queued bytes dropped before the close, so no later
    // Write uses the closed descriptor.
    std::lock_guard<std::mutex> g(m_writeLock[side]);
    m_client[side] = -1;
    m_channel[side] = nullptr;
    m_batching[side] = 0;
    m_pending[side].clear();
    channel.reset();
    ::close(fd);
}

void CtiServerSim::Answer(int side, BaseMSG& request) {
    const uint32_t type = request.MessageType();
    // A maintenance response is handled before the silence and standby checks, so it is taken on
    // either side. Any response clears the pending invoke id, matching or not.
    if (type == ActiveMaintenanceRespMSG::kType) {
        const bool accepted = request.GetBOOL(430) != 0;  // MaintenanceModeAccepted
        m_lastAccepted = accepted ? 1 : 0;
        if (request.GetUINT(1) != m_maintenanceInvoke.exchange(0)) return;
        if (accepted) {
            // Accepted: the other side becomes active and is told with a StandbyActiveEvent.
            m_active = 1 - side;
            StandbyActiveEventMSG now;
            Send(1 - side, now);
        } else {
            ActiveMaintenanceEventMSG cancelled;
            cancelled.SetBOOL(431, 0);  // MaintenanceModeStatus
            Send(side, cancelled);
        }
        return;
    }
    // A silent side still records what it receives (Serve records before calling Answer) but never
    // answers.
    if (m_silent[side]) return;
    // The standby side takes only the session messages.
    if (side != m_active && !(type == OpenReqMSG::kType || type == HeartbeatReqMSG::kType ||
                              type == CloseReqMSG::kType))
        return;
    if (const uint32_t delay = m_answerDelayMs[side]) {
        Batch(side, false);  // earlier answers are not held back by this one's delay
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        Batch(side, true);
    }

    // The responder is copied under m_lock and called after releasing it, so a responder may call
    // SetResponder, FailRequests or Send; a responder wins over a failure status.
    Responder responder;
    uint32_t failure = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (auto it = m_responders.find(type); it != m_responders.end()) responder = it->second;
        if (auto it = m_failures.find(type); it != m_failures.end()) failure = it->second;
    }
    if (responder) {
        responder(*this, side, request);
        return;
    }
    if (failure) {
        FailureConfMSG f;
        f.SetUINT(1, request.GetUINT(1));
        f.SetUINT(12, failure);  // Status
        Send(side, f);
        return;
    }
    AnswerBuiltIn(side, request);
}

bool CtiServerSim::AnswerBuiltIn(int side, BaseMSG& request) {
    const uint32_t type = request.MessageType();
    // Requests without an InvokeID are answered with 0.
    const uint32_t invoke = request.Present(1) ? request.GetUINT(1) : 0;
    switch (type) {
        case OpenReqMSG::kType: {
            // Element 4 of the open request is kept and echoed as the MonitorID.
            m_peripheral = request.GetUINT(4);
            const bool active = m_active == side;
            if (!Write(side, OpenConfFrame(invoke, active ? 1 : 0, request.GetUINT(4))))
                return false;
            // Only the active side logs the agents on, after its confirmation.
            if (active) LogOnAgents();
            return true;
        }
        case HeartbeatReqMSG::kType:
            return Write(side, HeartbeatConfFrame(invoke));
        case CloseReqMSG::kType: {
            CloseConfMSG c;
            c.SetUINT(1, invoke);
            return Send(side, c);
        }
        default:
            break;
    }
    bool agents = false;
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        agents = !m_agents.empty();
    }
    // With agents set up, AnswerAgentRequest gets the first chance; when it does not answer, the
    // table confirmation below is sent.
    if (agents && AnswerAgentRequest(side, request, invoke)) return true;
    const uint32_t confType = ConfirmationOf(type);
    // No confirmation is known for the type, so no answer goes out.
    if (confType == 0) return false;
    std::unique_ptr<BaseMSG> conf = CTICreateMessage(static_cast<int>(confType));
    if (!conf) return false;
    conf->SetUINT(CTIElem::InvokeID, invoke);
    CopyNumber(request, *conf, CTIElem::PeripheralID);
    switch (type) {
        case QueryAgentStateReqMSG::kType:
            SetNumber(*conf, CTIElem::AgentState, m_agentState);
            CopyNumber(request, *conf, CTIElem::MRDID);
            CopyNumber(request, *conf, CTIElem::PYXAgentID);
            CopyText(request, *conf, CTIElem::AgentID, CTIElem::AgentID);
            CopyText(request, *conf, CTIElem::AgentInstrument, CTIElem::AgentInstrument);
            break;
        case MakeCallReqMSG::kType:
            // Each MakeCall gets a new call id, counting up from m_nextCallId.
            SetNumber(*conf, CTIElem::NewConnectionCallID, m_nextCallId++);
            CopyText(request, *conf, CTIElem::AgentInstrument, CTIElem::NewConnectionDeviceID);
            break;
        case QuerySkillGroupStatisticsReqMSG::kType:
            CopyNumber(request, *conf, CTIElem::SkillGroupNumber);
            CopyNumber(request, *conf, CTIElem::SkillGroupID);
            break;
        case QueryDeviceInfoReqMSG::kType:
            CopyNumber(request, *conf, CTIElem::QueryDeviceDataType);
            break;
        default:
            break;
    }
    return Send(side, *conf);
}
