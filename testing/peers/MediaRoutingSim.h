// A media-routing peripheral (VQR) simulator: connects to the dialer's
// media-routing port, plain or over TLS, opens the session, takes the
// variable registration, and answers each NEW_TASK with DO_THIS_WITH_TASK
// naming an agent or target, or with NEW_TASK_FAILURE_EVENT, after a
// scripted delay. Fault modes: silence, a disconnect in the middle of a
// task, routing disabled, malformed frames and an agent of -1. Every frame
// the dialer sends is recorded for the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

enum class MRSimFault {
    None,
    Silence,            // NEW_TASK is recorded and never answered
    DisconnectMidTask,  // the connection is dropped when a NEW_TASK arrives
    RoutingDisabled,    // NEW_TASK is answered with ROUTING_DISABLED_EVENT
    MalformedFrames,    // the answer goes out cut short, so it cannot be decoded
    AgentMinusOne,      // the answer names agent -1
};

// The answer to one NEW_TASK.
struct MRSimAnswer {
    bool fail = false;
    int32_t reason = 205;  // with fail
    int32_t agent = 5001;
    // Agents named in turn: agent, agent + 1, ... agent + agentCount - 1,
    // one per NEW_TASK answered, then from the first again.
    int32_t agentCount = 1;
    // Unset: the skill group the NEW_TASK asked for, which the dialer puts in
    // its PreferredAgent (a personal callback puts its agent there). Set, for
    // an answer naming another group than the one asked for.
    std::optional<int32_t> skillGroup;
    int32_t service = 3;
    std::string label = "1234";
    std::string agentInfo = "agent";
    uint32_t delayMs = 0;
};

struct MRSimOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    bool tls = false;
    std::string clientCertFile;  // PEM, presented when set
    std::string clientKeyFile;
    int32_t heartbeatIntervalMs = 10000;
    int16_t interfaceRev = 1;
    std::string hostname = "vqr-sim";
    std::string version = "12.0(1)";
    // After a session opened: send ROUTING_ENABLED_EVENT.
    bool enableRouting = true;
    // Answer TERMINATE_DIALOGUE_REQ with TERMINATE_DIALOGUE_RESP status 0.
    bool answerTerminate = true;
    // Send HEARTBEAT_REQ every heartbeat interval.
    bool autoHeartbeat = false;
    // Keep every NEW_TASK (Frames, NewTasks, WaitFor); a benchmark's many
    // thousand reservations are answered and let go instead.
    bool keepTasks = true;
};

struct MRSimFrame {
    uint32_t type = 0;
    std::vector<uint8_t> bytes;  // the whole frame, header included
};

// What a NEW_TASK asked for.
struct MRSimNewTask {
    int32_t dialogueID = 0;
    int32_t preferredAgent = 0;
    std::string scriptSelector;
    std::string phoneNumber;
    bool hasPhoneNumber = false;
    std::vector<std::pair<std::string, std::string>> variables;
};

class MediaRoutingSim {
public:
    explicit MediaRoutingSim(MRSimOptions options);
    ~MediaRoutingSim();
    MediaRoutingSim(const MediaRoutingSim&) = delete;
    MediaRoutingSim& operator=(const MediaRoutingSim&) = delete;

    // Connects (and runs the TLS handshake) and starts the reader.
    bool Connect();
    void Close();
    bool IsConnected() const { return m_connected.load(); }

    // OPEN_REQ with the options' values; true when OPEN_RESP status 0 came
    // back within the limit (routing is then enabled when the options say so).
    bool OpenSession(std::chrono::milliseconds limit = std::chrono::seconds(5));

    void SetFault(MRSimFault fault) { m_fault = fault; }
    void SetDefaultAnswer(const MRSimAnswer& answer);
    // Answers for the next NEW_TASKs, in order; then the default.
    void QueueAnswer(const MRSimAnswer& answer);

    // Messages of the peripheral.
    bool SendOpenReq(int32_t invokeID, int32_t heartbeatMs, int16_t rev);
    bool SendHeartbeatReq(int32_t invokeID);
    bool SendCloseReq(int32_t invokeID, int32_t status);
    bool SendRoutingEnabled();
    bool SendRoutingDisabled(int32_t reason);
    // Without a skill group of its own, the answer names the one of the
    // kept NEW_TASK of that dialogue (-1 when there is none).
    bool SendDoThisWithTask(int32_t dialogueID, const MRSimAnswer& answer);
    bool SendNewTaskFailure(int32_t dialogueID, int32_t reason);
    bool SendCancel(int32_t dialogueID, int32_t sendSeqNo, int32_t invokeID);
    bool SendRunScript(int32_t dialogueID, int32_t sendSeqNo, int32_t invokeID);
    bool SendRaw(const std::vector<uint8_t>& bytes);

    // The answers to a NEW_TASK as they go out (send sequence number 2, the
    // task id 150000/taskLow/1); an answer with no skill group of its own
    // names -1 here, having no request to take it from.
    static std::vector<uint8_t> DoThisWithTaskFrame(int32_t dialogueID, int32_t taskLow,
                                                    const MRSimAnswer& answer, int32_t agent);
    static std::vector<uint8_t> NewTaskFailureFrame(int32_t dialogueID, int32_t reason);

    // Frames received from the dialer.
    std::vector<MRSimFrame> Frames() const;
    size_t Count(uint32_t type) const;
    // Waits until count frames of the type have arrived; the last one in out.
    bool WaitFor(uint32_t type, size_t count, MRSimFrame* out = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    std::vector<MRSimNewTask> NewTasks() const;
    // Waits for the connection to end (the dialer closed it).
    bool WaitDisconnected(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Called on the reader thread for each NEW_TASK before it is answered.
    void SetNewTaskHook(std::function<void(const MRSimNewTask&)> hook);

private:
    struct Scheduled {
        std::chrono::steady_clock::time_point when;
        std::vector<uint8_t> bytes;
        bool disconnect = false;
    };

    void ReaderLoop();
    void TimerLoop();
    bool ReadExact(uint8_t* p, size_t n);
    bool WriteAll(const uint8_t* p, size_t n);
    bool WriteNow(const uint8_t* p, size_t n);
    void FlushAnswers();
    void HandleFrame(MRSimFrame frame);
    void AnswerNewTask(const MRSimNewTask& task);
    void Schedule(uint32_t delayMs, std::vector<uint8_t> bytes, bool disconnect = false);
    void Shut();

    MRSimOptions m_options;
    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    std::mutex m_ioLock;  // TLS calls and writes
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stop{false};
    std::atomic<MRSimFault> m_fault{MRSimFault::None};
    std::thread m_reader;
    std::thread m_timer;
    // Reader thread only: bytes read ahead of the frame being taken, and
    // what the reader has to send, which leaves in one send once every frame
    // already received has been answered, or once it holds this much.
    static constexpr size_t kAnswerBatchBytes = 8 * 1024;
    std::vector<uint8_t> m_in = std::vector<uint8_t>(64 * 1024);
    size_t m_inHead = 0, m_inTail = 0;
    std::vector<uint8_t> m_answersOut;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::vector<MRSimFrame> m_frames;
    std::vector<MRSimNewTask> m_newTasks;
    std::deque<MRSimAnswer> m_answers;
    MRSimAnswer m_default;
    std::vector<Scheduled> m_scheduled;
    std::function<void(const MRSimNewTask&)> m_hook;
    int32_t m_nextTaskLow = 1;
    uint32_t m_agentTurn = 0;  // NEW_TASKs answered with an agent
    int32_t m_nextInvoke = 1;
};
