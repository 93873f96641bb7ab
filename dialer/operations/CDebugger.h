// The operator console on the dialer's own window: a line at the "> "
// prompt is a key and up to ten arguments; "q" stops the dialer, "?" lists
// the keys. Standard input is read only when it has something to give, so
// the tick never blocks and the thread stops when the dialer does.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dialer/base/DialerComponents.h"
#include "runtime/CThread.h"

class CDebugger : public CThread {
public:
    static constexpr size_t kMaxLine = 1023;
    static constexpr size_t kMaxToken = 99;
    static constexpr size_t kMaxArguments = 10;

    // Reads `inputFd` and writes to `output` (the console's by default).
    explicit CDebugger(IDialerControl* dialer, int inputFd = 0, FILE* output = stdout);
    ~CDebugger() override;

    // The console tick (9996); nothing else is handled.
    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

    // One line as typed (without its line end).
    void HandleLine(const std::string& line);
    bool QuitRequested() const { return m_bQuit.load() != 0; }

    // The last constructed console; null when it is gone.
    static CDebugger* Registered();

private:
    using Handler = void (CDebugger::*)(const std::vector<std::string>& arguments);
    struct Key {
        const char* key;
        const char* labels[4];
        const char* help;
        Handler handler;
    };
    static const Key kKeys[2];

    void Quit(const std::vector<std::string>& arguments);
    void Help(const std::vector<std::string>& arguments);
    void Prompt(const char* text);
    // Takes what standard input holds now; false at its end.
    bool ReadAvailable();

    IDialerControl* m_pDialer;
    std::atomic<int32_t> m_bQuit{0};
    int m_inputFd;
    FILE* m_pOutput;
    std::string m_pending;  // read, not yet a whole line
    bool m_bInputEnded = false;
    bool m_bPrompted = false;
};
