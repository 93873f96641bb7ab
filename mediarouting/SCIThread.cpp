/*
 * Runs the SCI thread's loop. Start launches Run, which accepts a VQR on the link, copies each
 * frame it reads into an SCIMsg of its own for the sink, and goes back to accepting after each
 * disconnect until Stop clears active. Stop ends blocked link calls by closing the link, then
 * waits on the done condition, which Run signals as its last step.
 */
#include "mediarouting/SCIThread.h"

#include <cstring>
#include <new>

#include "mediarouting/MRTrace.h"

void SCIThread::Start() {
    std::lock_guard<std::mutex> g(m_lock);
    m_active = true;
    if (m_thread.joinable()) {
        if (m_running) return;
        // Assigning to a joinable std::thread terminates the process, so a finished thread object
        // must be joined before a new one takes its place.
        m_thread.join();  // a thread that ended by itself
    }
    // Set before the thread exists so that IsRunning, and the predicate Stop waits on, see it
    // running at once.
    m_running = true;
    m_thread = std::thread([this] { Run(); });
}

void SCIThread::Stop() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_thread.joinable()) return;
    m_active = false;
    // A close that lands just before the thread enters its next accept finds
    // nothing to stop; closing again until the thread ends covers that gap.
    for (;;) {
        m_link.Close();
        std::unique_lock<std::mutex> done(m_doneLock);
        if (m_doneCv.wait_for(done, std::chrono::milliseconds(100), [this] { return !m_running.load(); })) break;
    }
    m_thread.join();
}

size_t SCIThread::ReceiveBufferSize() const { return m_bufferSize.load(); }

void SCIThread::Run() {
    MRTraceMessage("(MRMgr)\tSCI thread starting.");
    std::vector<uint8_t> buffer(kInitialBufferSize);
    while (m_active) {
        bool connected = m_link.WaitForConnection();
        m_connected = connected;
        if (connected) m_sink.OnVqrConnected();
        while (connected) {
            uint32_t type = 0, length = 0;
            if (!m_link.ReadMessage(buffer, type, length)) break;
            m_bufferSize = buffer.size();
            auto msg = std::unique_ptr<SCIMsg>(new (std::nothrow) SCIMsg);
            // When either allocation fails, only this frame is lost: the unique_ptr frees the
            // message and the loop reads the next frame.
            uint8_t* copy = msg ? new (std::nothrow) uint8_t[length] : nullptr;
            if (!copy) {
                MRTraceMessage("(SCIMsg)\tConstructor(): SCI event message body allocation failed, lost SCI message.");
                continue;
            }
            std::memcpy(copy, buffer.data(), length);
            msg->type = static_cast<int32_t>(type);
            msg->length = length;
            msg->frame.reset(copy);
            m_sink.OnFrame(std::move(msg));
        }
        m_link.Close();
        m_connected = false;
        m_sink.OnVqrDisconnected();
    }
    MRTraceMessage("(MRMgr)\tSCI thread exiting.");
    // Clearing m_running under m_doneLock before notifying means Stop's predicate check cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> done(m_doneLock);
    m_running = false;
    m_doneCv.notify_all();
}
