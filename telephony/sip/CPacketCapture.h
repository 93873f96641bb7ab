// Packet capture of the dialer's SIP traffic with the system's tcpdump,
// started as a child process without a shell. Operator options pass an
// allow-list, and the tool always writes to our own capture file in a fixed
// folder. A process id kept from an earlier run is only signalled once its
// arguments show it is our capture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Where the id of the last started tool is kept between runs (the dialer's
// "WinDumpProcessID" value).
class ICaptureProcessStore {
public:
    virtual ~ICaptureProcessStore() = default;
    virtual int32_t GetCaptureProcessId() = 0;
    virtual void SetCaptureProcessId(int32_t pid) = 0;
};

inline constexpr const char* kCaptureToolPath = "/usr/bin/tcpdump";
// The tool numbers its rotated files after this name (DialerCapture00, ...).
inline constexpr const char* kCaptureFileName = "DialerCapture";
inline constexpr const char* kCaptureFilePattern = "DialerCapture??";
inline constexpr size_t kCaptureOptionsMax = 253;
inline constexpr size_t kCaptureFilterMax = 128;
// Capture type 1 filters on the dialer's SIP port, anything else on the host.
inline constexpr int32_t kCaptureTypePort = 1;
// Ticks the watchdog lets pass before it looks at a stopped tool again.
inline constexpr int32_t kCaptureWatchdogTicks = 15;

// The tool's arguments: our own options first (privileges kept when we run
// as root, so the tool can write our folder), then the operator's options
// that pass the allow-list, then our output file and the filter. False with
// a reason when an option is refused; "-w" is accepted but its name replaced.
bool BuildCaptureArgv(const std::string& tool, const std::string& options,
                      const std::string& filter, const std::string& outputFile,
                      std::vector<std::string>& argv, std::string& error);
// The arguments joined by blanks, for log lines and replies.
std::string CaptureCommandLine(const std::vector<std::string>& argv);

class CPacketCapture {
public:
    explicit CPacketCapture(std::string folder, std::string tool = kCaptureToolPath);
    ~CPacketCapture();
    CPacketCapture(const CPacketCapture&) = delete;
    CPacketCapture& operator=(const CPacketCapture&) = delete;

    void SetStore(ICaptureProcessStore* store);
    void SetEnabled(int32_t enabled);
    void SetType(int32_t type);
    void SetOptions(const std::string& options);  // cut to 253 characters
    void SetPortFilter(const std::string& filter);
    void SetHostFilter(const std::string& filter);
    int32_t GetEnabled() const;
    int32_t GetType() const;
    std::string GetOptions() const;
    std::string GetFilter(int32_t type) const;
    const std::string& GetFolder() const { return m_folder; }
    // The name the tool writes to (it appends the rotation number).
    std::string OutputPath() const { return m_folder + "/" + kCaptureFileName; }

    bool IsToolPresent() const;
    // Copies each "DialerCapture??" file of the folder beside itself as ".sav".
    void SaveExistingCaptureFiles();

    // The server's start: saves the old files, ends a tool left by an
    // earlier run and starts the tool, when capture is enabled.
    void StartAtInit();
    // Each server tick.
    void Watchdog();
    // The server's stop.
    void StopAtExit();

    // Starts the tool with these options and type, closing a running one
    // first. commandLine receives what was run (or tried); error the reason
    // of a failure.
    bool StartTool(const std::string& options, int32_t type, std::string& commandLine,
                   std::string& error);
    // Ends the running tool; false when none was running.
    bool Close();
    bool IsRunning() const;
    pid_t GetPid() const;

    // True when the process's arguments show our tool writing our file.
    bool IsOurCapture(pid_t pid) const;
    // Ends the tool of an earlier run whose id the store keeps.
    void EndEarlierCapture();

private:
    bool SpawnLocked(const std::vector<std::string>& argv, int& error);
    void TerminateLocked();
    bool ChildAliveLocked();

    const std::string m_folder;
    const std::string m_tool;
    mutable std::mutex m_lock;
    ICaptureProcessStore* m_pStore = nullptr;
    int32_t m_enabled = 0;
    int32_t m_type = 0;
    std::string m_options;
    std::string m_portFilter;
    std::string m_hostFilter;
    bool m_running = false;
    pid_t m_pid = -1;  // our last child, until it has been reaped
    std::vector<std::string> m_lastArgv;
    int32_t m_watchdog = 0;
};
