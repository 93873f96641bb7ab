// Shared pieces of the SIP tests: a recording invite-session handler and a
// user agent bound to a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "telephony/sip/CSipUAReader.h"
#include "telephony/sip/DialerAppDialogSet.h"
#include "testing/peers/SippRunner.h"

namespace siptest {

// Records every callback as a line; tests may act inside the callbacks.
class RecordingHandler : public InviteSessionHandler, public OutOfDialogHandler {
public:
    // Each callback becomes one line holding the event's name and its status or reason, so tests
    // match lines by prefix.
    void onNewSession(SipInviteSession* s, const SipMsg& m) override {
        Add("newSession " + std::to_string(m.status));
    }
    void onProvisional(SipInviteSession* s, const SipMsg& m) override {
        Add("provisional " + std::to_string(m.status));
        // The action runs after the line is added, on the thread that delivered the callback.
        if (provisionalAction) provisionalAction(s, m);
    }
    void onConnected(SipInviteSession* s, const SipMsg& m) override {
        Add("connected " + std::to_string(m.status));
        if (connectedAction) connectedAction(s, m);
    }
    void onFailure(SipInviteSession* s, const SipMsg& m) override {
        Add("failure " + std::to_string(m.status));
    }
    void onTerminated(SipInviteSession* s, SipTerminatedReason reason, const SipMsg* m) override {
        Add("terminated " + std::to_string(reason));
    }
    void onUpdate(SipInviteSession* s, const SipMsg& m) override {
        // Trailing CR and LF are cut so the body fits on one line. For example, a body "CpaS\r\n"
        // in the early state gives "update CpaS state=UAC_Early".
        std::string body = m.body;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        Add("update " + body + " state=" + SipSessionStateName(s->GetState()));
    }
    void onSendAck(SipInviteSession* s, SipMsg const& ack) override {
        Add("sendAck " + ack.body);
        // The handler's copy is its own: changing it must not reach the wire.
        const_cast<SipMsg&>(ack).body = "tampered";
    }
    void onSuccess(const SipMsg& m) override { Add("oodSuccess " + std::to_string(m.status)); }
    void onFailure(const SipMsg& m) override { Add("oodFailure " + std::to_string(m.status)); }
    void onReceivedRequest(const SipMsg& m) override { Add("oodRequest " + m.method); }

    // Callbacks arrive on the user agent's thread while tests wait on their own, so each line is
    // added under the lock and wakes every waiter.
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.push_back(line);
        m_cv.notify_all();
    }
    // Waits until a line starts with the prefix; false after the time-out.
    bool WaitFor(const std::string& prefix, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string& l : m_lines)
                if (l.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    // A prefix such as "failure" also counts "failure 401".
    int Count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_lock);
        int n = 0;
        for (const std::string& l : m_lines)
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    std::string Lines() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::string out;
        for (const std::string& l : m_lines) out += l + "\n";
        return out;
    }

    // Set these before the call starts; they are read on the callback thread without the lock.
    std::function<void(SipInviteSession*, const SipMsg&)> provisionalAction;
    std::function<void(SipInviteSession*, const SipMsg&)> connectedAction;

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

// PYX_SOURCE_DIR comes from the build.
inline std::string ScenarioPath(const char* name) {
    return std::string(PYX_SOURCE_DIR) + "/testing/peers/sipp/" + name;
}

}  // namespace siptest
