// Stand-ins for the phone back-end's tests: a poster that keeps what the
// back-end posts to its dispatch thread, and a station client that records
// what its channel routes to it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telephony/phone/CSoftphoneChannel.h"
#include "telephony/phone/IWispClient.h"
#include "telephony/phone/SoftphoneMessages.h"

namespace sptest {

// One record per Post call. Only the member matching the id is filled, and only when the posted
// length equals its size; the other member stays as default-constructed.
struct Posted {
    int32_t id = 0;
    SoftphoneInternalMsg internal;  // id 170
    SoftphoneFrameMsg frame;        // id 190
};

class RecordingPoster : public ISoftphonePoster {
public:
    // Every call is recorded and reported as successful, even for unknown ids or mismatched
    // lengths. The payload is copied before the lock is taken, so only the append is guarded.
    // notify_all wakes any test waiting on cv for a new post.
    bool Post(int32_t id, const void* data, int32_t length) override {
        Posted p;
        p.id = id;
        if (id == SPDISP_MSG_INTERNAL && length == static_cast<int32_t>(sizeof p.internal))
            std::memcpy(&p.internal, data, sizeof p.internal);
        if (id == SPDISP_MSG_FRAME && length == static_cast<int32_t>(sizeof p.frame))
            std::memcpy(&p.frame, data, sizeof p.frame);
        std::lock_guard<std::mutex> g(lock);
        posts.push_back(p);
        cv.notify_all();
        return true;
    }
    // Returns a snapshot copy; the recorded posts are kept, so later calls see them again.
    std::vector<Posted> Take() {
        std::lock_guard<std::mutex> g(lock);
        return posts;
    }
    // A negative type counts every post with the id. Otherwise internal.type must also match,
    // which is meaningful only for internal posts, since other ids never fill that member.
    size_t Count(int32_t id, int32_t type = -1) {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(std::count_if(posts.begin(), posts.end(), [&](const Posted& p) {
            return p.id == id && (type < 0 || p.internal.type == type);
        }));
    }

    // Public so a test can take the lock and wait on cv with a predicate over posts.
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Posted> posts;
};

// What the fake clients saw, shared by all of them.
struct ClientLog {
    std::mutex lock;
    std::vector<std::string> lines;
    // Appended directly by FakeClient under lock, not through Add.
    std::vector<SoftphoneInternalMsg> internals;
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(line);
    }
    // Counts exact whole-line matches such as "tick 2".
    size_t Count(const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::vector<SoftphoneInternalMsg> Internals() {
        std::lock_guard<std::mutex> g(lock);
        return internals;
    }
};

// Every callback writes one line of the form "verb port ..." into the shared log, so tests can
// count calls across all channels' clients.
class FakeClient : public IWispClient {
public:
    FakeClient(CSoftphoneChannel& channel, ClientLog* log) : m_channel(channel), m_log(log) {}
    bool Setup(int32_t portIndex, const char* address, const char* deviceName) override {
        m_log->Add("setup " + std::to_string(portIndex) + " " + address + " " + deviceName);
        return true;
    }
    bool HandleMessage(const SoftphoneFrameMsg& f) override {
        m_log->Add("frame " + std::to_string(f.portIndex) + " " + std::to_string(f.messageId));
        return true;
    }
    // Add takes and releases the lock itself, so the message is pushed under a second, separate
    // lock. Wrapping Add in the lock would deadlock, because std::mutex is not recursive.
    void HandleInternal(const SoftphoneInternalMsg& m) override {
        m_log->Add("internal " + std::to_string(m.portIndex) + " " + std::to_string(m.type));
        std::lock_guard<std::mutex> g(m_log->lock);
        m_log->internals.push_back(m);
    }
    void HandleTimerTick() override { m_log->Add("tick " + Port()); }
    void HandleTimerExpired() override { m_log->Add("timer " + Port()); }
    void DumpState() override { m_log->Add("dump " + Port()); }
    void Disconnect() override { m_log->Add("disconnect " + Port()); }

private:
    // The port index is read from the channel at each call, not captured at construction.
    std::string Port() const { return std::to_string(m_channel.GetPortIndex()); }
    // Held by reference, so the channel must outlive the client.
    CSoftphoneChannel& m_channel;
    ClientLog* m_log;
};

// Each channel the factory is called with gets a new FakeClient writing to the same log. The
// pointer is captured by value, so the log must outlive every client made.
inline WispClientFactory FakeClients(ClientLog* log) {
    return [log](CSoftphoneChannel& c) { return std::make_unique<FakeClient>(c, log); };
}

}  // namespace sptest
