// libFuzzer target for console command lines: %VAR% expansion, tokenising,
// command and switch matching and the number, date and array arguments,
// through a Reader as a monitor session runs them. The input is a few lines
// run one after the other on one reader.
//
// Only lines for a small allow-list of commands reach the reader: the shell
// escape ('!') and read_file would run or open whatever the fuzzer writes.
// Run it with scripts/fuzz.sh (or by hand: runtime_reader_fuzz -close_fd_mask=3 DIR).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logging/OVL.h"
#include "runtime/Command.h"
#include "runtime/Reader.h"

namespace {

// Every argument kind, as switches and as parameters (the last an array).
class FuzzProbeCommand : public Command {
    PYX_DECLARE_COMMAND(FuzzProbeCommand)
public:
    FuzzProbeCommand() : m_count(-5, 1000), m_ranged(0, 99) {}
    void DeclareArguments() override {
        AddParameter("Name", m_name);
        AddParameter("Values", m_values);
        AddSwitch("Count", "count", m_count);
        AddSwitch("Level", "level", m_level);
        AddSwitch("When", "when", m_when);
        AddSwitch(nullptr, "flag", m_flag);
        AddSwitch("Tags", "tags", m_tags);
        AddSwitch("Ranged", "ranged", m_ranged);
        AddSwitch("Label", "-label", m_label);
        Command::DeclareArguments();
    }
    bool ValidateArguments(std::string& error) override {
        if (m_count.IsSet() && m_count.Value() == 13) error = "Unlucky count.";
        return error.empty();
    }
    void Execute() override {
        // What the reader accepted must respect the declared ranges.
        if (m_count.IsSet() && (m_count.Value() < -5 || m_count.Value() > 1000)) std::abort();
        for (int32_t v : m_ranged.Values())
            if (v < 0 || v > 99) std::abort();
        if (m_name.IsSet() && m_name.Value().size() >= Reader::kLineBufferSize) std::abort();
    }

private:
    ArgString m_name;
    ArgNumberArray m_values;
    ArgNumber m_count;
    ArgNumber m_level;
    ArgDateTime m_when;
    ArgBOOL m_flag;
    ArgStringArray m_tags;
    ArgNumberArray m_ranged;
    ArgString m_label;
};
PYX_IMPLEMENT_COMMAND(FuzzProbeCommand, "[*]fuzz_probe", "fp", "Argument parsing probe.");

class FuzzServiceCommand : public Command {
    PYX_DECLARE_COMMAND(FuzzServiceCommand)
public:
    void DeclareArguments() override {
        AddSwitch("N", "n", m_n);
        Command::DeclareArguments();
    }
    void Execute() override {}

private:
    ArgNumber m_n;
};
PYX_IMPLEMENT_COMMAND(FuzzServiceCommand, "[svc]svc_probe", "sp", "Service-bound probe.");

bool Allowed(const CommandDescriptor* d) {
    if (d == nullptr) return true;  // "Command not found" is a path too
    static const char* const kSafe[] = {"FuzzProbeCommand", "FuzzServiceCommand", "EchoCommand",
                                        "HelpCommand", "ErrorStopCommand", "QuitCommand"};
    for (const char* name : kSafe)
        if (std::strcmp(d->className, name) == 0) return true;
    return false;
}

// Whether the reader may run the line: never the shell escape, only
// allow-listed commands (the line is resolved the way the reader does it).
bool SafeLine(const std::string& line) {
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '!') return false;
        break;
    }
    Reader probe;
    std::vector<Reader::Token> tokens;
    if (!probe.Tokenize(line.c_str(), &tokens) || tokens.empty()) return true;
    std::string first = tokens[0].text;
    std::string service;
    if (!first.empty() && first[0] == '[' && first.compare(0, 3, "[*]") != 0) {
        size_t close = first.find(']');
        if (close != std::string::npos) {
            service = first.substr(1, close - 1);
            first.erase(0, close + 1);
        }
    }
    return Allowed(LookupCommand(first.c_str(), service.empty() ? nullptr : service.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OVLSetDisplayOverride(0);
    setenv("FZ", "fuzz_probe", 1);
    setenv("FZNUM", "0x7fffffff", 1);
    setenv("FZLONG", std::string(600, 'L').c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The parsers on their own see texts no tokeniser would hand them.
    int32_t number = 0;
    int64_t when = 0;
    ParseCommandNumber(input.c_str(), &number);
    ParseCommandDateTime(input.c_str(), &when);

    Reader reader;
    std::string output;
    size_t start = 0;
    for (int n = 0; n < 16 && start <= input.size() && !reader.Stopped(); ++n) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        // Cut at a zero byte as the C string the line becomes.
        std::string raw = input.substr(start, end - start);
        raw.resize(std::strlen(raw.c_str()));
        start = end + 1;
        const std::string line = Reader::ExpandEnvironment(raw.c_str());
        if (line.size() >= Reader::kLineBufferSize) std::abort();  // expansion must fit the buffer
        if (!SafeLine(line)) continue;
        reader.ExecuteSessionLine(line.c_str(), nullptr, &output);
        // A session reader never opens input of its own.
        if (reader.HasInput()) std::abort();
        if (output.size() > (1u << 20)) output.clear();
    }
    return 0;
}
