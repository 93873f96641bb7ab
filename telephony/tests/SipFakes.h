// Stand-ins for the dialer core's side of the SIP server in unit tests.
#pragma once

#include <atomic>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/CTelephonyEvent.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCoreServices.h"

namespace siptest {

// The SIP thread writes it; tests on another thread read through the
// locked getters.
struct FakeCustomer : ISipCustomerRecord {
    template <typename F>
    auto Locked(F f) {
        std::lock_guard<std::mutex> l(lock);
        return f();
    }
    void SetSIPResponseCode(int32_t c) override { Locked([&] { responseCode = c; }); }
    void SetSIPFailureCode(int32_t c) override { Locked([&] { failureCode = c; }); }
    // Stores at most the first 15 characters of the host.
    void SetGWHost(const char* h) override { Locked([&] { gwHost = std::string(h).substr(0, 15); }); }
    void SetQ850Cause(int32_t c) override { Locked([&] { cause = c; }); }
    void SetCallGUID(const char* id) override { Locked([&] { guid = id; }); }
    void SetAlerting(bool on) override { Locked([&] { alerting = on; }); }
    void SetCPADebuggingValue(const char* key, int32_t value) override {
        Locked([&] { cpaDebug[key] = value; });
    }
    int32_t ResponseCode() { return Locked([&] { return responseCode; }); }
    std::string Guid() { return Locked([&] { return guid; }); }
    // A record is reset by assigning a fresh one; each keeps its own lock.
    struct Lock : std::mutex {
        Lock() = default;
        // The mutex is not copyable, so copying and assigning are defined to skip it. This lets a
        // whole FakeCustomer be reset by assignment while each record keeps its own lock.
        Lock(const Lock&) {}
        Lock& operator=(const Lock&) { return *this; }
    } lock;
    int32_t responseCode = 0, failureCode = 0, cause = 0;
    std::string gwHost, guid;
    bool alerting = false;
    std::map<std::string, int32_t> cpaDebug;
};

struct FakeCorePort : ISipCorePort {
    int32_t GetPortId() const override { return id; }
    void SetPortId(int32_t v) override { id = v; }
    void SetStationName(const char* n) override {
        // "%.19s" keeps at most 19 characters, which leaves room for the terminator in the 20-byte
        // buffer.
        std::snprintf(station, sizeof station, "%.19s", n);
    }
    const char* GetStationName() const override { return station; }
    void SetOwner(int32_t o) override { owner = o; }
    bool HasCallInstance() const override { return callInstance; }
    ISipCustomerRecord* GetCustomerRecord() override {
        // Tests clear callInstance or hasRecord to make the server see a port with no record;
        // otherwise the embedded customer is returned.
        return callInstance && hasRecord ? &customer : nullptr;
    }
    void SetDialStartTick(uint32_t t) override { dialTick = t; }
    void SetTransferCompleted(int32_t f) override { transferCompleted = f; }
    void SetAnsweringMachine(int32_t f) override { answeringMachine = f; }

    int32_t id = 0, owner = 0, answeringMachine = 0;
    std::atomic<int32_t> transferCompleted{0};  // set on the SIP thread, read by the test
    char station[20] = {};
    bool callInstance = true, hasRecord = true;
    uint32_t dialTick = 0;
    FakeCustomer customer;
};

struct FakePortManager : ISipPortManager {
    // Creates the port on first request, with its id set, and returns the same object on later
    // calls. The map owns every port.
    ISipCorePort* GetPort(int32_t id) override {
        auto& p = ports[id];
        if (!p) {
            p = std::make_unique<FakeCorePort>();
            p->id = id;
        }
        return p.get();
    }
    std::map<int32_t, std::unique_ptr<FakeCorePort>> ports;
};

struct FakePoster : ISipEventPoster {
    void PostTelephonyEvent(const CTelephonyEvent& e) override {
        std::lock_guard<std::mutex> l(lock);
        // A port index of -1 marks an event with no channel. The connection state is kept as the
        // event's result.
        events.push_back({e.GetChannel() ? e.GetChannel()->GetPortIndex() : -1, e.GetEventCode(),
                          e.GetConnectionState()});
    }
    struct Posted {
        int32_t port, code, result;
    };
    // Copies the results under the lock, so the caller can inspect them while the SIP thread goes
    // on posting.
    std::vector<int32_t> Results() {
        std::lock_guard<std::mutex> l(lock);
        std::vector<int32_t> r;
        for (auto& e : events) r.push_back(e.result);
        return r;
    }
    std::mutex lock;
    std::vector<Posted> events;
};

// The dialer core's verdict settings; tests switch them from their thread.
struct FakeSettings : ISipCoreSettings {
    bool LowEnergyCallReporting() override { return lowEnergy; }
    bool PianoToneAsInvalidNumber() override { return piano; }
    std::atomic<bool> lowEnergy{true}, piano{true};
};

struct FakeReporter : ISipCampaignEventReporter {
    // Each report is flattened to one space-separated line. Unlike the poster, this list has no
    // lock.
    void ReportEvent2(uint32_t id, const char* t1, const char* t2, int32_t type,
                      int32_t client) override {
        events.push_back(std::to_string(id) + " " + t1 + " " + t2 + " " + std::to_string(type) +
                         " " + std::to_string(client));
    }
    void ReportEvent3(uint32_t id, const char* t1, const char* t2, const char* t3, int32_t type,
                      int32_t client) override {
        events.push_back(std::to_string(id) + " " + t1 + " " + t2 + " " + t3 + " " +
                         std::to_string(type) + " " + std::to_string(client));
    }
    std::vector<std::string> events;
};

struct FakeWorkers : ISipServerWorkers {
    // Only the tick is logged; the rate is ignored.
    bool StartThrottle(double, int32_t tick) override {
        log.push_back("startThrottle " + std::to_string(tick));
        return true;
    }
    bool StartDispatcher() override {
        log.push_back("startDispatcher");
        return true;
    }
    void StopThrottle() override { log.push_back("stopThrottle"); }
    bool HasThrottle() override { return throttle; }
    bool RestartThrottle(double rate, int32_t tick) override {
        char line[64];
        // For example, rate 25 and tick 66 log "restartThrottle 25.0 66".
        std::snprintf(line, sizeof line, "restartThrottle %.1f %d", rate, tick);
        log.push_back(line);
        return true;
    }
    // Set by tests to decide what HasThrottle answers.
    bool throttle = false;  // the throttle thread exists
    void StopDispatcher() override { log.push_back("stopDispatcher"); }
    void OnKeepAliveTimer() override { log.push_back("hbSend"); }
    void OnKeepAliveTimeoutTimer() override { log.push_back("hbTimeout"); }
    void OnCapacityCheck() override { log.push_back("capacity"); }
    std::vector<std::string> log;
};

// A port-map record as the dialer core builds it (little-endian words).
inline std::vector<uint8_t> PortMap(const std::vector<std::pair<int32_t, std::string>>& entries,
                                    int32_t count = -1) {
    // Header bytes stay zero except the count at bytes 4 to 7. Each entry holds the port id in its
    // first 4 bytes and the station name from byte 4.
    std::vector<uint8_t> m(SIP_PORTMAP_HEADER + entries.size() * SIP_PORTMAP_ENTRY, 0);
    // A count given explicitly can differ from the entries written. PortMap({{1, "a"}}, 3) claims
    // 3 ports but holds one entry.
    uint32_t n = count < 0 ? static_cast<uint32_t>(entries.size()) : static_cast<uint32_t>(count);
    for (int b = 0; b < 4; ++b) m[4 + b] = static_cast<uint8_t>(n >> (8 * b));
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = m.data() + SIP_PORTMAP_HEADER + i * SIP_PORTMAP_ENTRY;
        uint32_t id = static_cast<uint32_t>(entries[i].first);
        // Little-endian: id 1 becomes the bytes 01 00 00 00.
        for (int b = 0; b < 4; ++b) e[b] = static_cast<uint8_t>(id >> (8 * b));
        // Up to 16 name bytes are copied. Shorter names end in the buffer's zero fill; a 16-byte
        // name has no terminator.
        std::memcpy(e + 4, entries[i].second.data(),
                    std::min<size_t>(16, entries[i].second.size()));
    }
    return m;
}

}  // namespace siptest
