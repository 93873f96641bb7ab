/*
 * Reads command lines from standard input or a stack of nested files, looks up the registered
 * command each line names, and parses its tokens into that command's declared parameters and
 * switches. ParseArguments applies the same parsing to a process command line. ContinueReading is
 * the loop: ReadOneLine fetches a line and ExpandEnvironment substitutes %NAME% values.
 * ExecuteLine then offers the line to the external interface before running Tokenize,
 * LookupCommand, ParseTokens and the command's Execute. Files pushed by read_file are popped by
 * AtEndOfInput, and the end of the outermost input runs quit. Echo, time stamps and the external
 * interface are shared by every Reader, and errors may end the process through ApplyErrorStop.
 */
#include "runtime/Reader.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "logging/OVL.h"
#include "platform/Clock.h"
#include "platform/ExitCodes.h"

extern char** environ;

namespace {

// These three are shared by every Reader in the process. The two flags are independent, so relaxed
// ordering is enough for them.
std::atomic<bool> g_echo{false};
std::atomic<bool> g_timeStamps{false};
ExternalCommandInterface* g_external = nullptr;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char* OrNull(const char* s, const char* none) {
    return s ? s : none;
}

}  // namespace

// ---- Process-wide state --------------------------------------------------------

void Reader::SetEcho(bool on) {
    g_echo.store(on, std::memory_order_relaxed);
}
bool Reader::EchoOn() {
    return g_echo.load(std::memory_order_relaxed);
}
void Reader::SetTimeStamps(bool on) {
    g_timeStamps.store(on, std::memory_order_relaxed);
}
bool Reader::TimeStampsOn() {
    return g_timeStamps.load(std::memory_order_relaxed);
}

// Replaces any earlier interface. A null pointer turns external handling off, because every Safe
// wrapper tests for null first.
void AddExternalCommandInterface(ExternalCommandInterface* iface) {
    OVLTraceMessage("Adding ExternalCommandInterface");
    g_external = iface;
}

bool Reader::HasExternalInterface() {
    return g_external != nullptr;
}

// An exception thrown by the interface is caught, logged and treated as "not handled", so
// ExecuteLine goes on to parse the line itself.
bool Reader::SafeTryHandleExternally(Reader* reader, const char* line, const char* service,
                                     std::string* result) {
    if (g_external == nullptr) return false;
    try {
        return g_external->TryHandleExternally(line, service, result);
    } catch (...) {
        OVLTraceMessage(
            "!!!Exception caught calling ExternalCommandInterface::TryHandleExternally(pReader, "
            "[%s], [%s])",
            OrNull(line, "<null"), OrNull(service, "<null>"));
        return false;
    }
}

// An exception yields an empty list, so help still lists the registered commands.
std::vector<std::string> Reader::SafeGetExternalHelp(const char* service) {
    if (g_external == nullptr) return {};
    try {
        return g_external->GetExternalHelp(service);
    } catch (...) {
        OVLTraceMessage(
            "!!!Exception caught calling ExternalCommandInterface::GetExternalHelp([%s])",
            OrNull(service, "<null"));
        return {};
    }
}

bool Reader::SafeValidExternalCommand(const char* name, const char* service) {
    if (g_external == nullptr) return false;
    try {
        return g_external->ValidExternalCommand(name, service);
    } catch (...) {
        OVLTraceMessage(
            "!!!Exception caught calling ExternalCommandInterface::ValidExternalCommand([%s], "
            "[%s])",
            OrNull(name, "<null"), OrNull(service, "<null>"));
        return false;
    }
}

// ---- Inputs -------------------------------------------------------------------------

Reader::~Reader() {
    // Closes only the files pushed by OpenInputFile. The outermost input belongs to whoever passed
    // it to ReadLoop.
    CloseNestedFiles();
}

void Reader::Print(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void Reader::PrintOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// The 'e' in the mode asks glibc for close-on-exec, so shell-escape children do not inherit the
// file. The entry keeps the input being replaced and the rounds still to come: repeat 3 stores 2,
// giving three reads in all, and repeat 0 also reads once. The current input stays open for
// AtEndOfInput to restore.
bool Reader::OpenInputFile(const char* path, uint32_t repeat) {
    FILE* f = path ? std::fopen(path, "re") : nullptr;
    if (f == nullptr) {
        PrintOut("Unable to open %s.\n", OrNull(path, ""));
        ApplyErrorStop();
        return false;
    }
    m_stack.push_back({m_pInput, path, repeat > 0 ? repeat - 1 : 0});
    m_pInput = f;
    return true;
}

// Returns false only when no nested file is open, which means the outermost input has ended. True
// means reading goes on with a reopened or restored input.
bool Reader::AtEndOfInput() {
    if (m_stack.empty()) return false;
    InputEntry& top = m_stack.back();
    std::fclose(m_pInput);
    if (top.remaining > 0) {
        // The next round of a repeated file: opened only now, so a large
        // repeat count never holds more than one descriptor.
        --top.remaining;
        m_pInput = std::fopen(top.path.c_str(), "re");
        if (m_pInput != nullptr) return true;
        // Copied because pop_back destroys top. The previous input is restored before the error is
        // reported, so the stack and m_pInput agree when ApplyErrorStop closes what is left.
        std::string path = top.path;
        m_pInput = top.replaced;
        m_stack.pop_back();
        PrintOut("Unable to open %s.\n", path.c_str());
        ApplyErrorStop();
        return true;
    }
    m_pInput = top.replaced;
    m_stack.pop_back();
    return true;
}

// Closes the current input at each level and steps back to the input it replaced. It ends with the
// outermost input open and current.
void Reader::CloseNestedFiles() {
    while (!m_stack.empty()) {
        if (m_pInput) std::fclose(m_pInput);
        m_pInput = m_stack.back().replaced;
        m_stack.pop_back();
    }
}

// The input ReadLoop was given, whatever nested files sit on top of it.
FILE* Reader::OutermostInput() const {
    return m_stack.empty() ? m_pInput : m_stack.front().replaced;
}

namespace {

// Standard input is read from its descriptor, not through stdio: a stdio
// read blocked on the console holds the stream's lock, and the exit path
// of another thread (which flushes every stream) would wait for it forever.
std::mutex g_stdinLock;
// Both of these are shared by every Reader and are touched only under g_stdinLock. Text read past
// a line end stays here for the next call.
std::string g_stdinPending;  // read but not yet taken
bool g_stdinEof = false;

// Like fgets: at most size - 1 characters, up to and with a line end.
// Null at the end of input (errno set on an error).
char* StdinGets(char* buf, size_t size, bool* error) {
    std::lock_guard<std::mutex> g(g_stdinLock);
    *error = false;
    // A call returns as soon as the pending text holds a newline, fills size - 1 characters, or
    // has ended with text left. With size 8 and pending "abcdefghij\n", take is clamped from 11 to
    // 7, so the call returns "abcdefg" and leaves "hij\n".
    for (;;) {
        size_t nl = g_stdinPending.find('\n');
        size_t take = nl != std::string::npos ? nl + 1 : g_stdinPending.size();
        if (take > size - 1) take = size - 1;
        if (nl != std::string::npos || take == size - 1 || (g_stdinEof && take > 0)) {
            std::memcpy(buf, g_stdinPending.data(), take);
            buf[take] = '\0';
            g_stdinPending.erase(0, take);
            return buf;
        }
        if (g_stdinEof) {
            // End of input is reported once and then forgotten, so the next call reads the
            // descriptor again.
            g_stdinEof = false;  // a later read may find more (a terminal)
            return nullptr;
        }
        char chunk[4096];
        ssize_t n = read(0, chunk, sizeof chunk);
        // A read interrupted by a signal is retried instead of being reported as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = true;
            return nullptr;
        }
        if (n == 0)
            g_stdinEof = true;
        else
            g_stdinPending.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace

// Returns -1 on a read error, 0 at the end of input with nothing read, 1 for a line and 2 for an
// overlong line. The line keeps its '\n' when it has one. A line longer than the buffer is joined
// from several reads.
int Reader::ReadOneLine(std::string* line) {
    line->clear();
    char buf[kLineBufferSize];
    bool fromStdin = (m_pInput == stdin);
    bool tooLong = false;
    for (;;) {
        bool error = false;
        char* got =
            fromStdin ? StdinGets(buf, sizeof buf, &error) : std::fgets(buf, sizeof buf, m_pInput);
        if (got == nullptr) {
            if (error || (!fromStdin && std::ferror(m_pInput))) return -1;
            // A final line with no line end still returns 1, or 2 if it was too long.
            if (line->empty() && !tooLong) return 0;
            break;  // last line without a line end
        }
        size_t n = std::strlen(buf);
        bool complete = n > 0 && buf[n - 1] == '\n';
        if (!tooLong) line->append(buf, n);
        // The line end does not count toward the limit. With kMaxLineLength N, N characters plus
        // '\n' gives size N+1 and passes, while N+1 characters plus '\n' fails. Once a line is too
        // long, the rest of it is read and dropped, so the next call starts on a fresh line.
        if (line->size() > kMaxLineLength + (complete ? 1 : 0)) {
            tooLong = true;  // keep reading to the line end, keep nothing
            line->clear();
        }
        if (complete) break;
    }
    return tooLong ? 2 : 1;
}

// ---- Reading loop ------------------------------------------------------------------

void Reader::ReadLoop(const char* prompt, FILE* input, const char* service) {
    // Null prompt and service become empty strings. The input is not closed here; whoever opened
    // it closes it.
    m_prompt = prompt ? prompt : "";
    m_pInput = input;
    m_service = service ? service : "";
    ContinueReading();
}

void Reader::ContinueReading() {
    // Runs until a command stops the reader or the input becomes null. The command name and
    // argument are cleared on each pass, so errors are not prefixed with a previous command's
    // name.
    while (!m_bStop && m_pInput != nullptr) {
        m_pCurrentArg = nullptr;
        m_commandName.clear();
        bool fromStdin = (m_pInput == stdin);
        // The prompt is shown only for standard input.
        if (fromStdin && !m_prompt.empty()) PrintOut("%s", m_prompt.c_str());
        std::string line;
        int r = ReadOneLine(&line);
        if (r < 0) {
            // Standard input is read through StdinGets, not stdio, so its stream has no ferror to
            // show and 1 is printed instead.
            PrintOut("Error reading Input File - FERROR[%d]\n",
                     m_pInput == stdin ? 1 : std::ferror(m_pInput));
            break;
        }
        if (r == 0) {
            // A nested file has ended and reading goes on with the input it replaced. Only the end
            // of the outermost input falls through to quit.
            if (AtEndOfInput()) continue;
            // The end of the outermost input runs quit like a typed one.
            m_line = "quit";
            ExecuteLine();
            break;
        }
        if (r == 2) {
            // Running the pieces of an overlong line would run text nobody
            // wrote as a command.
            ReportError("Line longer than %d characters refused.",
                        static_cast<int>(kMaxLineLength));
            continue;
        }
        // Lines typed at the console are never echoed. The echoed line is the expanded one and
        // still ends in its '\n', so PrintOut adds no line end.
        m_line = ExpandEnvironment(line.c_str());
        if (!fromStdin && EchoOn()) {
            if (TimeStampsOn()) {
                // The file time is converted to Unix seconds and printed as HH:MM:SS in UTC.
                time_t now =
                    static_cast<time_t>(UnixSecondsFromFileTime(GetSystemTimeAsFileTime()));
                std::tm tm{};
                gmtime_r(&now, &tm);
                PrintOut("%.2d:%.2d:%.2d %s%s", tm.tm_hour, tm.tm_min, tm.tm_sec, m_prompt.c_str(),
                         m_line.c_str());
            } else {
                PrintOut("%s%s", m_prompt.c_str(), m_line.c_str());
            }
        }
        ExecuteLine();
    }
}

// Reads the file to its end, closes any files nested inside it, then closes f. m_pInput is cleared
// if it still points at f, so it is never left pointing at a closed stream.
bool Reader::ReadFile(const char* path, const char* prompt, const char* service) {
    FILE* f = path ? std::fopen(path, "re") : nullptr;
    if (f == nullptr) {
        PrintOut("Unable to open %s.\n", OrNull(path, ""));
        ApplyErrorStop();
        return false;
    }
    ReadLoop(prompt, f, service);
    CloseNestedFiles();
    if (m_pInput == f) m_pInput = nullptr;
    std::fclose(f);
    return true;
}

// %NAME% becomes the value of NAME and %% becomes %. An unset name, or one of 256 or more
// characters, is kept with its percent signs, and an unmatched % copies the rest of the line as it
// stands. With X unset, "%X%Y%" gives "%X%Y%": the closing % of %X% never opens a new name. A
// piece that would pass kLineBufferSize - 1 is dropped along with everything after it.
std::string Reader::ExpandEnvironment(const char* line) {
    constexpr size_t kMax = kLineBufferSize - 1;
    std::string out;
    const char* p = line ? line : "";
    while (*p) {
        std::string piece;
        const char* next;
        if (*p != '%') {
            piece.assign(1, *p);
            next = p + 1;
        } else {
            const char* close = std::strchr(p + 1, '%');
            if (close == nullptr) {
                piece = p;  // unmatched: the rest as it stands
                next = p + piece.size();
            } else if (close == p + 1) {
                piece = "%";
                next = close + 1;
            } else {
                std::string name(p + 1, close);
                const char* value = name.size() < 256 ? std::getenv(name.c_str()) : nullptr;
                piece = value ? std::string(value) : std::string(p, close + 1);
                next = close + 1;
            }
        }
        if (out.size() + piece.size() > kMax) break;
        out += piece;
        p = next;
    }
    return out;
}

// ---- Tokens ---------------------------------------------------------------------------

bool Reader::Tokenize(const char* text, std::vector<Token>* tokens) {
    tokens->clear();
    enum { Between, Bare, Quoted, Escape } state = Between;
    Token current;
    for (const char* p = text ? text : ""; *p; ++p) {
        char c = *p;
        switch (state) {
            case Between:
                if (IsBlank(c)) break;
                if (tokens->empty() && c == '#') return true;
                if (tokens->empty() && c == '!') {
                    ShellEscape(p + 1);
                    return true;
                }
                current = Token{};
                if (c == '"') {
                    current.quoted = true;
                    state = Quoted;
                } else {
                    current.text.assign(1, c);
                    state = Bare;
                }
                break;
            case Bare:
                if (IsBlank(c)) {
                    tokens->push_back(std::move(current));
                    state = Between;
                } else {
                    current.text += c;
                }
                break;
            case Quoted:
                if (c == '"') {
                    tokens->push_back(std::move(current));
                    state = Between;
                } else if (c == '\\') {
                    state = Escape;
                } else {
                    current.text += c;
                }
                break;
            case Escape:
                if (c != '\\' && c != '"') {
                    ReportError("Invalid escape character: \\%c", c);
                    tokens->clear();
                    return false;
                }
                current.text += c;
                state = Quoted;
                break;
        }
    }
    if (state == Bare) tokens->push_back(std::move(current));
    if (state == Quoted || state == Escape) {
        ReportError("Unmatched quotes.");
        tokens->clear();
        return false;
    }
    return true;
}

// ---- Executing a line -------------------------------------------------------------

void Reader::ExecuteLine(const char* line) {
    // No session output is set, so results go to stdout. An overlong line is cut to
    // kLineBufferSize - 1, whereas ExecuteSessionLine refuses such a line.
    m_pOutput = nullptr;
    m_pSession = nullptr;
    m_line = line ? line : "";
    if (m_line.size() >= kLineBufferSize) m_line.resize(kLineBufferSize - 1);
    ExecuteLine();
}

// Reading resumes with no prompt, so a file the line pushed with read_file is read at once.
void Reader::ExecuteLineAndContinue(const char* line) {
    ExecuteLine(line);
    m_prompt.clear();
    ContinueReading();
}

// Output and errors collect in output for this line only; both pointers are reset before
// returning.
void Reader::ExecuteSessionLine(const char* line, MonitorSession* session, std::string* output) {
    m_pOutput = output;
    m_pSession = session;
    m_line = line ? line : "";
    if (m_line.size() >= kLineBufferSize) {
        // Cutting it would run a command nobody wrote.
        ReportError("Line longer than %d characters refused.",
                    static_cast<int>(kLineBufferSize - 1));
    } else {
        ExecuteLine();
        m_prompt.clear();
        ContinueReading();
    }
    m_pOutput = nullptr;
    m_pSession = nullptr;
}

// When the external interface handles the line, its result is the whole response. Otherwise a line
// with no tokens or bad tokens returns silently, because Tokenize reports its own errors.
void Reader::ExecuteLine() {
    m_pCurrentArg = nullptr;
    m_commandName.clear();
    if (HasExternalInterface()) {
        std::string result;
        if (SafeTryHandleExternally(this, m_line.c_str(), m_service.c_str(), &result)) {
            if (m_pOutput) {
                *m_pOutput += result;
                *m_pOutput += "\n";
            } else {
                PrintOut("%s\n", result.c_str());
            }
            return;
        }
    }
    std::vector<Token> tokens;
    if (!Tokenize(m_line.c_str(), &tokens) || tokens.empty()) return;
    m_tokens = std::move(tokens);

    std::string service = m_service;
    std::string& first = m_tokens[0].text;
    // A leading [name] picks the service for this line only: "[abc]status" looks up "status" in
    // service abc. "[*]" stays part of the command name, and a '[' with no ']' clears the service.
    // An empty service is passed to LookupCommand as null.
    if (!first.empty() && first[0] == '[' && first.compare(0, 3, "[*]") != 0) {
        size_t close = first.find(']');
        if (close != std::string::npos) {
            service = first.substr(1, close - 1);
            first.erase(0, close + 1);
        } else {
            service.clear();
        }
    }
    const CommandDescriptor* d =
        LookupCommand(first.c_str(), service.empty() ? nullptr : service.c_str());
    if (d == nullptr) {
        ReportError("Command not found: %s", first.c_str());
        return;
    }
    m_commandName = d->longName;
    // A fresh command object is made for each line and deleted afterwards, so argument values
    // never carry from one line to the next. A null allocation is fatal.
    Command* command = d->NewCommand();
    if (command == nullptr)
        OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(d->objectSize), "Reader", __LINE__);
    command->SetReader(this);
    command->DeclareArguments();
    // Parsing starts at token 1 because token 0 is the command name. When help is requested, usage
    // is printed and Execute does not run.
    if (ParseTokens(command, 1)) {
        if (command->HelpRequested()) {
            command->PrintUsage(m_pOutput);
        } else {
            SetCommandExecuted();
            command->Execute();
        }
    }
    d->DeleteCommand(command);
}

// Session output is cleared, so errors and usage go to stdout. argv[0] becomes token 0 and is
// skipped like a command name. Null entries become empty strings, and an empty argv still gets a
// token 0.
bool Reader::ParseArguments(Command* command, int argc, char** argv) {
    m_pOutput = nullptr;
    m_pSession = nullptr;
    m_pCurrentArg = nullptr;
    m_tokens.clear();
    for (int i = 0; i < argc; ++i) m_tokens.push_back({argv[i] ? argv[i] : "", false});
    if (m_tokens.empty()) m_tokens.push_back({"", false});
    m_commandName = command->GetName();
    command->SetReader(this);
    // Clearing first lets the same command be parsed again without declaring its arguments twice.
    command->ClearDeclarations();
    command->DeclareArguments();
    if (!ParseTokens(command, 1)) return false;
    // A help request prints usage and returns false, so Run ends the process with 1 without
    // running the node.
    if (command->HelpRequested()) {
        command->PrintUsage(nullptr);
        return false;
    }
    return true;
}

// The command's Execute runs before reading resumes, so a file it pushed is read next.
void Reader::RunCommand(Command* command, int argc, char** argv) {
    if (ParseArguments(command, argc, argv)) {
        SetCommandExecuted();
        command->Execute();
    }
    m_prompt.clear();
    ContinueReading();
}

// Any unquoted token starting with '-' counts, including "-5". The callers decide whether it is a
// negative number.
bool Reader::IsSwitchLike(const Token& t) const {
    if (t.quoted || t.text.empty()) return false;
    if (t.text[0] == '-') return true;
    // "/opt/pyx" is a path, not a switch.
    return t.text[0] == '/' && t.text.find('/', 1) == std::string::npos;
}

// The leading character is forced to '/', so "-debug" and "/debug" look for the same switch text,
// with case counting. Exact matches are tried first. Then a boolean switch also takes a "/no"
// form: "/nodebug" clears debug.
const Command::ArgNode* Reader::MatchSwitch(Command* command, const std::string& token,
                                            bool* negated) {
    std::string s = token;
    s[0] = '/';
    *negated = false;
    for (const Command::ArgNode& n : command->Switches())
        if (n.switchText == s) return &n;
    for (const Command::ArgNode& n : command->Switches()) {
        if (n.arg->GetType() != ARG_BOOL) continue;
        if ("/no" + n.switchText.substr(1) == s) {
            *negated = true;
            return &n;
        }
    }
    return nullptr;
}

namespace {
bool IsArrayKind(const Arg* a) {
    return a->GetType() == ARG_STRING_ARRAY || a->GetType() == ARG_NUMBER_ARRAY;
}
bool IsNumberKind(const Arg* a) {
    return a->GetType() == ARG_NUMBER || a->GetType() == ARG_NUMBER_ARRAY;
}
}  // namespace

// The first value is taken even if it looks like a switch, since the caller has just stepped past
// the switch name. An array then takes following tokens until one looks like a switch. For number
// arrays, a '-' token that names no switch is a negative value: "1 -2 /on" gives 1 and -2 and
// stops at /on.
bool Reader::ParseValues(Command* command, const Command::ArgNode& node, size_t* index) {
    Arg* arg = node.arg;
    if (!arg->SetValue(m_tokens[*index].text.c_str(), this)) return false;
    ++*index;
    if (!IsArrayKind(arg)) return true;
    while (*index < m_tokens.size()) {
        const Token& t = m_tokens[*index];
        if (IsSwitchLike(t)) {
            bool negated = false;
            bool negativeNumber = arg->GetType() == ARG_NUMBER_ARRAY && t.text[0] == '-' &&
                                  MatchSwitch(command, t.text, &negated) == nullptr;
            if (!negativeNumber) break;
        }
        if (!arg->SetValue(t.text.c_str(), this)) return false;
        ++*index;
    }
    return true;
}

// Switches may sit anywhere among the positional values. Positional values fill the parameters in
// declared order.
bool Reader::ParseTokens(Command* command, size_t first) {
    const std::vector<Command::ArgNode>& params = command->Parameters();
    m_currentParameter = 0;
    m_pCurrentArg = nullptr;
    size_t i = first;
    while (i < m_tokens.size()) {
        const Token& t = m_tokens[i];
        if (IsSwitchLike(t)) {
            bool negated = false;
            if (const Command::ArgNode* n = MatchSwitch(command, t.text, &negated)) {
                if (n->arg->GetType() == ARG_BOOL) {
                    static_cast<ArgBOOL*>(n->arg)->SetFromSwitch(!negated);
                    ++i;
                    continue;
                }
                m_pCurrentArg = n;
                if (i + 1 >= m_tokens.size()) {
                    ReportError("Argument missing.");
                    return false;
                }
                ++i;
                if (!ParseValues(command, *n, &i)) return false;
                m_pCurrentArg = nullptr;
                continue;
            }
            // An unknown switch-like token is kept as a value only when it starts with '-' and the
            // next parameter is numeric, as with "-5". An unknown "/x" is always an error.
            bool negativeValue = t.text[0] == '-' && m_currentParameter < params.size() &&
                                 IsNumberKind(params[m_currentParameter].arg);
            if (!negativeValue) {
                ReportError("Invalid control argument: %s", t.text.c_str());
                return false;
            }
        }
        if (m_currentParameter >= params.size()) {
            ReportError("Too many arguments: %s", t.text.c_str());
            return false;
        }
        const Command::ArgNode& p = params[m_currentParameter];
        m_pCurrentArg = &p;
        if (!ParseValues(command, p, &i)) return false;
        m_pCurrentArg = nullptr;
        // A trailing array parameter keeps the slot open. With parameters (A, list), "x 1 /sw 2"
        // sets A to x, puts 1 in the list, sets sw, then adds 2 to the same list.
        if (!(IsArrayKind(p.arg) && m_currentParameter + 1 == params.size())) ++m_currentParameter;
    }
    // The count excludes the tokens before first, i.e. the command name.
    command->SetConsumed(static_cast<int>(i - first));
    // A help request skips the required-argument and validation checks, so "/help" works with
    // nothing else given.
    if (command->HelpRequested()) return true;
    for (const auto* list : {&params, &command->Switches()}) {
        for (const Command::ArgNode& n : *list) {
            // Parameters are checked before switches, and only the first missing one is reported,
            // named through m_pCurrentArg.
            if (n.arg->IsRequired() && !n.arg->IsSet()) {
                m_pCurrentArg = &n;
                ReportError("Missing argument.");
                return false;
            }
        }
    }
    m_pCurrentArg = nullptr;
    std::string error;
    if (!command->ValidateArguments(error)) {
        // An empty message still fails the parse but reports nothing, so ApplyErrorStop does not
        // run.
        if (!error.empty()) ReportError("%s", error.c_str());
        return false;
    }
    return true;
}

// ---- Errors ----------------------------------------------------------------------------

void Reader::ReportError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportErrorV(format, args);
    va_end(args);
}

// The prefix has the form "name: Error for argument: ", with the switch text used in preference to
// the value name. The message is cut to 255 characters by the buffer, and the console line with
// its prefix is cut to 255 as well. Each report ends in ApplyErrorStop.
void Reader::ReportErrorV(const char* format, va_list args) {
    char message[256];
    std::vsnprintf(message, sizeof message, format, args);
    std::string prefix;
    if (!m_commandName.empty()) prefix += m_commandName + ": ";
    if (m_pCurrentArg != nullptr) {
        const std::string& name = m_pCurrentArg->switchText.empty() ? m_pCurrentArg->valueName
                                                                    : m_pCurrentArg->switchText;
        prefix += "Error for " + name + ": ";
    }
    if (m_pOutput != nullptr) {
        *m_pOutput += prefix;
        *m_pOutput += message;
        *m_pOutput += "\n";
    } else {
        std::string all = prefix + message;
        if (all.size() > 255) all.resize(255);
        Print(all.c_str());
    }
    ApplyErrorStop();
}

void Reader::ApplyErrorStop() {
    if (!m_bErrorStop) return;
    CloseNestedFiles();
    // Only a command file read at the console ends the process; a session
    // reader has no outermost input of its own and never does.
    if (m_pSession != nullptr || m_pOutput != nullptr) return;
    // CloseNestedFiles has already made m_pInput the outermost input. This test therefore checks
    // what the reader was given, not the nested file that failed.
    if (m_pInput == nullptr || m_pInput == stdin) return;
    std::fflush(stdout);
    OVLExitProcess(static_cast<int32_t>(ExitCode::ConsoleCommandFailed));
}

// ---- Shell escape ------------------------------------------------------------------------

void Reader::ShellEscape(const char* text) {
    // The text is the rest of the line after '!' and still carries the line end. '\n' and then
    // '\r' are stripped, so "\r\n" loses both.
    std::string command = text ? text : "";
    if (!command.empty() && command.back() == '\n') command.pop_back();
    if (!command.empty() && command.back() == '\r') command.pop_back();
    // Flushing every stream first keeps buffered output ahead of the child's output.
    std::fflush(nullptr);
    char sh[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, command.data(), nullptr};
    pid_t pid = 0;
    // Runs "/bin/sh -c" with the process environment. The child's exit status is not examined;
    // only a failure to spawn or to wait is reported.
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
        PrintOut("Error from CreateProcess.\n");
        ApplyErrorStop();
        return;
    }
    int status = 0;
    pid_t r;
    // A wait interrupted by a signal is restarted.
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        PrintOut("Error from WaitForSingleObject.\n");
        ApplyErrorStop();
    }
}

// ---- Built-in commands --------------------------------------------------------------------

namespace {

class QuitCommand : public Command {
    PYX_DECLARE_COMMAND(QuitCommand)
public:
    // Stopping the reader ends the loop in ContinueReading after this line.
    void Execute() override { GetReader()->Stop(); }
};
PYX_IMPLEMENT_COMMAND(QuitCommand, "[*]quit", "q", "Ends the program.");

class EchoCommand : public Command {
    PYX_DECLARE_COMMAND(EchoCommand)
public:
    void DeclareArguments() override {
        AddSwitch(nullptr, "off", m_off);
        AddSwitch(nullptr, "on", m_on);
        AddSwitch(nullptr, "time", m_time);
        AddSwitch("message", "message", m_message);
        Command::DeclareArguments();
    }
    void Execute() override {
        if (m_message.IsSet()) {
            std::printf("%s\n", m_message.c_str());
            std::fflush(stdout);
            return;
        }
        // Only /off is tested, so "echo" with no switch turns echo on.
        Reader::SetEcho(!m_off.Value());
        // Given in either form ("/notime" too) turns time stamps on.
        Reader::SetTimeStamps(m_time.IsSet());
    }

private:
    ArgBOOL m_off, m_on, m_time;
    ArgString m_message;
};
PYX_IMPLEMENT_COMMAND(EchoCommand, "[*]echo", "echo", "Controls echoing of command lines");

class HelpCommand : public Command {
    PYX_DECLARE_COMMAND(HelpCommand)
public:
    // Lists the commands the current service admits, plus any external help, in sorted order.
    void Execute() override {
        const std::string& service = GetReader()->ServiceName();
        const char* svc = service.empty() ? nullptr : service.c_str();
        std::vector<std::string> lines;
        ForEachCommandDescriptor([&](const CommandDescriptor& d) {
            if (!ServiceAdmits(d, svc)) return;
            std::string line = d.longName;
            if (d.shortName && std::strcmp(d.shortName, d.longName) != 0) {
                line += ", ";
                line += d.shortName;
            }
            line += ' ';
            // The name part is padded to 20 columns. A longer name keeps a single space before its
            // description.
            if (line.size() < 20) line.append(20 - line.size(), ' ');
            line += d.description ? d.description : "";
            lines.push_back(std::move(line));
        });
        for (std::string& l : Reader::SafeGetExternalHelp(svc)) lines.push_back(std::move(l));
        std::sort(lines.begin(), lines.end());
        // A session's help belongs to the session, not to our console.
        std::string* out = GetReader()->Output();
        for (const std::string& l : lines) {
            if (out) {
                *out += l;
                *out += "\n";
            } else {
                std::printf("%s\n", l.c_str());
            }
        }
        std::fflush(stdout);
    }
};
PYX_IMPLEMENT_COMMAND(HelpCommand, "[*]help", "?", "Displays this help.");

class ReadFileCommand : public Command {
    PYX_DECLARE_COMMAND(ReadFileCommand)
public:
    // The file is required. Repeat defaults to 1, so the file is read once.
    ReadFileCommand() : m_repeat(1, 100000000) {
        m_file.SetRequired();
        m_repeat.SetDefault(1);
    }
    void DeclareArguments() override {
        AddParameter("InputFile", m_file);
        AddSwitch("RepeatCount", "repeat", m_repeat);
        Command::DeclareArguments();
    }
    void Execute() override {
        // Only pushes the file. The reading loop that ran this command reads it next, and on an
        // open failure ApplyErrorStop handles the error.
        GetReader()->OpenInputFile(m_file.c_str(), static_cast<uint32_t>(m_repeat.Value()));
    }

private:
    ArgString m_file;
    ArgNumber m_repeat;
};
PYX_IMPLEMENT_COMMAND(ReadFileCommand, "[*]read_file", "read",
                      "Directs command input to another input file");

class ErrorStopCommand : public Command {
    PYX_DECLARE_COMMAND(ErrorStopCommand)
public:
    void DeclareArguments() override {
        AddSwitch(nullptr, "off", m_off);
        AddSwitch(nullptr, "on", m_on);
        Command::DeclareArguments();
    }
    // Only /off is tested, so "error_stop" with no switch turns stop-on-error on.
    void Execute() override { GetReader()->SetErrorStop(!m_off.Value()); }

private:
    ArgBOOL m_off, m_on;
};
PYX_IMPLEMENT_COMMAND(ErrorStopCommand, "[*]error_stop", "error_stop",
                      "Controls setting of stop on error flag.");

}  // namespace
