// Console commands: a command object declares typed arguments bound to
// switches ("/interval") or to positional parameters; a Reader fills them
// from the tokens of a line and runs the command. Command classes register a
// static descriptor at static initialisation; the reader finds them by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Reader;
class Command;
class MonitorSession;

// Kind codes of the argument classes.
enum ArgKind : int {
    ARG_STRING = 0,
    ARG_STRING_ARRAY = 1,
    ARG_NUMBER = 2,
    ARG_NUMBER_ARRAY = 3,
    ARG_BOOL = 4,
    ARG_DATETIME = 5,
};

class Arg {
public:
    Arg() = default;
    virtual ~Arg() = default;
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;

    virtual bool IsSet() const { return m_bSet; }
    virtual int GetType() const = 0;
    // Parses one value text; on failure reports through the reader (which
    // may be null in direct use: the report is then dropped).
    virtual bool SetValue(const char* text, Reader* reader) = 0;
    virtual void SetRequired() { m_bRequired = true; }

    bool IsRequired() const { return m_bRequired; }
    Command* Owner() const { return m_pOwner; }
    void SetOwner(Command* owner) { m_pOwner = owner; }

    // Marks the argument linked and returns its kind code.
    int Link();
    bool IsLinked() const { return m_bLinked; }
    // For an array argument: the position recorded for `linked` at value
    // index `valueIndex`; -1 when `linked` is linked but nothing was
    // recorded there, -2 when it is not linked.
    int LinkedPosition(int valueIndex, const Arg* linked) const;
    // Index of the last value of an array argument; -1 for other kinds or
    // an empty array.
    virtual int LastValueIndex() const { return -1; }

protected:
    // Called by array kinds after storing the value at index k.
    void RecordLinkedValues(int k);
    // Reports through the reader when there is one.
    static void Report(Reader* reader, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    bool m_bSet = false;
    bool m_bRequired = false;

private:
    struct LinkedValue {
        int valueIndex;
        const Arg* linked;
        int position;
    };
    std::vector<LinkedValue> m_linkedValues;
    bool m_bLinked = false;
    Command* m_pOwner = nullptr;
};

class ArgString : public Arg {
public:
    int GetType() const override { return ARG_STRING; }
    bool SetValue(const char* text, Reader* reader) override;
    const std::string& Value() const { return m_value; }
    const char* c_str() const { return m_value.c_str(); }

private:
    std::string m_value;
};

class ArgStringArray : public Arg {
public:
    int GetType() const override { return ARG_STRING_ARRAY; }
    bool SetValue(const char* text, Reader* reader) override;
    int LastValueIndex() const override { return static_cast<int>(m_values.size()) - 1; }
    const std::vector<std::string>& Values() const { return m_values; }

private:
    std::vector<std::string> m_values;
};

// Number rules: decimal first, else hexadecimal (optional "0x"); a 32-bit
// value either way. With a range both bounds are inclusive.
class ArgNumber : public Arg {
public:
    ArgNumber() = default;
    ArgNumber(int32_t minimum, int32_t maximum)
        : m_bRangeCheck(true), m_lMinimum(minimum), m_lMaximum(maximum) {}
    int GetType() const override { return ARG_NUMBER; }
    bool SetValue(const char* text, Reader* reader) override;
    int32_t Value() const { return m_lValue; }
    void SetDefault(int32_t value) { m_lValue = value; }

private:
    int32_t m_lValue = 0;
    bool m_bRangeCheck = false;
    int32_t m_lMinimum = 0;
    int32_t m_lMaximum = 0;
};

class ArgNumberArray : public Arg {
public:
    ArgNumberArray() = default;
    ArgNumberArray(int32_t minimum, int32_t maximum)
        : m_bRangeCheck(true), m_lMinimum(minimum), m_lMaximum(maximum) {}
    int GetType() const override { return ARG_NUMBER_ARRAY; }
    bool SetValue(const char* text, Reader* reader) override;
    int LastValueIndex() const override { return static_cast<int>(m_values.size()) - 1; }
    const std::vector<int32_t>& Values() const { return m_values; }

private:
    std::vector<int32_t> m_values;
    bool m_bRangeCheck = false;
    int32_t m_lMinimum = 0;
    int32_t m_lMaximum = 0;
};

// Set by its switch alone ("/x" true, "/nox" false); refuses every text.
class ArgBOOL : public Arg {
public:
    ArgBOOL() = default;
    explicit ArgBOOL(bool initial) : m_bValue(initial) {}
    int GetType() const override { return ARG_BOOL; }
    bool SetValue(const char* text, Reader* reader) override;
    // Used by switch matching.
    void SetFromSwitch(bool value) {
        m_bValue = value;
        m_bSet = true;
    }
    bool Value() const { return m_bValue; }

private:
    bool m_bValue = false;
};

// month/day/year [hour[:minute[:second]]] [AM|PM], local time, kept as
// seconds since 1970 UTC.
class ArgDateTime : public Arg {
public:
    int GetType() const override { return ARG_DATETIME; }
    bool SetValue(const char* text, Reader* reader) override;
    int64_t Value() const { return m_value; }

private:
    int64_t m_value = 0;
};

// Parsers shared by the kinds; false on a malformed text (no report).
bool ParseCommandNumber(const char* text, int32_t* value);
bool ParseCommandDateTime(const char* text, int64_t* secondsSince1970);

class Command {
public:
    // One declared switch or parameter.
    struct ArgNode {
        std::string switchText;  // "/name"; empty for a parameter
        std::string valueName;   // label in usage text (may be empty)
        Arg* arg;
    };

    Command() = default;
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Usage text into `output` (followed by line ends), or on standard output.
    virtual void PrintUsage(std::string* output = nullptr);
    virtual bool ValidateArguments(std::string& error) { return true; }
    virtual void Execute() = 0;
    virtual const char* GetName() = 0;
    // Overrides declare their own arguments first and call this last, so
    // "/help" and "/?" always come last.
    virtual void DeclareArguments();

    // valueName may be null. "x" and "-x" are stored as "/x".
    void AddSwitch(const char* valueName, const char* switchText, Arg& arg);
    void AddParameter(const char* name, Arg& arg);

    MonitorSession* GetSession() const;
    // The error stop of the reader the command runs in.
    void ApplyErrorStop();

    bool HelpRequested() const { return m_help.Value(); }
    const std::vector<ArgNode>& Switches() const { return m_switches; }
    const std::vector<ArgNode>& Parameters() const { return m_parameters; }
    Reader* GetReader() const { return m_pReader; }

    // Used by the reader.
    void SetReader(Reader* reader) { m_pReader = reader; }
    void SetConsumed(int count) { m_iConsumed = count; }
    int Consumed() const { return m_iConsumed; }
    void ClearDeclarations() {
        m_switches.clear();
        m_parameters.clear();
    }

private:
    void AppendUsageItem(const std::string& item, std::string* output);
    void FlushUsageLine(std::string* output);

    ArgBOOL m_help;
    std::vector<ArgNode> m_switches;
    std::vector<ArgNode> m_parameters;
    Reader* m_pReader = nullptr;
    int m_iConsumed = 0;
    std::string m_usageLine;
    size_t m_usageIndent = 0;
};

// Static record of one registered command class.
struct CommandDescriptor {
    using CreateFn = Command* (*)(void* memory);
    using ReleaseFn = void (*)(Command* command);

    CommandDescriptor(const char* className, uint32_t objectSize, const char* longName,
                      const char* shortName, const char* description, CreateFn create,
                      ReleaseFn release)
        : className(className),
          objectSize(objectSize),
          longName(longName),
          shortName(shortName),
          description(description),
          create(create),
          release(release) {}
    ~CommandDescriptor();
    CommandDescriptor(const CommandDescriptor&) = delete;
    CommandDescriptor& operator=(const CommandDescriptor&) = delete;

    const char* className;
    uint32_t objectSize;
    const char* longName;
    const char* shortName;
    const char* description;
    const char* serviceName = nullptr;  // set at registration
    bool anyService = false;            // set at registration
    bool ownsNames = false;             // longName is our own copy
    CreateFn create;
    ReleaseFn release;

    // A new object in memory of objectSize bytes, and its release.
    Command* NewCommand() const;
    void DeleteCommand(Command* command) const;
};

template <class T>
CommandDescriptor MakeCommandDescriptorFor(const char* className, const char* longName,
                                           const char* shortName, const char* description);

// Registration rules by the long name's start: "-name" hidden (never
// found), "[*]name" any service, "[svc]name" service svc, else plain.
void RegisterCommandDescriptor(CommandDescriptor* descriptor);
// First descriptor (latest registered first) whose long or short name is
// `name` and whose service admits `service` (null or "" for none).
const CommandDescriptor* LookupCommand(const char* name, const char* service);
bool IsKnownCommand(const char* name);
// Whether the descriptor is visible to a reader of this service.
bool ServiceAdmits(const CommandDescriptor& descriptor, const char* service);
// Calls fn for every linked descriptor, head first.
template <class Fn>
void ForEachCommandDescriptor(Fn fn);
// Sets the any-service flag of every descriptor of exactly this service.
void EnableServiceEverywhere(const char* service);

// A heap copy (new[]) of the text; "" for null.
char* NewStringCopy(const char* text);

// Process-wide flag that a reader ran a command (usage then omits the
// version line).
void SetCommandExecuted();
bool CommandWasExecuted();
void ResetCommandExecutedForTest();

// ---- Registration helpers --------------------------------------------------

struct CommandDescriptorLink {
    CommandDescriptor* descriptor;
    CommandDescriptorLink* next;
};
CommandDescriptorLink* CommandRegistryHead();

class CommandRegistration {
public:
    explicit CommandRegistration(CommandDescriptor* descriptor) {
        RegisterCommandDescriptor(descriptor);
    }
};

template <class Fn>
void ForEachCommandDescriptor(Fn fn) {
    for (CommandDescriptorLink* l = CommandRegistryHead(); l != nullptr; l = l->next)
        fn(*l->descriptor);
}

template <class T>
CommandDescriptor MakeCommandDescriptorFor(const char* className, const char* longName,
                                           const char* shortName, const char* description) {
    return CommandDescriptor(
        className, sizeof(T), longName, shortName, description,
        [](void* memory) -> Command* { return new (memory) T(); },
        [](Command* command) {
            T* object = static_cast<T*>(command);
            object->~T();
            ::operator delete(static_cast<void*>(object));
        });
}

// In the class body: the descriptor and GetName from it.
#define PYX_DECLARE_COMMAND(Class)         \
public:                                    \
    static CommandDescriptor s_descriptor; \
    const char* GetName() override {       \
        return s_descriptor.longName;      \
    }

// In one source file. The linker keeps a static library's object only when
// the program uses something of it, so register commands in a file the
// program links anyway (beside code it calls).
#define PYX_IMPLEMENT_COMMAND(Class, longName, shortName, description)             \
    CommandDescriptor Class::s_descriptor =                                        \
        MakeCommandDescriptorFor<Class>(#Class, longName, shortName, description); \
    static CommandRegistration s_registration_##Class(&Class::s_descriptor)
