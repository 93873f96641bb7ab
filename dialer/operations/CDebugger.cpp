/*
 * Runs the operator console on a thread that is driven by ticks. Each tick polls the input
 * descriptor without waiting, adds whatever bytes are there to a pending buffer, and splits whole
 * lines off it. Each line is tokenized, lowercased and matched against a two-entry key table whose
 * handlers are member pointers. On construction the instance registers itself in a process-wide
 * atomic slot and installs the debug replies. Once the quit flag is set, no further lines are
 * handled.
 */
#include "dialer/operations/CDebugger.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "dialer/operations/DebugRequestReply.h"

namespace {

// Holds the most recently constructed console. A later construction overwrites it, and a
// destructor clears it only if it still points at that same instance.
std::atomic<CDebugger*> g_registered{nullptr};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// HandleLine matches these keys without regard to case, and Help skips the empty label strings.
const CDebugger::Key CDebugger::kKeys[2] = {
    {"q", {"", "", "", ""}, "quit dialer", &CDebugger::Quit},
    {"?", {"", "", "", ""}, "help", &CDebugger::Help},
};

CDebugger::CDebugger(IDialerControl* dialer, int inputFd, FILE* output)
    : CThread("CDebugger", false), m_pDialer(dialer), m_inputFd(inputFd), m_pOutput(output) {
    g_registered.store(this);
    InstallDebugReplies();
}

// Stop runs first, so the thread has stopped ticking before any replies are removed.
CDebugger::~CDebugger() {
    if (IsRunning()) Stop();
    CDebugger* self = this;
    // Only the console that is still registered uninstalls the replies, so destroying an older,
    // replaced console leaves the newer one's replies in place.
    if (g_registered.compare_exchange_strong(self, nullptr)) UninstallDebugReplies();
}

CDebugger* CDebugger::Registered() {
    return g_registered.load();
}

void CDebugger::Prompt(const char* text) {
    std::fputs(text, m_pOutput);
    std::fflush(m_pOutput);
}

// The poll has a zero timeout, so it never blocks. Reading goes on in 1024-byte chunks until a
// newline is buffered or nothing more is waiting. EINTR on poll retries; EINTR or EAGAIN on read
// counts as nothing now. Only a zero-byte read or another read error reports end of input.
bool CDebugger::ReadAvailable() {
    for (;;) {
        pollfd p{m_inputFd, POLLIN, 0};
        int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return true;  // nothing now
        char chunk[1024];
        ssize_t n = read(m_inputFd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        m_pending.append(chunk, static_cast<size_t>(n));
        if (m_pending.find('\n') != std::string::npos) return true;
    }
}

void CDebugger::OnMessage(int32_t id, void*, int32_t, int32_t) {
    // Only ticks are handled, and nothing is done after quit or once input has ended.
    if (id != kThreadMsgTick || m_bQuit.load() != 0 || m_bInputEnded) return;
    if (!ReadAvailable()) {
        m_bInputEnded = true;
        if (m_pending.empty()) return;
        // The appended newline lets the final unterminated line be handled like any other. For
        // example, "?" followed by end of input becomes "?\n".
        m_pending += '\n';  // the last line had no line end
    }
    // The first prompt is printed by the first tick that gets this far, not at construction.
    if (!m_bPrompted) {
        Prompt("> ");
        m_bPrompted = true;
    }
    size_t end;
    while (m_bQuit.load() == 0 && (end = m_pending.find('\n')) != std::string::npos) {
        // A line longer than kMaxLine keeps only its first 1023 characters, but everything up to
        // its newline is erased.
        std::string line = m_pending.substr(0, std::min(end, kMaxLine));
        m_pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            Prompt("> ");
            continue;
        }
        HandleLine(line);
    }
    // A line longer than the console takes is cut, as the read would cut it.
    if (m_pending.size() > kMaxLine) m_pending.erase(kMaxLine);
}

void CDebugger::HandleLine(const std::string& line) {
    std::vector<std::string> tokens;
    size_t at = 0;
    // At most the key plus kMaxArguments tokens are collected, and words beyond those are dropped.
    // Each token is cut to 99 characters and lowercased.
    while (tokens.size() < kMaxArguments + 1) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos) break;
        size_t end = line.find_first_of(" \t", at);
        if (end == std::string::npos) end = line.size();
        tokens.push_back(Lower(line.substr(at, std::min(end - at, kMaxToken))));
        at = end;
    }
    // A line of only blanks and tabs yields no tokens and is handled as "?".
    const std::string key = tokens.empty() ? std::string("?") : tokens.front();
    std::vector<std::string> arguments;
    if (!tokens.empty()) arguments.assign(tokens.begin() + 1, tokens.end());

    for (const Key& k : kKeys) {
        if (strcasecmp(k.key, key.c_str()) != 0) continue;
        // The flag is set before the handler runs, so the loop in OnMessage takes no further
        // buffered lines after a quit.
        if (k.key[0] == 'q' || k.key[0] == 'Q') m_bQuit.store(1);
        (this->*k.handler)(arguments);
        Prompt("\n> ");
        return;
    }
    // An unknown key only prompts again.
    Prompt("\n> ");
}

void CDebugger::Quit(const std::vector<std::string>&) {
    if (m_pDialer != nullptr) m_pDialer->SignalShutdown();
}

void CDebugger::Help(const std::vector<std::string>&) {
    std::string text = "\nAvailable commands...\n=====================\n\n";
    for (const Key& k : kKeys) {
        text += k.key;
        text += "\t";
        for (const char* label : k.labels)
            if (label[0] != '\0') text += std::string("\t") + label;
        text += std::string("\t") + k.help + "\n";
    }
    Prompt(text.c_str());
}
