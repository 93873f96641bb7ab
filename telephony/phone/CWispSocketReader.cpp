/*
 * Runs one poll thread over an eventfd and every watched station socket. AddSocket and
 * RemoveSocket change the map under m_cs, set the changed flag and write to the eventfd. That
 * wakes the thread, which rebuilds its pollfd array and slot list from the map and polls again.
 * For each readable socket, ServeSocket lets that socket's frame assembler pull bytes with
 * non-blocking recv and posts each finished frame, tagged with port index and server key, to the
 * poster. When the connection ends or fails it posts SP_INTERNAL_CLOSED and drops the socket. A
 * generation stamped at AddSocket keeps a poll result for an old socket from being applied to a
 * newer one with the same descriptor number.
 */
#include "telephony/phone/CWispSocketReader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "logging/OVL.h"

namespace {

// Frames taken from one connection before the others get their turn.
constexpr int kFramesPerTurn = 32;

}  // namespace

CWispSocketReader::CWispSocketReader(ISoftphonePoster* poster, size_t maxSockets)
    : m_pPoster(poster), m_nMaxSockets(maxSockets) {
    // The eventfd is non-blocking so the drain loop in Run stops once the counter is empty. If
    // creation fails, m_wakeFd stays negative and CreateWorkerThread refuses to start.
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CWispSocketReader::~CWispSocketReader() {
    // The thread is stopped and joined before the eventfd is closed, so the thread never polls a
    // closed descriptor.
    StopReader();
    if (m_thread.joinable()) m_thread.join();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

bool CWispSocketReader::CreateWorkerThread() {
    // A second start is refused while the first thread is still joinable, and so is a start
    // without a wake eventfd.
    if (m_thread.joinable() || m_wakeFd < 0) {
        OVLTraceMessage("(SockReader)\tWisp Client unable to create worker thread.");
        return false;
    }
    m_bStop.store(false);
    // Running is set before the thread exists, so IsRunning is already true when this returns
    // true; a failed start clears it again.
    m_bRunning.store(true);
    try {
        m_thread = std::thread(&CWispSocketReader::Run, this);
    } catch (const std::system_error&) {
        m_bRunning.store(false);
        OVLTraceMessage("(SockReader)\tWisp Client unable to create worker thread.");
        return false;
    }
    return true;
}

void CWispSocketReader::Wake() {
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    // Adds 1 to the eventfd counter. Any nonzero counter makes the eventfd readable, so several
    // wakes before the thread runs act as one.
    ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    (void)n;  // a full counter already wakes the thread
}

bool CWispSocketReader::AddSocket(const CORVANE_INFO& record) {
    // Descriptor zero is refused along with negative descriptors.
    if (record.socket <= 0) {
        OVLTraceMessage("(SockReader)\tNo socket to watch for port: [%03d], server: [%d].",
                        static_cast<int>(record.portIndex), static_cast<int>(record.serverKey));
        return false;
    }
    {
        CCritSecLock g(m_cs);
        auto it = m_sockets.find(record.socket);
        // Adding a socket that is already watched does not count against the bound; it replaces
        // that entry.
        if (it == m_sockets.end() && m_sockets.size() >= m_nMaxSockets) {
            OVLTraceMessage(
                "(SockReader)\tSocket limit of [%d] reached; socket: [%d] of port: "
                "[%03d] is refused.",
                static_cast<int>(m_nMaxSockets), record.socket, static_cast<int>(record.portIndex));
            return false;
        }
        Watched& w = m_sockets[record.socket];
        w.portIndex = record.portIndex;
        w.serverKey = record.serverKey;
        // A fresh generation and a new assembler drop any partial frame left from an earlier entry
        // for the same descriptor. A poll slot stamped with the old generation will no longer
        // match.
        w.generation = ++m_nGeneration;
        w.assembler = std::make_unique<WispFrameAssembler>();
        m_bSetChanged = true;
    }
    Wake();
    return true;
}

bool CWispSocketReader::RemoveSocket(const CORVANE_INFO& record) {
    {
        CCritSecLock g(m_cs);
        // An unknown socket returns false without waking the thread.
        if (m_sockets.erase(record.socket) == 0) return false;
        m_bSetChanged = true;
    }
    Wake();
    return true;
}

void CWispSocketReader::StopReader() {
    m_bStop.store(true);
    // IsRunning reads false at once, before the thread has actually ended.
    m_bRunning.store(false);
    Wake();
    // Joined, so that the owners may close their sockets once this returns.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

size_t CWispSocketReader::SocketCount() {
    CCritSecLock g(m_cs);
    return m_sockets.size();
}

void CWispSocketReader::Closed(int socket, const Watched& w) {
    // The port index and server key come from the watched entry, so the dispatch thread can find
    // the owning client and tell which of its servers closed.
    SoftphoneInternalMsg msg;
    msg.portIndex = w.portIndex;
    msg.serverKey = w.serverKey;
    msg.type = SP_INTERNAL_CLOSED;
    if (m_pPoster != nullptr)
        m_pPoster->Post(SPDISP_MSG_INTERNAL, &msg, static_cast<int32_t>(sizeof msg));
    // Erasing destroys the entry that w refers to, so callers must not touch w after this returns;
    // ServeSocket returns at once.
    m_sockets.erase(socket);
    m_bSetChanged = true;
}

void CWispSocketReader::ServeSocket(int socket, uint64_t generation, int index) {
    // Reads happen under the lock and never block, so once RemoveSocket has
    // returned the socket is no longer read and its owner may close it.
    CCritSecLock g(m_cs);
    // A socket removed since the poll set was built is skipped because it is no longer in the map.
    // A socket removed and added again is skipped because its generation differs.
    auto it = m_sockets.find(socket);
    if (it == m_sockets.end() || it->second.generation != generation) return;
    Watched& w = it->second;
    auto receive = [socket](uint8_t* p, size_t n) { return ::recv(socket, p, n, MSG_DONTWAIT); };
    // At most 32 frames are read per turn. Poll is level-triggered, so any data still buffered
    // makes the socket ready again on the next pass, and other sockets are served in between.
    for (int frames = 0; frames < kFramesPerTurn; ++frames) {
        const WispFrameAssembler::Status s = w.assembler->Read(receive, index);
        // NeedMore means recv has no more bytes for now. Any status other than NeedMore or Frame
        // is treated as the end of the connection.
        if (s == WispFrameAssembler::Status::NeedMore) return;
        if (s != WispFrameAssembler::Status::Frame) {
            Closed(socket, w);
            return;
        }
        SoftphoneFrameMsg msg;
        msg.portIndex = w.portIndex;
        msg.serverKey = w.serverKey;
        msg.messageId = w.assembler->MessageId();
        msg.bodyLength = w.assembler->BodyLength();
        // The body is copied into the message's own buffer before the assembler moves on to the
        // next frame.
        std::memcpy(msg.body, w.assembler->Body(), msg.bodyLength);
        if (m_pPoster != nullptr)
            m_pPoster->Post(SPDISP_MSG_FRAME, &msg, static_cast<int32_t>(sizeof msg));
    }
}

void CWispSocketReader::Run() {
    std::vector<pollfd> fds;
    std::vector<Slot> slots;  // fds[i + 1] watches slots[i]
    // Forces the poll set to be built on the first pass and after a poll error.
    bool rebuild = true;
    while (!m_bStop.load()) {
        {
            CCritSecLock g(m_cs);
            if (m_bSetChanged || rebuild) {
                m_bSetChanged = false;
                rebuild = false;
                // Entry zero is always the eventfd. Entry i+1 mirrors slots[i], the map entry with
                // the generation it had when the set was built.
                fds.assign(1, pollfd{m_wakeFd, POLLIN, 0});
                slots.clear();
                for (const auto& [socket, w] : m_sockets) {
                    fds.push_back(pollfd{socket, POLLIN, 0});
                    slots.push_back(Slot{socket, w.generation});
                }
                // The counter goes up only when the set is actually rebuilt.
                m_nRebuilds.fetch_add(1);
            }
        }
        // With no socket the wait is on the wake-up alone: nothing spins.
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (m_bStop.load()) break;
        if (ready < 0) {
            // After EINTR the thread just polls again. Any other error rebuilds the set, which
            // drops descriptors removed in the meantime.
            if (errno != EINTR) rebuild = true;
            continue;
        }
        if (fds[0].revents != 0) {
            uint64_t count;
            // Drains the counter; a read of the non-blocking eventfd fails once the counter is
            // zero, which ends the loop.
            while (::read(m_wakeFd, &count, sizeof count) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (m_bStop.load()) return;
            const short ev = fds[i].revents;
            if (ev == 0) continue;
            const Slot& slot = slots[i - 1];
            // POLLNVAL means the descriptor is no longer open.
            if (ev & POLLNVAL) {
                // Closed by its owner without being removed: nobody to tell.
                CCritSecLock g(m_cs);
                auto it = m_sockets.find(slot.socket);
                // Only the entry this slot saw is erased; a newer entry under the same descriptor
                // number is left alone.
                if (it != m_sockets.end() && it->second.generation == slot.generation) {
                    OVLTraceMessage(
                        "(SockReader)\tSocket: [%d] is no longer valid and is no "
                        "longer watched.",
                        slot.socket);
                    m_sockets.erase(it);
                    m_bSetChanged = true;
                }
                continue;
            }
            // The slot's position is passed to the assembler's Read unchanged.
            ServeSocket(slot.socket, slot.generation, static_cast<int>(i - 1));
        }
    }
}
