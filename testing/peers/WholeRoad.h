// The whole road: the real dialer under the node-manager simulator, with the
// campaign-manager, CTI server and media-routing simulators in this process
// and SIPp as the gateway, every one on ports chosen free at start. A run
// hands the dialer a campaign, waits for every record to come back and then
// checks the ledger: each record returned exactly once, no process died on
// the way, no port left busy. Used by the e2e tests and by the demo program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/peers/CampaignManagerSim.h"
#include "testing/peers/CtiServerSim.h"
#include "testing/peers/MediaRoutingSim.h"
#include "testing/peers/NodeManagerSim.h"
#include "testing/peers/SippRunner.h"
#include "testing/peers/StationServerSim.h"
#include "testing/peers/StationTftpSim.h"
#include "testing/peers/SystemLogSim.h"

namespace road {

// What the gateway scenario (uas_gateway_mix.xml) does with a number, by its
// last digit: answers (live voice), reports its own verdict after the answer
// (live voice, answering machine, low energy, piano tone), is busy, rings
// until cancelled, or refuses the call with a failure status.
enum class Outcome { Live, LiveByVerdict, Machine, Busy, NoAnswer, Failure, LowEnergy, Piano };
Outcome OutcomeOfDigit(int digit);
const char* OutcomeName(Outcome outcome);

// The failure status of a number ending in 7, picked by the digit before it,
// with the Q.850 cause of its Reason and the call result the record gets.
struct GatewayFailure {
    int32_t status;
    int32_t cause;
    const char* result;  // the call result's name
};
const GatewayFailure& FailureOfDigit(int digitBeforeLast);
// The outcome of a dialled number and, for a failure, its status (else null).
Outcome OutcomeOfNumber(const std::string& number, const GatewayFailure** failure);

// The first lines of the first sanitizer report (ThreadSanitizer,
// AddressSanitizer, UndefinedBehaviorSanitizer) in a program's output, with
// the number of reports; empty when there is none. A report in a child
// process shows only there: its exit status may say nothing (a report of
// UndefinedBehaviorSanitizer without halt_on_error) or mean something else.
std::string SanitizerReport(const std::string& output, size_t lines = 24);

// The lines of a program's output that hold a text: how many, and the
// first of them without its line end.
struct MatchingLines {
    size_t count = 0;
    std::string first;
};
MatchingLines LinesContaining(const std::string& output, const std::string& text);

// The transfer a REFER (the whole message, as SIPp traces it) asks of the
// gateway: the agent's device it names and the customer it goes to, whom the
// agent's phone then shows as calling (the dialer's port has left the call).
// Empty when a header is missing.
struct ReferredCall {
    std::string callId;
    std::string target;    // Refer-To
    std::string customer;  // To: the far end of the dialer's call
};
std::optional<ReferredCall> ReferOf(const std::string& message);

// What the dialer prints for an event id without a text in the message table.
inline constexpr const char* kEventWithoutText = "FormatMessage for message ID";

// One skill group of the campaign.
struct GroupPlan {
    std::string name;         // shown in the results table
    int32_t mode = 2;         // SG_MODE_* (2 predictive, 1 preview...), a dedicated group
    bool ivr = false;         // live answers go to the IVR route point
    int records = 10;         // records of the group
    // Last digits of its numbers, in turn (all ten when empty). The digit
    // before the last counts the group's earlier numbers with the same last
    // digit, so the failure statuses come in turn too.
    std::vector<int> digits;
    double portsPerAgent = 1.5;
    int32_t ivrPorts = 0;
};

struct Options {
    std::string dialerProgram;
    std::string sippScenario;  // the gateway; uas_gateway_mix.xml when empty
    bool tcp = false;          // SIP over TCP instead of UDP
    std::string workDir;       // a fresh temporary folder when empty (kept when given)
    std::string instance;      // the store's instance name; "road<pid>" when empty
    int ports = 24;
    // Seconds per ring of a customer who does not answer ("TimeToRingCustomer"):
    // short, so that a no-answer ends within a campaign's minutes.
    int ringSeconds = 4;
    std::vector<GroupPlan> groups;
    // Extra store values for the dialer's key, as lines of the store's text
    // form ("\"Name\"=dword:0000000a").
    std::vector<std::string> dialerValues;
    uint32_t traceMask = 0;          // OVLTraceMask of the dialer (0: its default)
    uint16_t traceClasses = 0xffff;  // the component classes traced with a mask
    // The agents the CTI server plays; media routing names them in turn.
    CtiSimAgents agents;
    std::string ivrLabel = "6500";  // media routing's label for a target request
    // Hooks that script the peers before the dialer starts.
    std::function<void(CtiServerSim&)> setupCti;
    std::function<void(MediaRoutingSim&)> setupMediaRouting;
    std::function<void(CMSimScenario&)> setupCampaign;
    uint32_t startBoundMs = 60000;  // until the dialer is ready to dial
    // 2: the dialer runs its phone back-end, and its stations register with
    // the station server simulator (configured over the TFTP simulator) in
    // place of SIPp.
    int32_t dialerType = 0;
    // The station server's outcome of a dialled number (Connect when unset).
    std::function<StationSimOutcome(const std::string& digits)> stationOutcome;
    // The G.711 audio a connected station call plays (a quiet tone when empty).
    std::vector<uint8_t> stationAudio;
};

// Live figures while the campaign runs.
struct Progress {
    size_t records = 0;   // in the campaign
    size_t served = 0;    // handed to the dialer
    size_t returned = 0;  // results received (170 and 530)
    int32_t callsUp = 0;  // busy customer ports
    int32_t agentsTalking = 0;
    int32_t attempts = 0;
    std::map<std::string, size_t> results;  // by result name
};

// The end of a run.
struct Ledger {
    size_t records = 0;
    size_t returnedOnce = 0;
    std::vector<int32_t> missing;    // record ids never returned
    std::vector<int32_t> repeated;   // record ids returned more than once
    std::vector<int32_t> strangers;  // ids returned that the campaign never had
    // By group name, then result name.
    std::map<std::string, std::map<std::string, size_t>> table;
    std::map<std::string, int32_t> counters;  // the dialer's own statistics
    bool dialerAlive = true;                  // up to the stop
    bool gatewayAlive = true;                 // SIPp still running at the end
    int32_t busyPortsAtEnd = -1;  // customer + reservation ports busy after the last record
    int dialerExit = -1;          // exit code decoded from the node's status, -signal after one
    std::vector<std::string> busyNetworkPorts;  // ports still held after the stop
    // The start of the first sanitizer report in the dialer's output (or
    // ThreadSanitizer's exit status without one); empty when there was none.
    std::string sanitizerReport;
    // The dialer's lines for events without a text (kEventWithoutText). Not
    // part of Clean: the demo fails on them, the tests look at the records.
    MatchingLines eventsWithoutText;
    bool Clean() const {
        return missing.empty() && repeated.empty() && strangers.empty() && dialerAlive &&
               gatewayAlive && busyPortsAtEnd == 0 && busyNetworkPorts.empty() &&
               sanitizerReport.empty();
    }
    std::string Describe() const;
};

class WholeRoad {
public:
    explicit WholeRoad(Options options);
    // Stops whatever still runs, each through its own process id.
    ~WholeRoad();
    WholeRoad(const WholeRoad&) = delete;
    WholeRoad& operator=(const WholeRoad&) = delete;

    // Seeds the store, starts the peers and the dialer and waits until the
    // dialer is configured, registered its ports and holds every session.
    bool Start(std::string* error);
    // Waits until every record is back (or the bound), calling tick about
    // every interval with the live figures.
    bool WaitAllReturned(uint32_t boundMs, const std::function<void(const Progress&)>& tick = {},
                         uint32_t tickMs = 500);
    // Waits until done holds for the live figures (false at the bound, or
    // when the dialer ended).
    bool WaitProgress(const std::function<bool(const Progress&)>& done, uint32_t boundMs);
    Progress Snapshot() const;
    // Ends the campaign early: the records not handed out yet are taken
    // back and leave the ledger. Their number.
    size_t EndCampaign();
    // Personal callbacks (510) sent now; they join the ledger by their
    // callback list id, under the group name "callback".
    bool SendCallbacks(const std::vector<CMPersonalCallbackRecord>& records);
    // Stops the dialer as the node manager does (or waits for its own exit
    // after maintenance), stops SIPp, and settles the ledger.
    Ledger Finish(uint32_t boundMs = 30000);
    // The media-routing peripheral closes its connection and connects anew.
    bool ReconnectMediaRouting(uint32_t boundMs = 20000);
    // Asks for maintenance: the node manager's request and its reply.
    bool RequestMaintenance(uint32_t* reply);
    // Waits for the dialer to leave by itself (after maintenance).
    bool WaitDialerExit(uint32_t boundMs, int* exitCode);

    CampaignManagerSim& Campaign() { return *m_cm; }
    CtiServerSim& Cti() { return m_cti; }
    MediaRoutingSim* MediaRouting() { return m_mr.get(); }
    NodeManagerSim& Node() { return m_node; }
    peers::SippRunner& Gateway() { return m_sipp; }
    // The station server of a dialer of type 2 (null otherwise).
    StationServerSim* Stations() { return m_station.get(); }
    const std::string& WorkDir() const { return m_dir; }
    const std::string& Instance() const { return m_instance; }
    int32_t InstanceNumber() const { return m_instanceNumber; }
    // The dialer's status line as it publishes it.
    std::string StatusTitle() const;
    int32_t Counter(const char* name) const;
    // The message ids of the events the dialer reported to the campaign
    // manager, in the order they came.
    std::vector<uint32_t> ReportedEvents() const;
    // The group name of a record id.
    std::string GroupOfRecord(int32_t id) const;
    // The ledger's id of a personal callback.
    static int32_t CallbackKey(int32_t callbackListId) { return 100000000 + callbackListId; }

private:
    bool SeedStore(std::string* error);
    // The stations' server and their configuration files (type 2), or SIPp.
    bool StartStations(const std::vector<CMPortMapEntry>& portMap, std::string* error);
    bool StartGateway(std::string* error);
    bool StartDialer(std::string* error);
    bool ConnectMediaRouting(uint32_t boundMs);
    void KeepMediaRoutingUp();
    void AnnounceCtiSession();
    bool WaitReady(std::string* error);
    std::map<std::string, int32_t> Counters() const;
    // Media routing names an agent the CTI server has available (and not
    // named in the last seconds), with the agent's instrument as the label;
    // an IVR target request gets the IVR label.
    void ChooseAnswer(const MRSimNewTask& task, MediaRoutingSim& mr);
    // The gateway's transfers reach the CTI server: a customer referred to
    // an agent's instrument is delivered to that agent.
    void BridgeTransfers();
    // Type 2: the switch's side of a blind transfer to the IVR label.
    void SwitchTransfer(const std::string& phone);
    void JoinTransfers();

    std::mutex m_chooseLock;
    std::map<int, std::chrono::steady_clock::time_point> m_named;
    std::set<std::string> m_referred;  // Call-IDs already delivered
    std::atomic<bool> m_stopBridge{false};
    std::thread m_bridge;
    std::vector<std::thread> m_transfers;  // under m_chooseLock

    Options m_options;
    std::string m_dir;
    bool m_ownDir = false;
    std::string m_instance;
    int32_t m_instanceNumber = 0;
    int m_mrPort = 0;
    int m_sipPort = 0;
    std::unique_ptr<CampaignManagerSim> m_cm;
    CtiServerSim m_cti;
    int m_ctiOpensAnnounced[2] = {0, 0};
    std::unique_ptr<MediaRoutingSim> m_mr;
    NodeManagerSim m_node;
    peers::SippRunner m_sipp;
    std::unique_ptr<StationServerSim> m_station;
    std::unique_ptr<StationTftpSim> m_tftp;
    std::unique_ptr<SystemLogSim> m_systemLog;
    std::map<int32_t, std::string> m_groupOfRecord;
    std::map<int32_t, std::string> m_groupName;  // by skill group id
    std::set<std::string> m_groupSelectors;      // the groups' script selectors
    size_t m_records = 0;
    bool m_dialerExited = false;
    int m_dialerExit = -1;
    bool m_dialerDied = false;
};

}  // namespace road
