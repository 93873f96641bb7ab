/*
 * Simulates the station server that phones register with. A TCP listener accepts stations, and one
 * background thread reads their Wisp frames, records each in m_frames and answers registration,
 * keep-alive and call requests. It then plays a call through ringing, connection and an RTP stream
 * over UDP. Timed call steps sit in m_timers ordered by due time; each carries the connection's
 * generation, and any newer call event bumps it so older steps fire as no-ops. All shared members
 * are guarded by m_lock, which the test-side methods also take, and m_cv wakes tests waiting for
 * connections or frames.
 */
#include "testing/peers/StationServerSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "telephony/phone/WispProtocol.h"

namespace {

// Call states and tones the simulator plays.
constexpr uint32_t kStateOffHook = 1;
constexpr uint32_t kStateOnHook = 2;
constexpr uint32_t kStateRingOut = 3;
constexpr uint32_t kStateConnected = 5;
constexpr uint32_t kStateBusy = 6;
constexpr uint32_t kStateHold = 8;
constexpr uint32_t kSoftKeyTransfer = 4;
constexpr uint32_t kToneInsideDial = 33;
constexpr uint32_t kToneLineBusy = 35;
constexpr uint32_t kToneAlerting = 36;
constexpr uint32_t kToneReorder = 37;
constexpr uint32_t kToneNoSuchNumber = 43;
constexpr uint32_t kLine = 1;
constexpr uint32_t kSecondLine = 2;

// Timed steps of a call.
constexpr int kNumberComplete = 1;
constexpr int kConnect = 2;
constexpr int kRtpPacket = 3;

constexpr size_t kRtpHeader = 12;
constexpr size_t kRtpPayload = 160;  // 20 ms of G.711

// Appends v least significant byte first, the byte order of every field in these messages.
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Writes a fixed-size field: text past size-1 bytes is cut and the field always ends in a zero,
// e.g. size 4 with "abcdef" gives a b c 0.
void PutText(std::vector<uint8_t>& b, const std::string& text, size_t size) {
    for (size_t i = 0; i < size; ++i)
        b.push_back(i < text.size() && i + 1 < size ? uint8_t(text[i]) : 0);
}

// Reads a little-endian field at byte offset at; a field reaching past the end reads as 0, so a
// short message looks like one with zero fields.
uint32_t GetU32(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

}  // namespace

// ---- messages -----------------------------------------------------------------

namespace station_sim {

// Every message body starts with its 4-byte message id; the builders below append their fields to
// it in order.
std::vector<uint8_t> IdOnly(uint32_t id) {
    std::vector<uint8_t> b;
    PutU32(b, id);
    return b;
}

std::vector<uint8_t> RegisterAck(uint32_t keepAlive, uint32_t standbyKeepAlive) {
    auto b = IdOnly(wisp_read::StationRegisterAckMsg);
    PutU32(b, keepAlive);
    PutU32(b, 0);  // date format
    PutU32(b, 0);
    PutU32(b, standbyKeepAlive);
    return b;
}

std::vector<uint8_t> StartTone(uint32_t tone, uint32_t line, uint32_t callReference) {
    auto b = IdOnly(wisp_read::StationStartToneMsg);
    PutU32(b, tone);
    PutU32(b, line);
    PutU32(b, callReference);
    return b;
}

std::vector<uint8_t> StopTone(uint32_t line, uint32_t callReference) {
    auto b = IdOnly(wisp_read::StationStopToneMsg);
    PutU32(b, line);
    PutU32(b, callReference);
    return b;
}

std::vector<uint8_t> CallState(uint32_t state, uint32_t line, uint32_t callReference) {
    auto b = IdOnly(wisp_read::StationCallStateMsg);
    PutU32(b, state);
    PutU32(b, line);
    PutU32(b, callReference);
    return b;
}

std::vector<uint8_t> Version(const std::string& version) {
    auto b = IdOnly(wisp_read::StationVersionMsg);
    PutText(b, version, 16);
    return b;
}

std::vector<uint8_t> ButtonTemplate() {
    auto b = IdOnly(wisp_read::StationButtonTemplateMsg);
    PutU32(b, 0);  // offset
    PutU32(b, 2);  // buttons in this message
    PutU32(b, 2);  // buttons in all
    // Two line buttons, then unused entries.
    const uint8_t buttons[] = {1, 9, 2, 9};
    b.insert(b.end(), std::begin(buttons), std::end(buttons));
    // Pads the whole body, id included, with zeros to 100 bytes.
    b.resize(100, 0);
    return b;
}

std::vector<uint8_t> LineStat(uint32_t line, const std::string& directoryNumber) {
    auto b = IdOnly(wisp_read::StationLineStatMsg);
    PutU32(b, line);
    PutText(b, directoryNumber, 24);
    PutText(b, "sim line", 40);
    return b;
}

// The channel reference is sent as both the conference id and the pass-through id. The server
// passes callRef + 1 here, and CloseReceive and StopMediaTransmission repeat the same pair so they
// name the same channel.
std::vector<uint8_t> OpenReceive(uint32_t channelReference, uint32_t payloadCode) {
    auto b = IdOnly(wisp_read::StationOpenReceiveMsg);
    PutU32(b, channelReference);  // conference id
    PutU32(b, channelReference);
    PutU32(b, 20);  // ms per packet
    PutU32(b, payloadCode);
    PutU32(b, 0);  // echo cancellation
    PutU32(b, 0);  // bit rate
    return b;
}

std::vector<uint8_t> CloseReceive(uint32_t channelReference) {
    auto b = IdOnly(wisp_read::StationCloseReceiveMsg);
    PutU32(b, channelReference);
    PutU32(b, channelReference);
    return b;
}

std::vector<uint8_t> StopMediaTransmission(uint32_t channelReference) {
    auto b = IdOnly(wisp_read::StationStopMediaTransmissionMsg);
    PutU32(b, channelReference);
    PutU32(b, channelReference);
    return b;
}

std::vector<uint8_t> Reset(uint32_t type) {
    auto b = IdOnly(wisp_read::StationResetMsg);
    PutU32(b, type);
    return b;
}

std::vector<uint8_t> UnregisterAck(uint32_t status) {
    auto b = IdOnly(wisp_read::StationUnregisterAckMsg);
    PutU32(b, status);
    return b;
}

std::vector<uint8_t> TokenReject(uint32_t waitSeconds) {
    auto b = IdOnly(wisp_read::RegisterTokenRejectMsg);
    PutU32(b, waitSeconds);
    return b;
}

std::vector<uint8_t> DisplayText(const std::string& text) {
    auto b = IdOnly(wisp_read::StationDisplayTextMsg);
    PutText(b, text, 32);
    return b;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
    return EncodeWispFrame(body);
}

// Emits one member element per entry, in the order given, with its priority, port and host.
std::string DeviceConfigXml(const std::vector<Member>& members) {
    std::string x = "<device>\n<devicePool>\n<corvaneGroup>\n<members>\n";
    for (const Member& m : members) {
        x += "<member priority=\"" + std::to_string(m.priority) + "\">\n<corvane>\n<ports>\n";
        x += "<ethernetPhonePort>" + std::to_string(m.port) + "</ethernetPhonePort>\n</ports>\n";
        x += "<processNodeName>" + m.host + "</processNodeName>\n</corvane>\n</member>\n";
    }
    x += "</members>\n</corvaneGroup>\n</devicePool>\n</device>\n";
    return x;
}

}  // namespace station_sim

// ---- the server -----------------------------------------------------------------

struct StationServerSim::Conn {
    // Position in m_conns and the connection's number in test calls; connections are only ever
    // appended, so the number stays valid after the connection closes.
    size_t index = 0;
    int fd = -1;
    bool open = true;
    // Received bytes not yet parsed into whole frames.
    std::vector<uint8_t> in;
    std::string device;
    // digits collects the keypad presses of the current number; dialled keeps the number as it
    // stood when the digit timer fired.
    std::string digits;
    std::string dialled;
    bool offHook = false;
    bool connected = false;
    // The call on the current line; after the first transfer press it is the second line's call,
    // and heldRef holds the first line's call.
    uint32_t callRef = 0;
    uint32_t line = kLine;    // the line the digits and the call steps are on
    uint32_t heldRef = 0;     // the first line's call while a transfer runs
    uint64_t generation = 0;  // advances with every call step that voids pending ones
    // UDP socket for RTP, created on the first accepted OpenReceive ack and reused for later
    // calls.
    int udp = -1;
    sockaddr_in rtpTo{};
    // rtpLeft counts packets still to send, and setting it to 0 stops the stream at the next
    // timer. rtpSeq and rtpTimestamp carry on across calls, while rtpPlayed counts the packets of
    // the current stream.
    uint32_t rtpLeft = 0;
    uint16_t rtpSeq = 0;
    uint32_t rtpTimestamp = 0;
    size_t rtpPlayed = 0;
};

StationServerSim::StationServerSim(StationSimOptions options) : m_options(std::move(options)) {}

StationServerSim::~StationServerSim() {
    Stop();
}

bool StationServerSim::Start() {
    // The listener is non-blocking so Accept can take every waiting connection and stop at EAGAIN.
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen < 0) return false;
    int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_options.port);
    if (::inet_pton(AF_INET, m_options.host.c_str(), &a.sin_addr) != 1 ||
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listen, 512) != 0) {
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    // With options.port 0 the kernel picks the port; getsockname reads back the chosen one for the
    // tests.
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // Wake writes to this eventfd so that poll in Run returns early.
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The thread is joined before connections are dropped, so it never polls a closed descriptor. A
// second Stop finds the thread joined and the descriptors already -1, and does nothing more.
void StationServerSim::Stop() {
    m_stop = true;
    Wake();
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& c : m_conns)
        if (c->open) Drop(*c, false);
    if (m_listen >= 0) ::close(m_listen);
    if (m_wake >= 0) ::close(m_wake);
    m_listen = m_wake = -1;
}

void StationServerSim::Wake() {
    if (m_wake < 0) return;
    // Adding 1 to the eventfd counter makes it readable; the write's result is ignored, since a
    // counter that is already non-zero wakes poll just as well.
    const uint64_t one = 1;
    ssize_t n = ::write(m_wake, &one, sizeof one);
    (void)n;
}

// Sets the outcome for one exact digit string, e.g. "1234"; it takes precedence over outcomeOf and
// the default outcome.
void StationServerSim::SetOutcome(const std::string& digits, StationSimOutcome outcome) {
    std::lock_guard<std::mutex> g(m_lock);
    m_outcomes[digits] = outcome;
}

void StationServerSim::Run() {
    std::vector<pollfd> fds;
    std::vector<size_t> owners;
    // Builds the poll set under the lock, then polls without it so test threads can call in
    // meanwhile; owners[i] is the connection index of fds[i + 2]. The lock is taken again for
    // draining, accepting, reading and firing timers.
    while (!m_stop) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> g(m_lock);
            fds.assign({pollfd{m_wake, POLLIN, 0}, pollfd{m_listen, POLLIN, 0}});
            owners.clear();
            for (auto& c : m_conns) {
                if (!c->open) continue;
                fds.push_back(pollfd{c->fd, POLLIN, 0});
                owners.push_back(c->index);
            }
            if (!m_timers.empty()) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_timers.begin()->first - Clock::now());
                // The wait to the earliest timer is truncated to whole milliseconds, so 1 ms is
                // added to avoid waking just before it is due; an overdue timer gives 0, and with
                // no timers poll waits for a descriptor or Wake.
                timeout = static_cast<int>(std::max<int64_t>(0, wait.count() + 1));
            }
        }
        ::poll(fds.data(), fds.size(), timeout);
        if (m_stop) break;
        std::lock_guard<std::mutex> g(m_lock);
        if (fds[0].revents) {
            uint64_t n;
            // Drains the eventfd so it stops reporting readable.
            while (::read(m_wake, &n, sizeof n) > 0) {
            }
        }
        if (fds[1].revents) Accept();
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents)
                if (Conn* c = Find(owners[i - 2]); c && c->open) ReadConn(*c);
        const auto now = Clock::now();
        while (!m_timers.empty() && m_timers.begin()->first <= now) {
            // The timer is copied and erased before Fire, since Fire may add new timers, such as
            // the next RTP packet, to the same map.
            Timed t = m_timers.begin()->second;
            m_timers.erase(m_timers.begin());
            Fire(t);
        }
    }
}

// Accepts until the non-blocking accept fails. TCP_NODELAY sends the small reply frames without
// delay, and each new connection wakes WaitAccepted.
void StationServerSim::Accept() {
    for (;;) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<Conn>();
        c->index = m_conns.size();
        c->fd = fd;
        m_conns.push_back(std::move(c));
        m_cv.notify_all();
    }
}

StationServerSim::Conn* StationServerSim::Find(size_t connection) {
    return connection < m_conns.size() ? m_conns[connection].get() : nullptr;
}

// Reads until the socket is empty; a return of 0, or an error other than EAGAIN or EINTR, marks
// the connection closed.
void StationServerSim::ReadConn(Conn& c) {
    uint8_t buf[4096];
    bool closed = false;
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.insert(c.in.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        closed = true;
        break;
    }
    // Frames that came before a close still count: a station may send one
    // and reset the connection at once.
    size_t at = 0;
    while (c.open) {
        WispFrame f;
        size_t used = 0;
        // Parses frames from offset at. An incomplete tail stays in c.in for the next read, and
        // the loop also ends when a handler drops the connection.
        WispFrameStatus s = ParseWispFrame(c.in.data() + at, c.in.size() - at, f, used);
        if (s == WispFrameStatus::Incomplete) break;
        if (s != WispFrameStatus::Ok) {
            Drop(c, false);  // a stream that cannot be framed any more
            break;
        }
        std::vector<uint8_t> body(f.body, f.body + f.bodyLength);
        at += used;
        // The frame is recorded and waiters are woken before it is handled, so tests see it even
        // under the Silence and Reset faults.
        m_frames.push_back(StationSimFrame{c.index, f.messageId, body});
        m_cv.notify_all();
        Handle(c, f.messageId, body);
    }
    // Removes the parsed frames, leaving any partial frame at the front of c.in.
    if (at > 0 && at <= c.in.size()) c.in.erase(c.in.begin(), c.in.begin() + at);
    if (closed && c.open) Drop(c, false);
}

// Sends everything, waiting up to 2 s for buffer space whenever the socket is full; MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE. It runs under m_lock, so a slow station
// stalls test calls meanwhile.
bool StationServerSim::WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd, POLLOUT, 0};
            if (::poll(&pf, 1, 2000) <= 0) return false;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void StationServerSim::Answer(Conn& c, const std::vector<uint8_t>& body) {
    if (!c.open) return;
    std::vector<uint8_t> bytes;
    // The fault modes change only the bytes on the wire; the caller's body is left as it is.
    switch (m_fault.load()) {
        case StationSimFault::MalformedFrames: {
            // Cut to the message id: every field the station reads is missing.
            std::vector<uint8_t> cut(body.begin(), body.begin() + std::min<size_t>(4, body.size()));
            bytes = station_sim::Frame(cut);
            break;
        }
        // The body is cut or zero-padded to at most 64 bytes, and the frame's first four bytes are
        // overwritten with wrongLength, least significant byte first. With wrongLength 1000, the
        // body is 64 bytes while those bytes say 1000.
        case StationSimFault::WrongLengths: {
            std::vector<uint8_t> b = body;
            b.resize(std::min<size_t>(m_options.wrongLength, 64), 0);
            bytes = station_sim::Frame(b);
            const uint32_t len = m_options.wrongLength;
            for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(len >> (8 * i));
            break;
        }
        default:
            bytes = station_sim::Frame(body);
            break;
    }
    // A failed write closes the connection, so the later Answer calls in the same handler return
    // at once.
    if (!WriteAll(c.fd, bytes.data(), bytes.size())) Drop(c, false);
}

// The timer keeps the current generation; Fire ignores it if the connection's generation has moved
// on by then.
void StationServerSim::Schedule(Conn& c, int kind, uint32_t delayMs) {
    m_timers.emplace(Clock::now() + std::chrono::milliseconds(delayMs),
                     Timed{c.index, kind, c.generation});
}

void StationServerSim::Handle(Conn& c, uint32_t id, const std::vector<uint8_t>& body) {
    using namespace station_sim;
    const StationSimFault fault = m_fault.load();
    // Silence records frames but never answers; Reset drops the connection with an RST on any
    // frame.
    if (fault == StationSimFault::Silence) return;
    if (fault == StationSimFault::Reset) {
        Drop(c, true);
        return;
    }
    switch (id) {
        case wisp_send::KeepAliveMsg:
            Answer(c, IdOnly(wisp_read::KeepAliveAckMsg));
            break;
        case wisp_send::StationRegisterMsg: {
            // The device name starts after the message id and is read up to a zero byte or 16
            // bytes.
            const char* name = reinterpret_cast<const char*>(body.data() + 4);
            c.device.assign(name, strnlen(name, std::min<size_t>(16, body.size() - 4)));
            Answer(c, RegisterAck(m_options.keepAliveSeconds, m_options.standbyKeepAliveSeconds));
            if (m_options.askCapabilities) Answer(c, IdOnly(wisp_read::StationCapabilitiesReqMsg));
            break;
        }
        case wisp_send::StationVersionReqMsg:
            Answer(c, Version(m_options.version));
            break;
        case wisp_send::StationButtonTemplateReqMsg:
            Answer(c, ButtonTemplate());
            break;
        case wisp_send::StationLineStatReqMsg:
            Answer(c, LineStat(GetU32(body, 4), m_options.directoryNumber));
            break;
        case wisp_send::StationUnregisterMsg:
            Answer(c, UnregisterAck(0));
            break;
        case wisp_send::StationTokenReqMsg:
            Answer(c, m_options.tokenAck ? IdOnly(wisp_read::RegisterTokenAckMsg)
                                         : TokenReject(m_options.tokenWaitSeconds));
            break;
        // Going off hook starts a fresh call on the first line with a new reference; the
        // generation bump voids any digit, ring or RTP timer of the previous call.
        case wisp_send::StationOffHookMsg:
            c.offHook = true;
            c.connected = false;
            c.digits.clear();
            c.callRef = m_nextCallRef++;
            c.line = kLine;
            c.heldRef = 0;
            ++c.generation;
            Answer(c, CallState(kStateOffHook, kLine, c.callRef));
            if (m_options.outcome != StationSimOutcome::NoDialTone)
                Answer(c, StartTone(kToneInsideDial, kLine, c.callRef));
            break;
        case wisp_send::StationKeypadButtonMsg: {
            if (!c.offHook) break;
            // The dial tone is stopped at the first digit only.
            if (c.digits.empty()) Answer(c, StopTone(c.line, c.callRef));
            const uint32_t button = GetU32(body, 4);
            // Buttons 0 to 9 give digits, 14 gives '*', and any other value gives '#'.
            c.digits.push_back(button <= 9 ? char('0' + button) : button == 14 ? '*' : '#');
            // Each digit voids the previous digit timer, so the number is complete only after
            // digitTimeoutMs without a press. With 3000 ms, pressing 1 and then 2 a second later
            // fires once, 3000 ms after the 2.
            ++c.generation;
            Schedule(c, kNumberComplete, m_options.digitTimeoutMs);
            break;
        }
        case wisp_send::StationOnHookMsg:
            ++c.generation;
            c.rtpLeft = 0;
            // Media channels exist only for a connected call, under the channel number callRef + 1
            // that OpenReceive used.
            if (c.connected) {
                Answer(c, CloseReceive(c.callRef + 1));
                Answer(c, StopMediaTransmission(c.callRef + 1));
            }
            Answer(c, StopTone(kLine, c.callRef));
            Answer(c, CallState(kStateOnHook, c.line, c.callRef));
            c.offHook = c.connected = false;
            break;
        case wisp_send::StationSoftKeyEventMsg:
            // Transfer: the first press holds the call and opens the second
            // line; the second press joins the two calls and clears both lines.
            if (GetU32(body, 4) != kSoftKeyTransfer || !c.connected) break;
            ++c.generation;
            if (c.line == kLine) {
                c.heldRef = c.callRef;
                c.callRef = m_nextCallRef++;
                c.line = kSecondLine;
                c.connected = false;
                c.digits.clear();
                Answer(c, CallState(kStateHold, kLine, c.heldRef));
                Answer(c, CallState(kStateOffHook, kSecondLine, c.callRef));
                Answer(c, StartTone(kToneInsideDial, kSecondLine, c.callRef));
            } else {
                c.rtpLeft = 0;
                Answer(c, CallState(kStateOnHook, kSecondLine, c.callRef));
                Answer(c, CallState(kStateOnHook, kLine, c.heldRef));
                c.offHook = c.connected = false;
                c.line = kLine;
            }
            break;
        case wisp_send::StationOpenReceiveAckMsg:
            // An accepted ack must hold at least 20 bytes: the status at offset 4, the station's
            // IPv4 address at 8 and its port at 12.
            if (body.size() >= 20 && GetU32(body, 4) == kWispOpenReceiveAccepted)
                StartRtp(c, body.data() + 8, GetU32(body, 12));
            break;
        default:
            break;  // recorded only
    }
}

void StationServerSim::Fire(const Timed& t) {
    using namespace station_sim;
    Conn* c = Find(t.connection);
    // A stale timer does nothing: either the connection closed or a newer call event changed its
    // generation.
    if (c == nullptr || !c->open || t.generation != c->generation) return;
    switch (t.kind) {
        case kNumberComplete: {
            c->dialled = c->digits;
            auto it = m_outcomes.find(c->digits);
            // Outcome by priority: an exact match set through SetOutcome, then the outcomeOf
            // callback if set, then the default outcome.
            const StationSimOutcome outcome = it != m_outcomes.end() ? it->second
                                              : m_options.outcomeOf ? m_options.outcomeOf(c->digits)
                                                                    : m_options.outcome;
            switch (outcome) {
                case StationSimOutcome::Connect:
                    Answer(*c, CallState(kStateRingOut, c->line, c->callRef));
                    Answer(*c, StartTone(kToneAlerting, c->line, c->callRef));
                    Schedule(*c, kConnect, m_options.ringMs);
                    break;
                // No connect timer is scheduled, so the call keeps ringing until the station hangs
                // up.
                case StationSimOutcome::NoAnswer:
                    Answer(*c, CallState(kStateRingOut, c->line, c->callRef));
                    Answer(*c, StartTone(kToneAlerting, c->line, c->callRef));
                    break;
                case StationSimOutcome::Busy:
                    Answer(*c, StartTone(kToneLineBusy, c->line, c->callRef));
                    Answer(*c, CallState(kStateBusy, c->line, c->callRef));
                    break;
                case StationSimOutcome::Reorder:
                    Answer(*c, StartTone(kToneReorder, c->line, c->callRef));
                    break;
                case StationSimOutcome::NoSuchNumber:
                    Answer(*c, StartTone(kToneNoSuchNumber, c->line, c->callRef));
                    break;
                case StationSimOutcome::NoDialTone:
                    break;
            }
            break;
        }
        case kConnect:
            c->connected = true;
            Answer(*c, StopTone(c->line, c->callRef));
            Answer(*c, CallState(kStateConnected, c->line, c->callRef));
            // Media is opened only for a call on the first line; a transfer's second call connects
            // without OpenReceive.
            if (c->line == kLine) Answer(*c, OpenReceive(c->callRef + 1, m_options.payloadCode));
            break;
        case kRtpPacket:
            SendRtp(*c);
            break;
    }
}

void StationServerSim::StartRtp(Conn& c, const uint8_t* address, uint32_t port) {
    if (c.udp < 0) c.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The UDP socket stays open for later calls even when the port is out of range or rtpHost does
    // not parse.
    if (c.udp < 0 || port == 0 || port > 65535) return;
    c.rtpTo = sockaddr_in{};
    c.rtpTo.sin_family = AF_INET;
    c.rtpTo.sin_port = htons(static_cast<uint16_t>(port));
    if (m_options.rtpHost.empty())
        std::memcpy(&c.rtpTo.sin_addr, address, 4);  // dotted order is network order
    else if (::inet_pton(AF_INET, m_options.rtpHost.c_str(), &c.rtpTo.sin_addr) != 1)
        return;
    // With audio, the count is the audio length in 160-byte packets rounded up: 8000 bytes give 50
    // packets and 8001 give 51, the last one padded. Without audio it is rtpPackets. The first
    // packet goes out at once.
    c.rtpLeft =
        m_options.rtpAudio.empty()
            ? m_options.rtpPackets
            : static_cast<uint32_t>((m_options.rtpAudio.size() + kRtpPayload - 1) / kRtpPayload);
    c.rtpPlayed = 0;
    SendRtp(c);
}

void StationServerSim::SendRtp(Conn& c) {
    if (c.rtpLeft == 0 || c.udp < 0) return;
    uint8_t p[kRtpHeader + kRtpPayload];
    p[0] = 0x80;  // version 2
    p[1] = 0;     // G.711 mu-law
    p[2] = uint8_t(c.rtpSeq >> 8);
    p[3] = uint8_t(c.rtpSeq);
    // Header fields are big-endian, and the sender id varies with the connection index, so each
    // connection's stream is distinct.
    for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(c.rtpTimestamp >> (24 - 8 * i));
    const uint32_t ssrc = 0x51A70000u + static_cast<uint32_t>(c.index);
    for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    const std::vector<uint8_t>& audio = m_options.rtpAudio;
    for (size_t i = 0; i < kRtpPayload; ++i) {
        const size_t at = c.rtpPlayed * kRtpPayload + i;
        // Without audio, a quiet tone: alternating mu-law codes near zero.
        p[kRtpHeader + i] = !audio.empty() ? (at < audio.size() ? audio[at] : 0xFF)
                            : (i / 4) % 2  ? 0xF0
                                           : 0x70;
    }
    ++c.rtpPlayed;
    // m_rtpSent counts only packets that sendto accepted; the sequence number and timestamp
    // advance either way, the timestamp by 160 samples per packet.
    if (::sendto(c.udp, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&c.rtpTo), sizeof c.rtpTo) > 0)
        m_rtpSent.fetch_add(1);
    ++c.rtpSeq;
    c.rtpTimestamp += kRtpPayload;
    if (--c.rtpLeft > 0) Schedule(c, kRtpPacket, m_options.rtpIntervalMs);
}

// Does nothing on a closed connection. With reset, a zero linger time makes close send an RST
// instead of a normal shutdown. Closing the UDP socket and zeroing rtpLeft end any stream, and the
// connection stays in m_conns as closed.
void StationServerSim::Drop(Conn& c, bool reset) {
    if (!c.open) return;
    if (reset) {
        linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(c.fd);
    c.fd = -1;
    c.open = false;
    c.rtpLeft = 0;
    if (c.udp >= 0) ::close(c.udp);
    c.udp = -1;
    m_cv.notify_all();
}

// ---- test side ------------------------------------------------------------------

size_t StationServerSim::AcceptedCount() {
    // Counts every accepted connection, open or closed.
    std::lock_guard<std::mutex> g(m_lock);
    return m_conns.size();
}

size_t StationServerSim::OpenCount() {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<size_t>(
        std::count_if(m_conns.begin(), m_conns.end(), [](const auto& c) { return c->open; }));
}

bool StationServerSim::WaitAccepted(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_lock);
    // Woken by Accept's notify; false when the limit passes first.
    return m_cv.wait_for(g, limit, [&] { return m_conns.size() >= count; });
}

bool StationServerSim::SendTo(size_t connection, const std::vector<uint8_t>& body) {
    std::lock_guard<std::mutex> g(m_lock);
    Conn* c = Find(connection);
    if (c == nullptr || !c->open) return false;
    Answer(*c, body);
    // True only if the connection is still open after the write, which Answer shapes by the
    // current fault mode.
    return c->open;
}

bool StationServerSim::SendRawTo(size_t connection, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(m_lock);
    Conn* c = Find(connection);
    // Writes the bytes as given, without framing or fault handling; a failed write leaves the
    // connection open.
    return c != nullptr && c->open && WriteAll(c->fd, bytes.data(), bytes.size());
}

bool StationServerSim::CloseConnection(size_t connection, bool reset) {
    std::lock_guard<std::mutex> g(m_lock);
    Conn* c = Find(connection);
    if (c == nullptr || !c->open) return false;
    Drop(*c, reset);
    // The wake makes Run rebuild its poll set without the closed descriptor.
    Wake();
    return true;
}

std::vector<StationSimFrame> StationServerSim::Frames() {
    std::lock_guard<std::mutex> g(m_lock);
    // Returns a copy, so the caller can read it without holding the lock.
    return m_frames;
}

size_t StationServerSim::Count(uint32_t id) {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<size_t>(std::count_if(
        m_frames.begin(), m_frames.end(), [id](const StationSimFrame& f) { return f.id == id; }));
}

// Counts frames with this id across all connections, checking again on each recorded frame.
bool StationServerSim::WaitFor(uint32_t id, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, limit, [&] {
        return static_cast<size_t>(
                   std::count_if(m_frames.begin(), m_frames.end(),
                                 [id](const StationSimFrame& f) { return f.id == id; })) >= count;
    });
}

std::string StationServerSim::DeviceName(size_t connection) {
    std::lock_guard<std::mutex> g(m_lock);
    Conn* c = Find(connection);
    return c != nullptr ? c->device : std::string();
}

std::string StationServerSim::Dialled(size_t connection) {
    std::lock_guard<std::mutex> g(m_lock);
    Conn* c = Find(connection);
    return c != nullptr ? c->dialled : std::string();
}

uint32_t StationServerSim::CallRef(size_t connection) {
    std::lock_guard<std::mutex> g(m_lock);
    Conn* c = Find(connection);
    if (c == nullptr) return 0;
    // While a transfer is on the second line, the first line's held call is reported.
    return c->line == kLine ? c->callRef : c->heldRef;
}
