// The command reader: reads lines from standard input or command files
// (nested to any depth), expands %VAR% references, splits lines into tokens,
// finds the command, fills its arguments and runs it. It also parses the
// process's own command line for the node object, and runs one line for a
// monitor session with its error and usage text collected into a text.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/Command.h"

class MonitorSession;

// Optional process-wide handler of lines no registered command knows.
class ExternalCommandInterface {
public:
    virtual ~ExternalCommandInterface() = default;
    // A result text (the line's output) when it took the line, else false.
    virtual bool TryHandleExternally(const char* line, const char* service,
                                     std::string* result) = 0;
    virtual std::vector<std::string> GetExternalHelp(const char* service) = 0;
    virtual bool ValidExternalCommand(const char* name, const char* service) = 0;
};

// Installs the interface (before any reader runs).
void AddExternalCommandInterface(ExternalCommandInterface* iface);

class Reader {
public:
    static constexpr size_t kLineBufferSize = 1024;
    static constexpr size_t kMaxLineLength = 1022;  // characters before the line end

    struct Token {
        std::string text;
        bool quoted = false;
    };

    Reader() = default;
    virtual ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Pushes the file as the current input, to be read `repeat` times one
    // after the other (one open file at a time). "Unable to open %s.\n" and
    // the error stop when it cannot be opened.
    virtual bool OpenInputFile(const char* path, uint32_t repeat = 1);
    // The text and a line end on standard output.
    virtual void Print(const char* text);

    // Reads and runs lines until quit, the end of the outermost input, or a
    // read error. `input` may be stdin or an open file (kept open).
    void ReadLoop(const char* prompt, FILE* input, const char* service);
    void ReadStdin(const char* prompt, const char* service = nullptr) {
        ReadLoop(prompt, stdin, service);
    }
    // Opens the file, reads it as the outermost input and closes it.
    bool ReadFile(const char* path, const char* prompt, const char* service);

    // Runs the line in the line buffer.
    void ExecuteLine();
    // Copies a line into the buffer and runs it (no session, no output).
    void ExecuteLine(const char* line);
    // The same, then goes on reading the current input.
    void ExecuteLineAndContinue(const char* line);
    // Runs one line for a monitor session; error and usage text go into
    // `output`. A command file the line opened is read to its end.
    void ExecuteSessionLine(const char* line, MonitorSession* session, std::string* output);

    // The process command line: argv[0] stands for the command name. True
    // when it parsed and help was not asked for.
    bool ParseArguments(Command* command, int argc, char** argv);
    // Parses, then runs the command (or prints its usage), then reads on.
    void RunCommand(Command* command, int argc, char** argv);

    // Runs the text through /bin/sh -c with our standard streams; waits.
    void ShellEscape(const char* text);

    void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ReportErrorV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // With the error-stop flag set: closes the nested command files, and
    // ends the process with exit code 1 when the outermost input is a
    // command file read at the console (never for a monitor session).
    void ApplyErrorStop();

    // Splits text into tokens; false (after a report) on a bad escape or
    // unmatched quotes. A leading '#' gives no tokens; a leading '!' runs the
    // rest through the shell escape and gives no tokens.
    bool Tokenize(const char* text, std::vector<Token>* tokens);
    // %NAME% references replaced; the result fits the line buffer.
    static std::string ExpandEnvironment(const char* line);

    void Stop() { m_bStop = true; }
    bool Stopped() const { return m_bStop; }
    void SetErrorStop(bool on) { m_bErrorStop = on; }
    bool ErrorStopOn() const { return m_bErrorStop; }
    MonitorSession* Session() const { return m_pSession; }
    std::string* Output() const { return m_pOutput; }
    const std::string& ServiceName() const { return m_service; }
    const std::string& CurrentCommandName() const { return m_commandName; }
    bool HasInput() const { return m_pInput != nullptr; }
    size_t NestedFileCount() const { return m_stack.size(); }

    // Process-wide echo and time-stamp flags of the echo command.
    static void SetEcho(bool on);
    static bool EchoOn();
    static void SetTimeStamps(bool on);
    static bool TimeStampsOn();

    // Guarded calls of the external interface: an exception is logged and
    // read as "nothing".
    static bool SafeTryHandleExternally(Reader* reader, const char* line, const char* service,
                                        std::string* result);
    static std::vector<std::string> SafeGetExternalHelp(const char* service);
    static bool SafeValidExternalCommand(const char* name, const char* service);
    static bool HasExternalInterface();

private:
    struct InputEntry {
        FILE* replaced;      // the input current when the file was opened
        std::string path;    // for the repeats
        uint32_t remaining;  // further reads after this one
    };

    // One line into `line` (with its line end); 1 read, 0 end of input,
    // -1 read error, 2 refused as too long.
    int ReadOneLine(std::string* line);
    bool AtEndOfInput();  // pops or repeats a nested file; false at the outermost end
    void CloseNestedFiles();
    FILE* OutermostInput() const;
    bool ParseTokens(Command* command, size_t first);
    bool ParseValues(Command* command, const Command::ArgNode& node, size_t* index);
    const Command::ArgNode* MatchSwitch(Command* command, const std::string& token, bool* negated);
    bool IsSwitchLike(const Token& token) const;
    void ContinueReading();
    void PrintOut(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string m_prompt;
    std::string m_service;
    std::string m_line;  // the line buffer (at most kLineBufferSize - 1 characters)
    std::vector<Token> m_tokens;
    const Command::ArgNode* m_pCurrentArg = nullptr;
    std::string m_commandName;
    size_t m_currentParameter = 0;
    bool m_bStop = false;
    std::vector<InputEntry> m_stack;
    FILE* m_pInput = nullptr;
    bool m_bErrorStop = false;
    std::string* m_pOutput = nullptr;
    MonitorSession* m_pSession = nullptr;
};
