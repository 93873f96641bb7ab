// A node-manager simulator: starts a node process, waits for its readiness
// marker, connects to its pipe, sends 4-byte requests and checks the
// replies, and reads the node's exit code back through the platform's
// exit-code table. The node's standard input is a pipe the simulator
// writes console lines to; its standard output and error go to a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ExitCodes.h"

struct NmExchange {
    uint32_t request;
    std::optional<uint32_t> reply;  // none: any reply
};

// A name for a pipe code ("NM_MSG_PING", ...), or "unknown".
const char* NmCodeName(uint32_t code);

class NodeManagerSim {
public:
    struct Launch {
        std::string program;
        std::vector<std::string> args;                         // after the program name
        std::vector<std::pair<std::string, std::string>> env;  // added to ours
        std::string outputPath;  // empty: a file in a temporary directory
    };

    NodeManagerSim() = default;
    // A node still running is killed.
    ~NodeManagerSim();
    NodeManagerSim(const NodeManagerSim&) = delete;
    NodeManagerSim& operator=(const NodeManagerSim&) = delete;

    bool Start(const Launch& launch, std::string* error);
    pid_t Pid() const { return m_pid; }

    // Until the marker exists; false at the time-out or when the node ended.
    bool WaitReady(uint32_t timeoutMs);
    bool Connect(std::string* error = nullptr);
    // One request and its reply.
    bool Request(uint32_t code, uint32_t* reply, uint32_t timeoutMs = 10000);
    bool SendRaw(const void* data, size_t length);
    bool Receive(uint32_t* reply, uint32_t timeoutMs);
    void ClosePipe();
    bool PipeOpen() const { return m_fd >= 0; }
    // Runs the exchanges in order; on the first mismatch describes it.
    bool RunTable(const std::vector<NmExchange>& table, std::string* failure);

    // A line (a line end is added) on the node's standard input.
    bool WriteConsole(const std::string& line);
    void CloseConsole();

    // Waits for the node to end: its 8-bit status, or -1 when it was killed
    // by a signal (then *signal is set) or the time-out passed.
    bool WaitExit(uint32_t timeoutMs, int* status, int* signal = nullptr);
    // The table entry of an observed status, or null.
    static const ExitCodeInfo* Decode(int status) { return DecodeExitStatus(status); }

    // What the node wrote so far.
    std::string Output() const;
    bool OutputContains(const std::string& text) const;
    // Waits until the output holds the text (or the node ended).
    bool WaitForOutput(const std::string& text, uint32_t timeoutMs);

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    int m_consoleFd = -1;
    bool m_exited = false;
    int m_status = 0;
    std::string m_outputPath;
    std::string m_tempDir;
};
