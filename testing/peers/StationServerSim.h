// A call-control server simulator for the phone back-end's station
// connections: accepts stations on a loopback port and speaks the server's
// side of the station protocol through the project's codec. It answers
// registration (register ack, version, button template, line stat, a
// capabilities request), keep-alives, unregistration and token requests,
// and plays an outbound call: dial tone on off-hook, then after the number
// ring-back and connect with an open-receive request (and an RTP stream
// toward the port the station names), or busy, reorder, no such number or
// endless ringing. Fault modes: silence, reset, malformed frames and wrong
// frame lengths. Every frame a station sends is recorded for the test.
// Two instances serve as primary and standby: each answers on its own.
#pragma once

#include <netinet/in.h>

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

enum class StationSimFault {
    None,
    Silence,          // frames are recorded and never answered
    Reset,            // the connection is reset when its next frame arrives
    MalformedFrames,  // answers go out cut to their message id
    WrongLengths,     // answers announce the options' wrongLength
};

enum class StationSimOutcome {
    Connect,       // ring-back, then connected with open-receive
    Busy,          // busy tone and the busy call state
    Reorder,       // reorder tone
    NoSuchNumber,  // no-such-number tone
    NoAnswer,      // ring-back until the station hangs up
    NoDialTone,    // off-hook gets no dial tone
};

struct StationSimOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    uint32_t keepAliveSeconds = 30;
    uint32_t standbyKeepAliveSeconds = 30;
    std::string version = "SIM-12.0";
    std::string directoryNumber = "5000";
    bool askCapabilities = true;    // a capabilities request after the register ack
    uint32_t payloadCode = 4;       // of the open-receive request
    uint32_t digitTimeoutMs = 150;  // the number is complete after this quiet
    uint32_t ringMs = 150;          // ring-back before the outcome
    uint32_t rtpPackets = 50;
    uint32_t rtpIntervalMs = 20;
    std::string rtpHost;   // empty: the address the open-receive ack names
    bool tokenAck = true;  // false: token requests are rejected
    uint32_t tokenWaitSeconds = 5;
    StationSimOutcome outcome = StationSimOutcome::Connect;
    // The outcome of a number no SetOutcome names (outcome when unset):
    // a campaign's many numbers answered by a rule.
    std::function<StationSimOutcome(const std::string& digits)> outcomeOf;
    uint32_t wrongLength = 2;  // WrongLengths: the announced body length
    // G.711 payload played after an open-receive ack, 160 bytes a packet;
    // empty: rtpPackets packets of a quiet tone.
    std::vector<uint8_t> rtpAudio;
};

struct StationSimFrame {
    size_t connection = 0;  // accept order, from 0
    uint32_t id = 0;
    std::vector<uint8_t> body;  // message id first
};

// The server's side of the messages, built field by field (message id first).
namespace station_sim {
std::vector<uint8_t> RegisterAck(uint32_t keepAlive, uint32_t standbyKeepAlive);
std::vector<uint8_t> StartTone(uint32_t tone, uint32_t line, uint32_t callReference);
std::vector<uint8_t> StopTone(uint32_t line, uint32_t callReference);
std::vector<uint8_t> CallState(uint32_t state, uint32_t line, uint32_t callReference);
// Call states the simulator plays.
inline constexpr uint32_t kCallStateOnHook = 2;
std::vector<uint8_t> Version(const std::string& version);
std::vector<uint8_t> ButtonTemplate();
std::vector<uint8_t> LineStat(uint32_t line, const std::string& directoryNumber);
std::vector<uint8_t> OpenReceive(uint32_t channelReference, uint32_t payloadCode);
std::vector<uint8_t> CloseReceive(uint32_t channelReference);
std::vector<uint8_t> StopMediaTransmission(uint32_t channelReference);
std::vector<uint8_t> Reset(uint32_t type);
std::vector<uint8_t> UnregisterAck(uint32_t status);
std::vector<uint8_t> TokenReject(uint32_t waitSeconds);
std::vector<uint8_t> DisplayText(const std::string& text);
std::vector<uint8_t> IdOnly(uint32_t id);
// Header (length, 0) and body, as on the wire.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& body);
// A device configuration file listing the given servers.
struct Member {
    std::string host;
    uint16_t port = 0;
    int priority = 0;
};
std::string DeviceConfigXml(const std::vector<Member>& members);
}  // namespace station_sim

class StationServerSim {
public:
    explicit StationServerSim(StationSimOptions options = {});
    ~StationServerSim();
    StationServerSim(const StationServerSim&) = delete;
    StationServerSim& operator=(const StationServerSim&) = delete;

    // Listens and starts the server thread; false when the port cannot be had.
    bool Start();
    void Stop();
    uint16_t Port() const { return m_port; }

    void SetFault(StationSimFault fault) { m_fault.store(fault); }
    // The outcome of a call to this number (digits only); others get the default.
    void SetOutcome(const std::string& digits, StationSimOutcome outcome);

    size_t AcceptedCount();
    size_t OpenCount();
    bool WaitAccepted(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Sends a body (fault mode applied) or raw bytes to a connection.
    bool SendTo(size_t connection, const std::vector<uint8_t>& body);
    bool SendRawTo(size_t connection, const std::vector<uint8_t>& bytes);
    // Closes a connection, with a reset when asked.
    bool CloseConnection(size_t connection, bool reset = false);

    std::vector<StationSimFrame> Frames();
    size_t Count(uint32_t id);
    bool WaitFor(uint32_t id, size_t count,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The device name a connection registered with ("" before).
    std::string DeviceName(size_t connection);
    uint32_t RtpPacketsSent() const { return m_rtpSent.load(); }
    // The number a connection dialled last.
    std::string Dialled(size_t connection);
    // The call reference of a connection's call on the first line.
    uint32_t CallRef(size_t connection);

private:
    struct Conn;
    struct Timed {
        size_t connection;
        int kind;
        uint64_t generation;  // the call step it belongs to
    };
    using Clock = std::chrono::steady_clock;

    void Run();
    void Wake();
    void Accept();
    void ReadConn(Conn& c);
    void Handle(Conn& c, uint32_t id, const std::vector<uint8_t>& body);
    void Answer(Conn& c, const std::vector<uint8_t>& body);
    void Fire(const Timed& t);
    void Schedule(Conn& c, int kind, uint32_t delayMs);
    void StartRtp(Conn& c, const uint8_t* address, uint32_t port);
    void SendRtp(Conn& c);
    void Drop(Conn& c, bool reset);
    Conn* Find(size_t connection);
    bool WriteAll(int fd, const uint8_t* p, size_t n);

    StationSimOptions m_options;
    std::atomic<StationSimFault> m_fault{StationSimFault::None};
    int m_listen = -1;
    int m_wake = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::atomic<uint32_t> m_rtpSent{0};

    std::mutex m_lock;  // everything below
    std::condition_variable m_cv;
    std::vector<std::unique_ptr<Conn>> m_conns;  // by accept order
    std::vector<StationSimFrame> m_frames;
    std::multimap<Clock::time_point, Timed> m_timers;
    std::map<std::string, StationSimOutcome> m_outcomes;
    uint32_t m_nextCallRef = 1000;
};
