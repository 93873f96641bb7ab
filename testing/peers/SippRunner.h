// Runs SIPp (Debian's sip-tester) as a test's SIP peer: on a free loopback
// port with a scenario file, until it exits or the test stops it. The
// process is always ended through its own pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace peers {

struct SippOptions {
    std::string scenario;           // path of the scenario XML
    std::string builtin;            // or one of sipp's own scenarios ("uac", "uas")
    std::string remote;             // "host:port" for a client scenario, empty for a server
    bool tcp = false;               // -t t1 instead of -t u1
    int localPort = 0;              // 0: a free port is chosen
    std::vector<std::string> args;  // further sipp arguments (-m, -inf, -set, ...)
    bool quiet = false;             // no message trace (load runs)
};

// A free port on 127.0.0.1 for UDP (and TCP when tcp is set), 0 on failure.
int FindFreeLoopbackPort(bool tcp);

class SippRunner {
public:
    SippRunner() = default;
    ~SippRunner();
    SippRunner(const SippRunner&) = delete;
    SippRunner& operator=(const SippRunner&) = delete;

    // Starts sipp in its own working folder; false when it cannot be started.
    bool Start(const SippOptions& options);
    // True once sipp holds its port (or at once for a client scenario that
    // has not bound yet, once the process is running), within the time.
    bool WaitReady(int timeoutMs);
    // Waits for sipp to exit by itself; false on time-out (sipp still runs).
    bool Wait(int timeoutMs);
    // Ends sipp (SIGTERM, then SIGKILL) if it runs; idempotent.
    void Stop();

    bool IsRunning() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    int Port() const { return m_port; }
    // Exit status once it has exited on its own; -1 before, or when signalled.
    int ExitCode() const { return m_exitCode; }
    // The last row of the statistics file, by column name.
    std::map<std::string, std::string> Statistics() const;
    // Counter of the statistics (0 when missing), e.g. "SuccessfulCall(C)".
    long StatisticValue(const char* column) const;
    // sipp's error log and message trace, for failure messages.
    std::string ErrorLog() const;
    std::string MessageLog() const;
    // What sipp wrote to its standard output and error (its final screen).
    std::string ScreenLog() const;
    const std::string& WorkDir() const { return m_dir; }

private:
    bool Reap(int options);

    SippOptions m_options;  // for a restart on another port
    pid_t m_pid = -1;
    int m_port = 0;
    bool m_tcp = false;
    bool m_client = false;
    int m_exitCode = -1;
    std::string m_dir;
    std::string m_statFile;
};

}  // namespace peers
