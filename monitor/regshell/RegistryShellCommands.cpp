/*
 * Registers the monitor's registry-shell commands, each of which finds the calling session's
 * RegistryAccess and runs one shell operation with its parsed arguments. Each shell is found
 * through a lookup function installed at run time in an atomic pointer. Until
 * SetRegistryShellLookup has stored one, every command finds no shell and does nothing. Most
 * commands end their output with the empty message; RegSetDisplayMode sends its own reply instead.
 * Each descriptor is defined through one macro and handed to the command registry once, however
 * often registration is requested.
 */
#include "monitor/regshell/RegistryShellCommands.h"

#include <atomic>
#include <mutex>

#include "monitor/regshell/RegistryAccess.h"
#include "runtime/Command.h"

namespace {

// Null until SetRegistryShellLookup runs; atomic so the store there and the loads in
// FindRegistryShell need no lock between threads.
std::atomic<RegistryShellLookup> g_lookup{nullptr};

// Each command acts on its session's shell, then sends the empty message
// that ends its output; without a session (or shell) it does nothing.
class RegShellCommand : public Command {
public:
    // The boolean results of the shell methods are never checked here, so the terminating empty
    // message follows success and failure alike.
    void Execute() override {
        RegistryAccess* shell = FindRegistryShell(GetSession());
        if (!shell) return;
        Run(*shell);
        shell->Print("");
    }

protected:
    // Overrides call exactly one shell method and must not send the empty message themselves,
    // since Execute always adds it after Run returns.
    virtual void Run(RegistryAccess& shell) = 0;
};

class RegChangeDirectory : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegChangeDirectory)
public:
    // The path is mandatory; it is marked in the constructor so the flag is already in place when
    // DeclareArguments registers the parameter.
    RegChangeDirectory() { m_dir.SetRequired(); }
    void DeclareArguments() override {
        AddParameter("RegistryDir", m_dir);
        Command::DeclareArguments();
    }
    void Run(RegistryAccess& shell) override { shell.ChangeDirectory(m_dir.c_str()); }

private:
    ArgString m_dir;
};

class RegDirectory : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegDirectory)
public:
    void DeclareArguments() override {
        AddParameter("RegistryDir", m_dir);
        Command::DeclareArguments();
    }
    // Without an argument this lists the open key. With one it pushes into that path, lists it and
    // pops again silently, so the current directory and stack end as they were.
    void Run(RegistryAccess& shell) override {
        if (!m_dir.IsSet()) {
            shell.Directory();
        } else if (shell.PushDirectory(m_dir.c_str())) {
            shell.Directory();
            // Reached only when PushDirectory returned true, so a failed push never pops an entry
            // that the user pushed earlier.
            shell.PopDirectory(false);
        }
    }

private:
    ArgString m_dir;
};

class RegPrintWorkingDirectory : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegPrintWorkingDirectory)
public:
    void Run(RegistryAccess& shell) override { shell.PrintWorkingDirectory(); }
};

class RegPushDirectory : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegPushDirectory)
public:
    RegPushDirectory() { m_dir.SetRequired(); }
    void DeclareArguments() override {
        AddParameter("RegistryDir", m_dir);
        Command::DeclareArguments();
    }
    void Run(RegistryAccess& shell) override { shell.PushDirectory(m_dir.c_str()); }

private:
    ArgString m_dir;
};

class RegPopDirectory : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegPopDirectory)
public:
    // Passes true so the pop reports itself, unlike the silent pop that restores the directory
    // after reg_dir.
    void Run(RegistryAccess& shell) override { shell.PopDirectory(true); }
};

class RegSetValueName : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegSetValueName)
public:
    RegSetValueName() {
        m_name.SetRequired();
        m_data.SetRequired();
    }
    void DeclareArguments() override {
        AddParameter("ValueName", m_name);
        AddParameter("ValueData", m_data);
        Command::DeclareArguments();
    }
    void Run(RegistryAccess& shell) override { shell.SetValueName(m_name.c_str(), m_data.c_str()); }

private:
    ArgString m_name, m_data;
};

class RegAddValueName : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegAddValueName)
public:
    RegAddValueName() {
        m_name.SetRequired();
        m_type.SetRequired();
        m_data.SetRequired();
    }
    void DeclareArguments() override {
        AddParameter("ValueName", m_name);
        AddParameter("ValueDataType", m_type);
        AddParameter("ValueData", m_data);
        Command::DeclareArguments();
    }
    void Run(RegistryAccess& shell) override {
        // The command line gives name, type, data, but AddValueName takes the data before the type
        // name.
        shell.AddValueName(m_name.c_str(), m_data.c_str(), m_type.c_str());
    }

private:
    ArgString m_name, m_type, m_data;
};

class RegDeleteKeyName : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegDeleteKeyName)
public:
    RegDeleteKeyName() { m_name.SetRequired(); }
    void DeclareArguments() override {
        AddParameter("KeyName", m_name);
        Command::DeclareArguments();
    }
    void Run(RegistryAccess& shell) override { shell.DeleteKeyName(m_name.c_str()); }

private:
    ArgString m_name;
};

class RegDeleteValueName : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegDeleteValueName)
public:
    RegDeleteValueName() { m_name.SetRequired(); }
    void DeclareArguments() override {
        AddParameter("ValueName", m_name);
        Command::DeclareArguments();
    }
    void Run(RegistryAccess& shell) override { shell.DeleteValueName(m_name.c_str()); }

private:
    ArgString m_name;
};

class RegSaveKeyToFile : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegSaveKeyToFile)
public:
    RegSaveKeyToFile() { m_file.SetRequired(); }
    void DeclareArguments() override {
        AddParameter("FileName", m_file);
        Command::DeclareArguments();
    }
    void Run(RegistryAccess& shell) override { shell.SaveRegKey(m_file.c_str()); }

private:
    ArgString m_file;
};

class RegRestoreKeyFromFile : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegRestoreKeyFromFile)
public:
    RegRestoreKeyFromFile() { m_file.SetRequired(); }
    void DeclareArguments() override {
        AddParameter("FileName", m_file);
        Command::DeclareArguments();
    }
    void Run(RegistryAccess& shell) override { shell.RegRestoreKey(m_file.c_str()); }

private:
    ArgString m_file;
};

class RegSelectSystem : public RegShellCommand {
    PYX_DECLARE_COMMAND(RegSelectSystem)
public:
    RegSelectSystem() { m_system.SetRequired(); }
    void DeclareArguments() override {
        AddParameter("System", m_system);
        Command::DeclareArguments();
    }
    void Run(RegistryAccess& shell) override { shell.SelectSystem(m_system.c_str()); }

private:
    ArgString m_system;
};

// Sends its own reply instead of the empty message.
class RegSetDisplayMode : public Command {
    PYX_DECLARE_COMMAND(RegSetDisplayMode)
public:
    void DeclareArguments() override {
        AddSwitch(nullptr, "dec", m_dec);
        AddSwitch(nullptr, "hex", m_hex);
        Command::DeclareArguments();
    }
    void Execute() override {
        RegistryAccess* shell = FindRegistryShell(GetSession());
        if (!shell) return;
        // Both switches given is refused before SetDisplayMode runs, so the current mode stays as
        // it was.
        if (m_dec.IsSet() && m_hex.IsSet()) {
            shell->Print("Pick one please.\n");
            return;
        }
        // Worked cases: no switch gives hex; only dec gives decimal; only hex gives that switch's
        // value, so a hex switch whose value is false selects decimal.
        bool hex = m_hex.IsSet() ? m_hex.Value() : !m_dec.IsSet();
        shell->SetDisplayMode(hex);
        shell->Print(hex ? "Hex Display::\n" : "Decimal Display::\n");
    }

private:
    ArgBOOL m_dec, m_hex;
};

}  // namespace

// #Class turns the class name into a string, so each descriptor carries the class name beside the
// long name, short name and help text.
#define REG_SHELL_COMMAND(Class, longName, shortName, description) \
    CommandDescriptor Class::s_descriptor =                        \
        MakeCommandDescriptorFor<Class>(#Class, longName, shortName, description)

REG_SHELL_COMMAND(RegChangeDirectory, "reg_cd", "regcd", "Change current registry directory.");
REG_SHELL_COMMAND(RegDirectory, "reg_dir", "regdir", "List current Registry directory.");
REG_SHELL_COMMAND(RegPrintWorkingDirectory, "reg_pwd", "regpwd",
                  "Print current working Registry Directory.");
REG_SHELL_COMMAND(RegPushDirectory, "reg_push", "regpush",
                  "Push current working Registry Directory.");
REG_SHELL_COMMAND(RegPopDirectory, "reg_pop", "regpop", "Pop current working Registry Directory.");
REG_SHELL_COMMAND(RegSetValueName, "reg_set", "regset",
                  "Set Registry Value in current working Registry Directory.");
REG_SHELL_COMMAND(RegAddValueName, "reg_add", "regadd",
                  "Add Registry Value in current working Registry Directory.");
REG_SHELL_COMMAND(RegDeleteKeyName, "reg_delete_key", "regdeletekey",
                  "Delete Registry KEY in current working Registry Directory.");
REG_SHELL_COMMAND(RegDeleteValueName, "reg_delete_value", "regdeletevalue",
                  "Delete Registry Value in current working Registry Directory.");
REG_SHELL_COMMAND(RegSaveKeyToFile, "reg_save", "regsave",
                  "Save Registry Key from current registry directory onto disk file (restrictions "
                  "apply).");
REG_SHELL_COMMAND(RegRestoreKeyFromFile, "reg_restore", "regrestore",
                  "Restore Registry Key into current registry directory from disk file "
                  "(restrictions apply).");
REG_SHELL_COMMAND(RegSetDisplayMode, "reg_display", "regdisplay",
                  "Set display mode for Registry Directory.");
REG_SHELL_COMMAND(RegSelectSystem, "reg_select_system", "regselectsystem",
                  "Select system for registry access.");

// A later call replaces the earlier lookup; storing null makes every command find no shell again.
void SetRegistryShellLookup(RegistryShellLookup lookup) {
    g_lookup.store(lookup);
}

// Null when there is no session or no lookup has been stored; otherwise whatever the lookup
// returns, which may itself be null, and every Execute checks for that.
RegistryAccess* FindRegistryShell(MonitorSession* session) {
    RegistryShellLookup lookup = g_lookup.load();
    return session && lookup ? lookup(session) : nullptr;
}

// call_once registers all thirteen descriptors exactly once, even when this is called repeatedly
// or from several threads at the same time.
void RegistryShellRegisterCommands() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (CommandDescriptor* d :
             {&RegChangeDirectory::s_descriptor, &RegDirectory::s_descriptor,
              &RegPrintWorkingDirectory::s_descriptor, &RegPushDirectory::s_descriptor,
              &RegPopDirectory::s_descriptor, &RegSetValueName::s_descriptor,
              &RegAddValueName::s_descriptor, &RegDeleteKeyName::s_descriptor,
              &RegDeleteValueName::s_descriptor, &RegSaveKeyToFile::s_descriptor,
              &RegRestoreKeyFromFile::s_descriptor, &RegSetDisplayMode::s_descriptor,
              &RegSelectSystem::s_descriptor})
            RegisterCommandDescriptor(d);
    });
}
