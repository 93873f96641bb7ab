// A CTI server simulator: sides A and B listening on loopback, each taking
// one client connection at a time, speaking protocol version 24 through our
// own CTI catalogue.
//
// It answers the session open (the active side with session type 1, the
// standby side with 0), heartbeats and the session close on either side, and
// on the active side the requests the dialer sends, each confirmation
// echoing the request's invoke id. Tests push call events and any other
// message with Send, run the maintenance exchange with RequestMaintenance,
// and script faults: a silent side (reads, answers nothing), slow answers,
// a dropped connection, a side switch, malformed frames, failed requests.
// Everything received is recorded per side.
//
// With SetAgents it also plays agents on the active side (CtiSimAgents):
// each logs on and becomes available when a session opens; the agent-state
// query, the desk settings and the agent call (MAKE_CALL_REQ from a dialer
// station to the switch prefix and the agent's instrument) are answered for
// them; the agent answers the call, which is then held (agent reserved); a
// customer handed to the agent (DeliverCustomer, or a direct-preview call
// placed from the agent's instrument) talks for the talk time, is cleared,
// and the agent wraps up for the wrap-up time (the call ends then) and is
// available again. The call and agent events go out as the call manager and
// the desktop monitor follow them: a call the agent makes or takes starts
// with CALL_SERVICE_INITIATED_EVENT, the call manager's begin of a call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SecuredChannel.h"

class BaseMSG;

// The agents the simulator plays. Agent i (from 0) has the skill-target id
// firstSkillTarget + i (what media routing names), the agent id text
// firstAgentId + i and the instrument (device) firstInstrument + i.
struct CtiSimAgents {
    int count = 0;  // 0 plays no agents
    int32_t firstSkillTarget = 5001;
    int32_t firstAgentId = 1001;
    int32_t firstInstrument = 4001;
    uint32_t answerMs = 0;  // ringing before the agent answers a call
    // A customer call lasts this long once answered, and the agent wraps up
    // this long after it; kUntilTold waits for HangUpCustomer / FinishWrapUp.
    static constexpr uint32_t kUntilTold = 0xFFFFFFFFu;
    uint32_t talkMs = 1000;
    uint32_t wrapUpMs = 500;
    bool autoAnswer = false;  // the desk settings' auto-answer bit
    // The agent desktop's answer to a preview ("Accept", "Skip", "Reject",
    // ...), sent as call data this long after the reservation call is held,
    // and again after a skip once the dialer shows the next record; empty
    // sends none. Answers separated by commas are given in turn
    // ("Accept,Skip,Reject").
    std::string previewAnswer;
    uint32_t previewAnswerMs = 0;
    // Agent states of the CTI protocol.
    static constexpr uint16_t kLogin = 0, kLogout = 1, kAvailable = 3, kTalking = 4, kWorkReady = 6,
                              kReserved = 8;
};

class CtiServerSim {
public:
    static constexpr int kVersion = 24;

    CtiServerSim() = default;
    ~CtiServerSim();
    CtiServerSim(const CtiServerSim&) = delete;
    CtiServerSim& operator=(const CtiServerSim&) = delete;

    // Secured sessions: every accepted connection runs the server handshake.
    void SetTls(std::shared_ptr<platform::TlsServerContext> tls) { m_tls = std::move(tls); }
    // Listens on two loopback ports, by default chosen by the system.
    bool Start(std::string& error, uint16_t portA = 0, uint16_t portB = 0);
    void Stop();
    uint16_t Port(int side) const { return m_port[side]; }

    void SetActiveSide(int side) { m_active = side; }
    int ActiveSide() const { return m_active; }

    // ---- Sending. A side of -1 names the active side.
    // Fills the mandatory fields the message lacks with zeros (texts empty),
    // so a test sets only what matters to it, then encodes and writes it.
    bool Send(int side, BaseMSG& message);
    // Writes bytes on the side's current connection as they are.
    bool SendRaw(int side, const std::vector<uint8_t>& bytes);
    // The frame of a message after the same filling; empty when it does not
    // validate or encode.
    static std::vector<uint8_t> Encode(BaseMSG& message);
    static void FillMandatory(BaseMSG& message);

    enum class Malformed {
        kNoClass,         // type 66, which has no message class
        kShortBody,       // an OPEN_CONF body far too short for its fixed part
        kBadFieldTag,     // a HEARTBEAT_CONF whose floating field has tag 0
        kTrailingByte,    // a HEARTBEAT_CONF with one byte after its fields
        kNegativeLength,  // a header whose body length reads below 0
        kOversizeLength,  // a header one byte beyond the largest frame
        kTypeZero,        // a header with message type 0
        kTypeTooHigh,     // a header with message type 283
    };
    static std::vector<uint8_t> MalformedFrame(Malformed kind);
    bool SendMalformed(int side, Malformed kind) { return SendRaw(side, MalformedFrame(kind)); }

    // ---- Answers.
    // Replaces the built-in answer to a request type; the responder answers
    // (or not) with sim.Send on the side given.
    using Responder = std::function<void(CtiServerSim& sim, int side, BaseMSG& request)>;
    void SetResponder(uint32_t requestType, Responder responder);
    // Answers the request type with a FAILURE_CONF of that status; 0 stops.
    void FailRequests(uint32_t requestType, uint32_t status);
    // Slow answers: each answer of the side is held this long before it is
    // written (and the side reads nothing meanwhile).
    void SetAnswerDelayMs(int side, uint32_t ms) { m_answerDelayMs[side] = ms; }
    // The agent state a QUERY_AGENT_STATE_CONF reports (3, AVAILABLE, at first).
    void SetAgentState(uint16_t state) { m_agentState = state; }
    // The call id the next MAKE_CALL_CONF gives.
    void SetNextCallID(uint32_t id) { m_nextCallId = id; }

    // ---- Agents. Set before Start; set again, the agents keep their states.
    void SetAgents(const CtiSimAgents& agents);
    // The agent's current state (CtiSimAgents::k...), -1 for no such agent.
    int AgentState(int index);
    std::string AgentInstrument(int index) const;
    // Sends the agent's desktop answer as call data on its reservation call.
    bool SendDesktopAnswer(int index, const std::string& text);
    // A customer (calling device) transferred to the agent: the customer call
    // plays as talk and wrap-up while the reservation call stays held until
    // the dialer clears it. False when the agent is not on a reservation call.
    bool DeliverCustomer(int index, const std::string& customerDevice);
    // The customer hangs up now (the agent wraps up); the agent ends the
    // wrap-up now (the call ends, the agent is available). False when the
    // agent is not talking / not in wrap-up.
    bool HangUpCustomer(int index);
    bool FinishWrapUp(int index);
    // The refusal status of an agent call to an agent who is not available
    // (FAILURE_CONF); the call is refused the same way for every agent while
    // RefuseAgentCalls is set.
    void RefuseAgentCalls(bool refuse) { m_refuseCalls = refuse; }

    // ---- Fault modes.
    // A silent side reads and records but answers nothing.
    void SetSilent(int side, bool silent) { m_silent[side] = silent; }
    // Closes the side's current connection.
    void DropConnection(int side);
    // A side taken down closes its listening socket, so that new connections
    // are refused, and drops its client; brought up again it listens on the
    // same port. False when the port cannot be taken again.
    void TakeSideDown(int side);
    bool BringSideUp(int side);
    // The active side hands over: the other side becomes active and the one
    // that was active drops its client, which then opens anew as standby.
    void SwitchSides();

    // ---- The maintenance exchange. Sends ACTIVE_MAINTENANCE_REQ on the
    // active side and returns its invoke id. An accepted answer makes the
    // other side active and sends it STANDBY_ACTIVE_EVENT; a declined one
    // gets ACTIVE_MAINTENANCE_EVENT with the status false (cancelled).
    uint32_t RequestMaintenance();
    // -1 until an answer came, then 0 (declined) or 1 (accepted).
    int LastMaintenanceAccepted() const { return m_lastAccepted; }

    // ---- What was received.
    struct Received {
        uint32_t type;
        uint32_t invokeId;  // 0 when the message has none
        std::vector<uint8_t> frame;
    };
    // Every valid message received on the side, in order, while kept (the
    // default); a benchmark's many thousand requests are let go instead.
    void KeepMessages(bool keep) { m_keepMessages = keep; }
    std::vector<Received> Messages(int side);
    std::vector<uint32_t> ReceivedTypes(int side);
    int Count(int side, uint32_t type);
    int OpenCount(int side) { return Count(side, 3); }
    int HeartbeatCount(int side) { return Count(side, 5); }
    int CloseCount(int side) { return Count(side, 7); }
    // Frames that did not decode into a valid message.
    int InvalidFrames(int side) const { return m_invalid[side]; }
    bool Connected(int side) const { return m_client[side] >= 0; }
    int HandshakeFailures() const { return m_handshakeFailures; }

    // The frames the simulator sends for the session.
    static std::vector<uint8_t> OpenConfFrame(uint32_t invokeId, uint16_t sessionType,
                                              uint32_t peripheralId);
    static std::vector<uint8_t> HeartbeatConfFrame(uint32_t invokeId);

    // The frames of the agent play, for checks against hand-written bytes.
    static std::vector<uint8_t> AgentStateEventFrame(uint32_t peripheralId, uint16_t state,
                                                     int32_t skillTarget,
                                                     const std::string& agentId,
                                                     const std::string& instrument);
    static std::vector<uint8_t> CallHeldEventFrame(uint32_t peripheralId, uint32_t callId,
                                                   const std::string& device,
                                                   const std::string& holding);
    static std::vector<uint8_t> EndCallEventFrame(uint32_t peripheralId, uint32_t callId,
                                                  const std::string& device);
    static std::vector<uint8_t> DeskSettingsConfFrame(uint32_t invokeId, uint32_t peripheralId,
                                                      bool autoAnswer);

private:
    struct Agent {
        uint16_t state = CtiSimAgents::kLogout;
        uint32_t reservationCall = 0;  // the dialer's call to the agent, held
        std::string station;           // its other end
        uint32_t customerCall = 0;
        std::string customer;
        uint32_t wrapUpCall = 0;  // the customer call whose wrap-up runs
        std::string wrapUpDevice;
        bool skipped = false;  // answers again when shown the next record
    };
    using Action = std::function<void()>;

    void SideThread(int side);
    void PlayerThread();
    // Plays an agent's next step on the player thread once ms have passed;
    // with no delay, at once on the caller's thread.
    void After(uint32_t ms, Action action);
    int FindAgent(BaseMSG& request);  // under m_agentLock
    int AgentByInstrument(const std::string& device) const;
    std::string InstrumentOf(int index) const;
    void LogOnAgents();
    void SendAgentState(int index, uint16_t state);
    bool AnswerAgentRequest(int side, BaseMSG& request, uint32_t invoke);
    // The desktop answer for the next record shown, in turn; sent after
    // previewAnswerMs.
    void AnswerPreview(int index);
    void PlayReservationCall(int index, uint32_t callId, const std::string& station,
                             const std::string& number);
    void PlayCustomerCall(int index, uint32_t callId, const std::string& customer, bool direct);
    void ClearAgentCall(uint32_t callId);
    void EndWrapUp(int index, uint32_t callId);
    bool SendCallEvent(uint32_t type, uint32_t callId, const std::string& connection,
                       const std::string& calling, const std::string& called,
                       uint16_t connectionState);
    void Serve(int side, int fd);
    void Answer(int side, BaseMSG& request);
    bool AnswerBuiltIn(int side, BaseMSG& request);
    bool Write(int side, const std::vector<uint8_t>& bytes);
    bool WriteLocked(int side, const uint8_t* bytes, size_t length);  // under m_writeLock
    // Frames written to a side between Batch(side, true) and Batch(side,
    // false) (by any thread) queue and leave together, in order, at the end.
    void Batch(int side, bool on);
    int Resolve(int side) const { return side < 0 ? m_active.load() : side; }

    bool Listen(int side, uint16_t port, std::string& error);

    std::mutex m_listenLock[2];  // the listening socket, taken down and up
    int m_listen[2] = {-1, -1};
    uint16_t m_port[2] = {0, 0};
    std::atomic<int> m_client[2] = {-1, -1};
    platform::SecuredChannel* m_channel[2] = {nullptr, nullptr};  // under m_writeLock
    std::shared_ptr<platform::TlsServerContext> m_tls;
    std::atomic<int> m_handshakeFailures{0};
    std::mutex m_writeLock[2];
    int m_batching[2] = {0, 0};        // under m_writeLock: batches open
    std::vector<uint8_t> m_pending[2];  // under m_writeLock

    std::mutex m_lock;  // guards what follows
    std::vector<Received> m_received[2];
    std::atomic<bool> m_keepMessages{true};
    std::map<uint32_t, Responder> m_responders;
    std::map<uint32_t, uint32_t> m_failures;

    std::atomic<int> m_invalid[2] = {0, 0};
    std::atomic<int> m_lastAccepted{-1};
    std::atomic<uint32_t> m_maintenanceInvoke{0};
    std::atomic<uint32_t> m_invoke{0x70000000};
    std::atomic<uint32_t> m_previewTurn{0};
    std::atomic<int> m_active{0};
    std::atomic<bool> m_silent[2] = {false, false};
    std::atomic<uint32_t> m_answerDelayMs[2] = {0, 0};
    std::atomic<uint16_t> m_agentState{3};
    std::atomic<uint32_t> m_nextCallId{1001};
    std::atomic<bool> m_stop{false};
    std::thread m_threads[2];

    // Replaced whole by SetAgents while the play reads it.
    mutable std::mutex m_optionsLock;
    std::shared_ptr<const CtiSimAgents> m_agentOptions = std::make_shared<const CtiSimAgents>();
    std::shared_ptr<const CtiSimAgents> Opt() const;
    std::atomic<uint32_t> m_peripheral{0};  // of the last session opened
    std::atomic<bool> m_refuseCalls{false};
    std::mutex m_agentLock;  // the agents and the play's schedule
    std::condition_variable m_agentCv;
    std::vector<Agent> m_agents;
    std::multimap<std::chrono::steady_clock::time_point, Action> m_schedule;
    std::thread m_player;
};
