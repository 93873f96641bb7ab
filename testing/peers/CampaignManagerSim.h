// A campaign-manager simulator: sides A and B listening on the messaging
// transport, answering a dialer's registration with its configuration,
// serving record batches on request and recording every message the dialer
// sends (results above all) for the test to check. Fault modes cover a side
// that is down or drops, silence, malformed counts, wrong lengths and slow
// answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialer/cmlink/CMMessages.h"
#include "hux/Hux.h"

enum class CMSimSide { A = 0, B = 1 };

enum class CMSimFault {
    None,
    Silence,          // registrations are recorded and never answered
    MalformedCounts,  // the malformed list messages go out before the configuration
    WrongLengths,     // cut-short fixed messages go out before the configuration
    SlowAnswer,       // the configuration goes out after answerDelayMs
};

struct CMSimScenario {
    CMDialerConfig config;
    std::vector<CMSkillGroupRecord> groups;
    std::vector<CMPortMapEntry> ports;
    size_t portsPerMessage = 200;  // 220 pieces, then the empty 220
    int32_t activeDialers = 1;     // 490
    bool sendCallbackConfig = true;
    CMPersonalCallbackConfig callbackConfig;  // 500
    int32_t activationStatus = 4;             // 710
    int32_t congestion = -1;                  // 720 when 0..100
    // Records served on 160, per skill group, in order.
    std::map<int32_t, std::deque<CMDialingListRecord>> records;

    // ports ports (station "1000" + n), groups skill groups (ids 5000 + n)
    // of recordsPerGroup records each, for dialer id 1.
    static CMSimScenario Default(int ports, int groups, int recordsPerGroup);
};

struct CMSimReceived {
    CMSimSide side;
    int32_t type;
    std::vector<uint8_t> payload;
};

// An instance number whose campaign-manager ports (both sides, TCP and UDP)
// nobody holds now, so that test runs and the demo side by side never meet
// each other's peers. Numbers 525 to 612 keep both sides above the usual
// ephemeral range (ending 60999): no outgoing connection takes the port
// between this check and the listen. The number stays this process's (a lock
// under /tmp) until it ends, so tests started together never share one.
int32_t CMSimFreeInstanceNumber();

class CampaignManagerSim {
public:
    explicit CampaignManagerSim(CMSimScenario scenario);
    // Drops both sides and cleans the transport up.
    ~CampaignManagerSim();
    CampaignManagerSim(const CampaignManagerSim&) = delete;
    CampaignManagerSim& operator=(const CampaignManagerSim&) = delete;

    // Listens on the port (TCP and same-machine); a side that is not started
    // is down.
    bool StartSide(CMSimSide side, uint16_t port, std::string* error = nullptr);
    // Closes the side's connections and its listener: the dialer sees the
    // link drop and finds nobody there.
    void DropSide(CMSimSide side);
    bool SideUp(CMSimSide side) const;
    size_t Connections(CMSimSide side) const;

    void SetFault(CMSimFault fault, uint32_t answerDelayMs = 0);

    // Sends a payload (one message) to every connection of the side.
    bool SendToSide(CMSimSide side, const std::vector<uint8_t>& payload);
    // The malformed list messages of CMSimFault::MalformedCounts and the cut
    // fixed messages of CMSimFault::WrongLengths, with a short name each.
    static std::vector<std::pair<std::string, std::vector<uint8_t>>> MalformedCountMessages();
    static std::vector<std::pair<std::string, std::vector<uint8_t>>> WrongLengthMessages();

    std::vector<CMSimReceived> Received() const;
    size_t CountOf(int32_t type) const;
    size_t CountOf(int32_t type, CMSimSide side) const;
    std::vector<CMCustomerResult> Results() const;          // 170
    std::vector<CMCallbackResult> CallbackResults() const;  // 530
    // Takes back the records not handed out yet (the campaign ends); their ids.
    std::vector<int32_t> WithdrawUnserved();
    // The records handed out in answer to 160, in order.
    std::vector<CMDialingListRecord> Served() const;
    // Waits until the predicate holds (checked on every change) or the time-out.
    bool WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs) const;
    bool WaitForCount(int32_t type, size_t count, uint32_t timeoutMs) const;

private:
    struct Connection {
        std::atomic<HUXHANDLE> handle{HUX_NO_HANDLE};
        std::mutex sendLock;
        std::thread thread;
        bool configured = false;  // the registration was answered
    };
    struct SideState {
        HUXHANDLE listen = HUX_NO_HANDLE;
        std::thread acceptThread;
        std::vector<std::shared_ptr<Connection>> connections;
    };

    void AcceptLoop(CMSimSide side, HUXHANDLE listen);
    void ReceiveLoop(CMSimSide side, std::shared_ptr<Connection> conn);
    void Handle(CMSimSide side, Connection& conn, const uint8_t* payload, size_t length);
    void SendConfiguration(Connection& conn);
    void AnswerRecordRequest(Connection& conn, const uint8_t* payload, size_t length);
    bool Send(Connection& conn, const std::vector<uint8_t>& payload);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    CMSimScenario m_scenario;
    SideState m_sides[2];
    std::vector<CMSimReceived> m_received;
    std::vector<CMDialingListRecord> m_served;
    CMSimFault m_fault = CMSimFault::None;
    uint32_t m_answerDelayMs = 0;
    bool m_initialized = false;
};
