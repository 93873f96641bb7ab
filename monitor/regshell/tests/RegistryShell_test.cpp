// The registry shell's commands run through a real reader against a store on
// disk, as the command pipe runs them for a session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "monitor/regshell/RegistryAccess.h"
#include "monitor/regshell/RegistryShellCommands.h"
#include "platform/Registry.h"
#include "runtime/Reader.h"
#include "runtime_base/RegistryKey.h"

using namespace reg;

namespace {

// Node and process names that every shell built here is given; %ROOT%, %ovl% and %nm% are expected
// to resolve to kPyx, kOvl and kNm below, under the local-machine root, as reg_pwd shows them.
constexpr const char* kNode = "node1";
constexpr const char* kProcess = "Dialer";
constexpr const char* kPyx = "Software\\Quorvex Systems, Inc.\\PYX\\node1";
// Every test starts here: SetUp writes one value of each type and the subkeys alpha, Zed and
// Sub\Leaf into this key, then moves the shell into it.
constexpr const char* kOvl =
    "Software\\Quorvex Systems, Inc.\\PYX\\node1\\ovl\\CurrentVersion\\Library\\Processes\\Dialer";
// SetUp gives this key only a Sub subkey, so listing it shows a single <KEY> line.
constexpr const char* kNm =
    "Software\\Quorvex Systems, Inc.\\PYX\\node1\\NodeManager\\CurrentVersion\\Processes\\Dialer";

// Only compared, never used: the reader and the commands carry the session
// as an opaque pointer.
char g_sessionTag;
MonitorSession* const kSession = reinterpret_cast<MonitorSession*>(&g_sessionTag);
// SetUp points this at the fixture's shell and TearDown clears it, so between tests the lookup
// answers null for every session.
RegistryAccess* g_shell = nullptr;

// Installed once for the suite. Only kSession gets the shell; any other pointer acts as a session
// without a shell.
RegistryAccess* LookupShell(MonitorSession* session) {
    return session == kSession ? g_shell : nullptr;
}

// Left-justifies a name to the 30 columns the listing uses, and leaves longer names as they are;
// Pad("") gives the 30 spaces that open a continuation line.
std::string Pad(const char* name) {
    std::string s = name;
    if (s.size() < 30) s.append(30 - s.size(), ' ');
    return s;
}

// Keeps every byte of s, embedded zeros included, so std::string("hello", 6) yields six bytes
// ending in a zero.
std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// What one command line produced: each text the shell's output callback received, in order, and
// the text the reader wrote for a line it refused.
struct Reply {
    std::vector<std::string> messages;  // what the session was sent
    std::string errors;                 // what the reader collected
    // Joins the messages so that a listing spread over several messages can be searched with find.
    std::string Text() const {
        std::string t;
        for (const std::string& m : messages) t += m;
        return t;
    }
};

class RegistryShellTest : public ::testing::Test {
protected:
    // Registration and the lookup are process-wide, so they are set up once per suite; a second
    // registration would do nothing.
    static void SetUpTestSuite() {
        RegistryShellRegisterCommands();
        SetRegistryShellLookup(&LookupShell);
    }

    // Each test gets a new store file in its own temporary directory, named through PYX_REGISTRY
    // before any key is created, so no test sees another's writes.
    void SetUp() override {
        char tmpl[] = "/tmp/pyxrsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        // The byte counts include the terminating zeros: "hello" is stored in 6 bytes, and the
        // list a, b in 5 bytes (a, zero, b, zero, zero).
        Put(kOvl, "Text", REG_SZ, Bytes(std::string("hello", 6)));
        Put(kOvl, "Path", REG_EXPAND_SZ, Bytes(std::string("%TEMP%\\x", 9)));
        Put(kOvl, "List", REG_MULTI_SZ, Bytes(std::string("a\0b\0\0", 5)));
        Put(kOvl, "Count", REG_DWORD, {0x10, 0, 0, 0});
        // A REG_QWORD value lists as UnknownDataType 11 and reg_set refuses it, as the first test
        // and the set test expect.
        Put(kOvl, "Big", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
        Put(kOvl, "Blob", REG_BINARY, {0x01, 0xAB, 0xFF});
        for (const char* sub : {"alpha", "Zed", "Sub\\Leaf"})
            MakeKey((std::string(kOvl) + "\\" + sub).c_str());
        MakeKey((std::string(kNm) + "\\Sub").c_str());

        // The output callback records everything the shell sends; Run hands those records back as
        // messages.
        m_shell = std::make_unique<RegistryAccess>(
            kNode, kProcess, [this](const char* text) { m_sent.push_back(text); });
        g_shell = m_shell.get();
        // What the session does once its shell exists.
        m_shell->ChangeDirectory("%ovl%");
        // Drops the output of that first change, so each test starts with m_sent empty.
        m_sent.clear();
    }

    // The global is cleared first so the lookup cannot return the shell while it is being
    // destroyed. Only after that is the store directory removed.
    void TearDown() override {
        g_shell = nullptr;
        m_shell.reset();
        std::filesystem::remove_all(m_dir);
    }

    // Creates the key, and any missing parents, under the local-machine root. A failed ASSERT
    // returns only from this helper; the calling test goes on with the failure recorded.
    static void MakeKey(const char* path) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &k, nullptr), 0);
        RegCloseKey(k);
    }

    // Writes exactly the bytes given, creating the key if needed, so tests can store short, empty
    // or oversized data that the shell itself would never write.
    static void Put(const char* path, const char* name, uint32_t type,
                    const std::vector<uint8_t>& data) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &k, nullptr), 0);
        ASSERT_EQ(RegSetValueEx(k, name, type, data.data(), static_cast<uint32_t>(data.size())), 0);
        RegCloseKey(k);
    }

    // The value's bytes, or "<none>" when it does not exist.
    static std::string Raw(const char* path, const char* name, uint32_t* type = nullptr) {
        HKEY k = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != 0) return "<no key>";
        uint32_t t = 0, size = 0;
        std::string out = "<none>";
        // The first query passes a null buffer and only learns the size; the second fills a string
        // of that size. The type is written only when the value exists, which is why callers start
        // it at 0.
        if (RegQueryValueEx(k, name, &t, nullptr, &size) == 0) {
            out.assign(size, '\0');
            RegQueryValueEx(k, name, &t, reinterpret_cast<uint8_t*>(out.data()), &size);
            if (type) *type = t;
        }
        RegCloseKey(k);
        return out;
    }

    // Opening the key for reading is the existence check; the handle is closed at once.
    static bool KeyExists(const char* path) {
        HKEY k = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != 0) return false;
        RegCloseKey(k);
        return true;
    }

    // Runs one line through a new reader as the given session. m_sent is cleared first so that
    // output from earlier lines never leaks into the reply.
    Reply Run(const char* line, MonitorSession* session = kSession) {
        m_sent.clear();
        Reply r;
        Reader reader;
        reader.ExecuteSessionLine(line, session, &r.errors);
        r.messages = m_sent;
        return r;
    }

    // Returns the directory as reg_pwd prints it: "\\.\" for this machine, then the key path, then
    // a newline. It is empty if nothing was sent.
    std::string Pwd() {
        Reply r = Run("reg_pwd");
        return r.messages.empty() ? std::string() : r.messages.front();
    }

    std::string m_dir;
    std::unique_ptr<RegistryAccess> m_shell;
    std::vector<std::string> m_sent;
};

// Subkeys come first, then values, each group in byte order, so upper case sorts before lower case
// (Sub, Zed, alpha). A multi-string prints each item on its own padded line, and the final empty
// message closes the command's output.
TEST_F(RegistryShellTest, ListingShowsSubkeysThenValuesInByteOrderForEveryType) {
    Reply r = Run("reg_dir");
    std::vector<std::string> want = {
        "               <KEY>          : Sub\n",
        "               <KEY>          : Zed\n",
        "               <KEY>          : alpha\n",
        Pad("Big") + ": UnknownDataType 11:\n",
        Pad("Blob") + ": REG_BINARY: 01ABFF\n",
        Pad("Count") + ": REG_DWORD: 0x10\n",
        Pad("List") + ": REG_MULTI_SZ: a\n" + Pad("") + ": REG_MULTI_SZ: b\n",
        Pad("Path") + ": REG_EXPAND_SZ: %TEMP%\\x\n",
        Pad("Text") + ": REG_SZ: hello\n",
        "",
    };
    EXPECT_EQ(r.messages, want);
    EXPECT_EQ(r.errors, "");

    // Decimal mode shows numbers signed, and only numbers change.
    Reply mode = Run("reg_display /dec");
    EXPECT_EQ(mode.messages, std::vector<std::string>{"Decimal Display::\n"});
    // All four bytes are set directly, so decimal mode must show -1 and hex mode 0xffffffff once
    // the key is read again.
    Put(kOvl, "Count", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF});
    Run("reg_cd \\");  // reopening reads the new data
    Run("reg_cd %ovl%");
    Reply dec = Run("reg_dir");
    // Index 5 is the Count line: three <KEY> lines come first, then Big and Blob.
    ASSERT_GE(dec.messages.size(), 6u);
    EXPECT_EQ(dec.messages[5], Pad("Count") + ": REG_DWORD: -1\n");
    EXPECT_EQ(Run("reg_display /hex").messages, std::vector<std::string>{"Hex Display::\n"});
    EXPECT_EQ(Run("reg_dir").messages[5], Pad("Count") + ": REG_DWORD: 0xffffffff\n");
    // Giving both options is refused, and the mode stays as it was, hex here.
    EXPECT_EQ(Run("reg_display /dec /hex").messages,
              std::vector<std::string>{"Pick one please.\n"});
    EXPECT_TRUE(m_shell->HexDisplay());
    // /nohex selects decimal, and the command with no option returns to hex.
    EXPECT_EQ(Run("reg_display /nohex").messages, std::vector<std::string>{"Decimal Display::\n"});
    EXPECT_EQ(Run("reg_display").messages, std::vector<std::string>{"Hex Display::\n"});
}

TEST_F(RegistryShellTest, NavigationResolvesCannedRelativeAndAbsolutePaths) {
    const std::string ovl = std::string("\\\\.\\") + kOvl + "\n";
    const std::string nm = std::string("\\\\.\\") + kNm + "\n";
    struct Step {
        const char* line;
        std::string pwd;
        std::string firstMessage;  // besides the closing empty message; "" for none
    } steps[] = {
        {"reg_cd Sub", std::string("\\\\.\\") + kOvl + "\\Sub\n", ""},
        {"reg_cd ..\\", ovl, ""},
        {"regcd %NM%\\Sub", std::string("\\\\.\\") + kNm + "\\Sub\n", ""},
        {"reg_cd %nm%", nm, ""},
        {"reg_cd ..\\..\\..\\..\\..\\..\\..\\", "\\\\.\\Software\n", ""},
        {"reg_cd ..\\", "\\\\.\\\n", ""},
        {"reg_cd ..\\", "\\\\.\\\n", ""},  // the root has no parent
        {"reg_cd %ROOT%", std::string("\\\\.\\") + kPyx + "\n", ""},
        {"reg_cd \"\\\\Software\\\\Quorvex Systems, Inc.\"",
         "\\\\.\\Software\\Quorvex Systems, Inc.\n", ""},
        {"reg_cd Missing", "\\\\.\\Software\\Quorvex Systems, Inc.\n",
         "RegistryAccess::OpenRegDir - RegOpenKey failed for Software\\Quorvex Systems, "
         "Inc.\\Missing\n     (errCode=2 lastErr=2).\n"},
        {"reg_cd %ovl%\\Sub\\Leaf", std::string("\\\\.\\") + kOvl + "\\Sub\\Leaf\n", ""},
        {"reg_cd ..\\..\\Zed", std::string("\\\\.\\") + kOvl + "\\Zed\n", ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        Reply r = Run(s.line);
        EXPECT_EQ(r.errors, "");
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.back(), "");
        // Only a step that sends more than the closing message has a first message to compare; the
        // other steps compare empty with empty.
        EXPECT_EQ(r.messages.size() > 1 ? r.messages.front() : std::string(), s.firstMessage);
        EXPECT_EQ(Pwd(), s.pwd);
    }
}

TEST_F(RegistryShellTest, DirectoryStackAndListingElsewhere) {
    const std::string ovl = std::string("\\\\.\\") + kOvl + "\n";
    // An empty stack: only the empty message.
    EXPECT_EQ(Run("reg_pop").messages, std::vector<std::string>{""});

    // A push saves the current directory and then changes without printing anything.
    EXPECT_EQ(Run("reg_push %nm%").messages, std::vector<std::string>{""});
    EXPECT_EQ(Run("reg_push Sub").messages, std::vector<std::string>{""});
    EXPECT_EQ(m_shell->StackDepth(), 2u);
    // Pops return newest first, and each prints where it landed: first %nm%, which the second push
    // saved, then %ovl%.
    EXPECT_EQ(Run("reg_pop").messages,
              (std::vector<std::string>{std::string("\\\\.\\") + kNm + "\n", ""}));
    EXPECT_EQ(Run("regpop").messages, (std::vector<std::string>{ovl, ""}));

    // A failed push pops again with printing and leaves the stack as it was.
    Reply failed = Run("reg_push Nowhere");
    // A failed push still sends three messages: the open error, the directory printed by the
    // internal pop back to %ovl%, and the closing empty one.
    ASSERT_EQ(failed.messages.size(), 3u);
    EXPECT_NE(failed.messages[0].find("RegOpenKey failed for"), std::string::npos);
    EXPECT_EQ(failed.messages[1], ovl);
    EXPECT_EQ(m_shell->StackDepth(), 0u);

    // reg_dir with a directory lists it and comes back without printing.
    Reply other = Run("reg_dir %nm%");
    // Only %nm%'s Sub key is listed, and the current directory afterwards is still %ovl%.
    EXPECT_EQ(other.messages,
              (std::vector<std::string>{"               <KEY>          : Sub\n", ""}));
    EXPECT_EQ(Pwd(), ovl);
    Reply bad = Run("reg_dir Nowhere");
    ASSERT_EQ(bad.messages.size(), 3u);  // open error, the pop's pwd, empty message
    EXPECT_EQ(bad.messages[1], ovl);
    EXPECT_EQ(m_shell->StackDepth(), 0u);
}

// The cases run in order on one store, so a refused set leaves the previous case's data: after
// 4294967295, the values abc, 0x and 4294967296 still find four 0xFF bytes. Names match in any
// case ("count" sets Count, "TEXT" finds Text). Numbers take C prefixes: 010 stores 8, 12abc
// stores 12, and "-2" stores 0xfffffffe. 0aFg1 stores 0A F0 10: two characters per byte, where the
// non-hex g and the missing final digit count as zero. For a big-endian DWORD, the bytes are 00 00
// 00 10 and the reply's parentheses show 0x10000000.
TEST_F(RegistryShellTest, SetAndAddWriteEachTypeAndRefuseBadInput) {
    struct Case {
        const char* line;
        std::string reply;  // the first message
        const char* value;
        std::string stored;  // raw bytes afterwards
        uint32_t type;
    } cases[] = {
        {"reg_set Count 0x10", Pad("Count") + ": REG_DWORD: 0x10(0x10)\n", "Count",
         std::string("\x10\0\0\0", 4), REG_DWORD},
        {"reg_set count 010", Pad("count") + ": REG_DWORD: 010(0x8)\n", "Count",
         std::string("\x08\0\0\0", 4), REG_DWORD},
        {"reg_set Count 0x0", Pad("Count") + ": REG_DWORD: 0x0(0x0)\n", "Count",
         std::string(4, '\0'), REG_DWORD},
        {"reg_set Count 4294967295", Pad("Count") + ": REG_DWORD: 4294967295(0xffffffff)\n",
         "Count", std::string(4, '\xff'), REG_DWORD},
        {"reg_set Count \"-2\"", Pad("Count") + ": REG_DWORD: -2(0xfffffffe)\n", "Count",
         std::string("\xfe\xff\xff\xff", 4), REG_DWORD},
        {"reg_set Count 12abc", Pad("Count") + ": REG_DWORD: 12abc(0xc)\n", "Count",
         std::string("\x0c\0\0\0", 4), REG_DWORD},
        {"reg_set Count 4294967295", Pad("Count") + ": REG_DWORD: 4294967295(0xffffffff)\n",
         "Count", std::string(4, '\xff'), REG_DWORD},
        {"reg_set Count abc",
         "RegistryAccess::SetValueNameEntry - Invalid REG_DWORD abc specified for ValueName "
         "Count.\n",
         "Count", std::string(4, '\xff'), REG_DWORD},
        {"reg_set Count 0x",
         "RegistryAccess::SetValueNameEntry - Invalid REG_DWORD 0x specified for ValueName "
         "Count.\n",
         "Count", std::string(4, '\xff'), REG_DWORD},
        {"reg_set Count 4294967296",
         "RegistryAccess::SetValueNameEntry - Invalid REG_DWORD 4294967296 specified for ValueName "
         "Count.\n",
         "Count", std::string(4, '\xff'), REG_DWORD},
        {"reg_set Text \"two words\"", Pad("Text") + ": REG_SZ: two words\n", "Text",
         std::string("two words", 10), REG_SZ},
        {"reg_set Path %HOME%", Pad("Path") + ": REG_EXPAND_SZ: %HOME%\n", "Path",
         std::string("%HOME%", 7), REG_EXPAND_SZ},
        {"reg_set Blob 0aFg1", Pad("Blob") + ": REG_BINARY: 0aFg1\n", "Blob",
         std::string("\x0a\xf0\x10", 3), REG_BINARY},
        {"reg_set Big 5",
         "RegistryAccess::SetValueNameEntry - Trying to set UnknownDataType 11 Big\n", "Big",
         std::string("\x01\0\0\0\0\0\0\0", 8), REG_QWORD},
        {"reg_set Missing 1", "RegistryAccess::SetValueName - ValueName Missing does not exist.\n",
         "Missing", "<none>", 0},
        // A list of one string ends with two zeros.
        {"reg_add One REG_MULTI_SZ solo", Pad("One") + ": REG_MULTI_SZ: solo\n", "One",
         std::string("solo\0\0", 6), REG_MULTI_SZ},
        {"reg_add Word REG_DWORD 7", Pad("Word") + ": REG_DWORD: 7(0x7)\n", "Word",
         std::string("\x07\0\0\0", 4), REG_DWORD},
        {"reg_add Be REG_DWORD_BIG_ENDIAN 0x10",
         Pad("Be") + ": REG_DWORD_BIG_ENDIAN: 0x10(0x10000000)\n", "Be",
         std::string("\0\0\0\x10", 4), 5},
        {"reg_add Ex REG_EXPAND_SZ x", Pad("Ex") + ": REG_EXPAND_SZ: x\n", "Ex",
         std::string("x", 2), REG_EXPAND_SZ},
        {"reg_add Empty REG_BINARY \"\"", Pad("Empty") + ": REG_BINARY: \n", "Empty", "",
         REG_BINARY},
        {"reg_add Link REG_LINK x",
         "RegistryAccess::SetValueNameEntry - Trying to set REG_LINK ValueName Link\n", "Link",
         "<none>", 0},
        {"reg_add None REG_NONE x",
         "RegistryAccess::SetValueNameEntry - Trying to set REG_NONE ValueName None\n", "None",
         "<none>", 0},
        {"reg_add Q REG_QWORD 1",
         "RegistryAccess::SetValueNameEntry - Trying to set UnknownDataType -1 Q\n", "Q", "<none>",
         0},
        {"reg_add Lower reg_sz x",
         "RegistryAccess::SetValueNameEntry - Trying to set UnknownDataType -1 Lower\n", "Lower",
         "<none>", 0},
        {"reg_add TEXT REG_SZ x", "RegistryAccess::AddValueName - ValueName TEXT already exist.\n",
         "Text", std::string("two words", 10), REG_SZ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Reply r = Run(c.line);
        EXPECT_EQ(r.errors, "");
        // Every case, accepted or refused, answers with exactly one message followed by the
        // closing empty one.
        ASSERT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(r.messages[0], c.reply);
        EXPECT_EQ(r.messages[1], "");
        uint32_t type = 0;
        EXPECT_EQ(Raw(kOvl, c.value, &type), c.stored);
        EXPECT_EQ(type, c.type);
    }
    // An added value is listed at once; a set value shows its new data.
    std::string listing = Run("reg_dir").Text();
    EXPECT_NE(listing.find(Pad("One") + ": REG_MULTI_SZ: solo\n"), std::string::npos);
    // The listing shows the big-endian value as 0x10, although the set reply's parentheses showed
    // 0x10000000.
    EXPECT_NE(listing.find(Pad("Be") + ": REG_DWORD_BIG_ENDIAN: 0x10\n"), std::string::npos);
    EXPECT_NE(listing.find(Pad("Text") + ": REG_SZ: two words\n"), std::string::npos);
    EXPECT_NE(listing.find(Pad("Empty") + ": REG_BINARY: \n"), std::string::npos);
}

// These values are written directly, in sizes the shell never writes: strings without a
// terminator, short or empty numbers, long strings, and one value larger than the listing's read
// buffer.
TEST_F(RegistryShellTest, ShortAndEmptyValuesListWithoutReadingPastTheirEnd) {
    const std::string k = std::string(kOvl) + "\\Zed";
    Put(k.c_str(), "EmptySz", REG_SZ, {});
    Put(k.c_str(), "NoZero", REG_SZ, Bytes("abc"));
    Put(k.c_str(), "EmptyMulti", REG_MULTI_SZ, {});
    // Missing high bytes read as zero, so 34 12 lists as 0x1234.
    Put(k.c_str(), "ShortDword", REG_DWORD, {0x34, 0x12});
    Put(k.c_str(), "EmptyDword", REG_DWORD, {});
    // A single byte 12 of a big-endian value lists as 0x12000000, and type 6 lists as REG_LINK
    // with its byte in hex.
    Put(k.c_str(), "ShortBe", 5, {0x12});
    Put(k.c_str(), "ShortLink", 6, {0x07});
    // 70 characters list as 64 on the first line, and the remaining 6 go on a padded continuation
    // line.
    Put(k.c_str(), "Long", REG_SZ, Bytes(std::string(70, 'x') + '\0'));
    Put(k.c_str(), "Huge", REG_SZ, Bytes(std::string(3000, 'y') + '\0'));
    // Larger than the data buffer: reported, and left out of the listing.
    Put(k.c_str(), "TooBig", REG_BINARY, std::vector<uint8_t>(9000, 0x5A));
    // Moving into Zed sends only the closing empty message.
    ASSERT_EQ(Run("reg_cd Zed").messages, std::vector<std::string>{""});
    Reply r = Run("reg_dir");
    // The oversize value is reported before any line of the listing and then left out; the
    // remaining values follow in byte order.
    std::vector<std::string> want = {
        "RegistryAccess::GetValuesAndKeys - Failure RegEnumValue Value=TooBig Index=9 "
        "ValDataLen=9000 "
        "MaxValDataLen=8192\n",
        Pad("EmptyDword") + ": REG_DWORD: 0x0\n",
        Pad("EmptyMulti") + ": REG_MULTI_SZ: \n",
        Pad("EmptySz") + ": REG_SZ: \n",
        "",  // Huge, checked below
        Pad("Long") + ": REG_SZ: " + std::string(64, 'x') + "\n" + Pad("") + ": REG_SZ: xxxxxx\n",
        Pad("NoZero") + ": REG_SZ: abc\n",
        Pad("ShortBe") + ": REG_DWORD_BIG_ENDIAN: 0x12000000\n",
        Pad("ShortDword") + ": REG_DWORD: 0x1234\n",
        Pad("ShortLink") + ": REG_LINK: 0x7\n",
        "",
    };
    ASSERT_EQ(r.messages.size(), want.size());
    // The Huge line is copied into want only after the size check; its own length, start and
    // newline are checked instead, since it is cut to kMaxLineLength characters.
    want[4] = r.messages[4];
    EXPECT_EQ(r.messages, want);
    EXPECT_EQ(r.messages[4].size(), RegistryAccess::kMaxLineLength);
    EXPECT_EQ(r.messages[4].rfind(Pad("Huge") + ": REG_SZ: yyyy", 0), 0u);
    EXPECT_EQ(r.messages[4].back(), '\n');
}

// Names match in any case, so "zed" deletes Zed and the next line no longer finds it. Sub, which
// has Leaf under it, is refused with the store's error and stays.
TEST_F(RegistryShellTest, DeleteKeysAndValues) {
    const std::string zed = std::string(kOvl) + "\\Zed";
    const std::string sub = std::string(kOvl) + "\\Sub";
    struct Case {
        const char* line;
        std::vector<std::string> messages;
    } cases[] = {
        {"reg_delete_key zed", {""}},
        {"reg_delete_key Zed",
         {"RegistryAccess::DeleteKeyName - KeyName Zed does not exist.\n", ""}},
        {"reg_delete_key Sub",
         {"RegistryAccess::DeleteKeyName - RegDeleteKey falure for KeyName Sub LastError=5.\n",
          ""}},
        {"reg_delete_value text", {""}},
        {"reg_delete_value Text",
         {"RegistryAccess::DeleteValueName - ValueName Text does not exist.\n", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Reply r = Run(c.line);
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(r.messages, c.messages);
    }
    // The deletions show both in the store and in the next listing.
    EXPECT_FALSE(KeyExists(zed.c_str()));
    EXPECT_TRUE(KeyExists(sub.c_str()));
    EXPECT_EQ(Raw(kOvl, "Text"), "<none>");
    std::string listing = Run("reg_dir").Text();
    EXPECT_EQ(listing.find("Zed"), std::string::npos);
    EXPECT_EQ(listing.find("REG_SZ: hello"), std::string::npos);
}

// Saving to a file that already exists is refused. A restore replaces the current key's content
// with the file's, which brings back the value set and the subkey deleted after the save.
TEST_F(RegistryShellTest, SaveAndRestoreTheCurrentKey) {
    const std::string file = m_dir + "/saved.reg";
    const std::string save = "reg_save " + file;
    const std::string restore = "reg_restore " + file;
    EXPECT_EQ(Run(save.c_str()).messages, std::vector<std::string>{""});
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(
        Run(save.c_str()).messages,
        (std::vector<std::string>{"RegistryAccess::SaveRegKey - ERROR_ALREADY_EXISTS.\n", ""}));

    Run("reg_set Text changed");
    Run("reg_delete_key alpha");
    ASSERT_NE(Run("reg_dir").Text().find("REG_SZ: changed"), std::string::npos);
    EXPECT_EQ(Run(restore.c_str()).messages, std::vector<std::string>{""});
    EXPECT_EQ(Raw(kOvl, "Text"), std::string("hello", 6));
    EXPECT_TRUE(KeyExists((std::string(kOvl) + "\\alpha").c_str()));
    // The listing follows the restored content.
    std::string listing = Run("reg_dir").Text();
    EXPECT_NE(listing.find("REG_SZ: hello"), std::string::npos);
    EXPECT_NE(listing.find("<KEY>          : alpha"), std::string::npos);

    // A missing file, and a save into a directory that does not exist, are each reported with
    // their error text before the closing empty message.
    const std::string missing = "reg_restore " + m_dir + "/none.reg";
    EXPECT_EQ(Run(missing.c_str()).messages,
              (std::vector<std::string>{"RegistryAccess::RegRestoreKey - Error 2\n", ""}));
    const std::string noDir = "reg_save " + m_dir + "/no/such/dir.reg";
    EXPECT_EQ(
        Run(noDir.c_str()).messages,
        (std::vector<std::string>{"RegistryAccess::SaveRegKey - ERROR_ACCESS_DENIED.\n", ""}));
}

// Only "." is accepted. Any other name fails and leaves both the selected machine and the
// directory unchanged.
TEST_F(RegistryShellTest, OnlyThisMachineCanBeSelected) {
    const std::string ovl = std::string("\\\\.\\") + kOvl + "\n";
    EXPECT_EQ(Run("reg_select_system .").messages, std::vector<std::string>{""});
    EXPECT_EQ(Pwd(), ovl);
    EXPECT_EQ(Run("reg_select_system other").messages,
              (std::vector<std::string>{"RegistryAccess::SelectSystem - RegConnectRegistry failed "
                                        "for other\n     (lastErr=50).\n",
                                        ""}));
    EXPECT_EQ(Pwd(), ovl);
    EXPECT_EQ(m_shell->SystemName(), ".");
}

// The name matches in any case, so "sqllogin" is stored and read back as SQLLogin. Replies and
// listings print <protected> in place of the data, and the raw bytes do not contain the plain
// text.
TEST_F(RegistryShellTest, ProtectedValuesAreStoredProtectedAndNeverShown) {
    Reply add = Run("reg_add sqllogin REG_SZ s3cret");
    EXPECT_EQ(add.messages,
              (std::vector<std::string>{Pad("sqllogin") + ": REG_SZ: <protected>\n", ""}));
    std::string raw = Raw(kOvl, "SQLLogin");
    EXPECT_EQ(raw.find("s3cret"), std::string::npos);
    RegistryKey key;
    ASSERT_TRUE(key.Open(kOvl, KEY_READ, HKEY_LOCAL_MACHINE));
    char* text = nullptr;
    uint32_t length = 0;
    // Reading through RegistryKey::GetSZ returns the plain text.
    ASSERT_TRUE(key.GetSZ("SQLLogin", text, length));
    EXPECT_STREQ(text, "s3cret");
    // GetSZ hands back a buffer that the caller frees with delete[].
    delete[] text;

    Reply set = Run("reg_set SQLLogin other");
    EXPECT_EQ(set.messages,
              (std::vector<std::string>{Pad("SQLLogin") + ": REG_SZ: <protected>\n", ""}));
    Reply listing = Run("reg_dir");
    EXPECT_NE(listing.Text().find(": REG_SZ: <protected>\n"), std::string::npos);
    EXPECT_EQ(listing.Text().find("other"), std::string::npos);
    EXPECT_EQ(listing.Text().find("PXPD"), std::string::npos);  // nor the protected bytes
}

// Each command is tried twice: with no session at all through ExecuteLine, and as a session the
// lookup has no shell for. Neither attempt sends anything or reports an error, and the store, the
// file system and the shell's state stay as SetUp left them.
TEST_F(RegistryShellTest, CommandsWithoutSessionOrShellDoNothing) {
    const std::string file = m_dir + "/x.reg";
    const std::vector<std::string> lines = {
        "reg_cd Sub",
        "reg_dir",
        "reg_pwd",
        "reg_push Sub",
        "reg_pop",
        "reg_set Text x",
        "reg_add N REG_SZ x",
        "reg_delete_key alpha",
        "reg_delete_value Text",
        "reg_save " + file,
        "reg_restore " + file,
        "reg_display /dec",
        "reg_select_system other",
    };
    // Its address serves only as a session pointer different from kSession.
    char otherTag;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        Reader reader;
        m_sent.clear();
        reader.ExecuteLine(line.c_str());  // no session
        EXPECT_TRUE(m_sent.empty());
        Reply r = Run(line.c_str(),
                      reinterpret_cast<MonitorSession*>(&otherTag));  // a session without shell
        EXPECT_TRUE(r.messages.empty());
        EXPECT_EQ(r.errors, "");
    }
    EXPECT_EQ(Raw(kOvl, "Text"), std::string("hello", 6));
    EXPECT_EQ(Raw(kOvl, "N"), "<none>");
    EXPECT_TRUE(KeyExists((std::string(kOvl) + "\\alpha").c_str()));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(m_shell->HexDisplay());
    EXPECT_EQ(m_shell->CurrentPath(), kOvl);
}

// A line with too few arguments is refused by the reader before the command runs, so errors is not
// empty and nothing is sent.
TEST_F(RegistryShellTest, MissingArgumentsAndNoOpenKey) {
    Reply r = Run("reg_cd");
    EXPECT_TRUE(r.messages.empty());  // the reader refused the line
    EXPECT_NE(r.errors, "");
    r = Run("reg_add Name REG_SZ");
    EXPECT_TRUE(r.messages.empty());
    EXPECT_NE(r.errors, "");

    // A shell without an open key says so for every operation.
    RegistryAccess fresh(kNode, kProcess, [this](const char* t) { m_sent.push_back(t); });
    m_sent.clear();
    fresh.Directory();
    fresh.PrintWorkingDirectory();
    fresh.SetValueName("Text", "x");
    fresh.AddValueName("Text", "x", "REG_SZ");
    fresh.DeleteKeyName("alpha");
    fresh.DeleteValueName("Text");
    EXPECT_FALSE(fresh.SaveRegKey((m_dir + "/f.reg").c_str()));
    EXPECT_FALSE(fresh.RegRestoreKey((m_dir + "/f.reg").c_str()));
    EXPECT_EQ(m_sent, (std::vector<std::string>{
                          "RegistryAccess::Directory - Handle KeyHandle not opened.\n",
                          "RegistryAccess::PrintWorkingDirectory - Handle KeyHandle not opened.\n",
                          "RegistryAccess::SetValueName - Handle KeyHandle not opened.\n",
                          "RegistryAccess::SetValueName - Handle KeyHandle not opened.\n",
                          "RegistryAccess::DeleteKeyName - Handle KeyHandle not opened.\n",
                          "RegistryAccess::DeleteValueName - Handle KeyHandle not opened.\n",
                          "RegistryAccess::SaveRegKey - Handle KeyHandle not opened.\n",
                          "RegistryAccess::RestoreRegKey - Handle KeyHandle not opened.\n",
                      }));
    // An empty file name is refused before anything is tried.
    m_sent.clear();
    // These run on the fixture's shell, which does have an open key, so only the empty name causes
    // the refusal.
    EXPECT_FALSE(m_shell->SaveRegKey(""));
    EXPECT_FALSE(m_shell->RegRestoreKey(""));
    EXPECT_EQ(m_sent,
              (std::vector<std::string>{"RegistryAccess::SaveRegKey - Invalid filename.\n",
                                        "RegistryAccess::RestoreRegKey - Invalid filename.\n"}));
}

// Bits count from 1, most significant first: bit n sets mask 0x80 >> ((n-1)%8) in byte (n-1)/8. So
// bit 1 gives 80, bit 10 gives 40 in byte 1, and bit 16 gives 01 in byte 1. Clearing drops
// trailing zero bytes, down to an empty value. Bit 0 is refused and nothing is written.
TEST_F(RegistryShellTest, UserDataBitsAndEmptyingBinaryValues) {
    struct Case {
        int32_t bit;
        bool on;
        int32_t status;
        std::string stored;
    } cases[] = {
        {1, true, 0, "\x80"},      {10, true, 0, "\x80\x40"},
        {16, true, 0, "\x80\x41"}, {10, false, 0, "\x80\x01"},
        {16, false, 0, "\x80"},  // trailing zero bytes are not written
        {1, false, 0, ""},         {0, true, ERROR_INVALID_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        EXPECT_EQ(m_shell->SetUserDataBit(c.bit, c.on), c.status);
        EXPECT_EQ(Raw(kOvl, "OVLUserData"), c.stored);
    }
    Put(kOvl, "OVLUserData", REG_DWORD, {1, 0, 0, 0});
    // An existing value of another type is refused rather than overwritten.
    EXPECT_EQ(m_shell->SetUserDataBit(3, true), RegistryAccess::ERROR_INVALID_DATATYPE);

    // Emptying leaves a zero-length REG_BINARY value; a REG_SZ value is refused and keeps its
    // data.
    EXPECT_EQ(m_shell->EmptyBinaryValue("Blob"), 0);
    uint32_t type = 0;
    EXPECT_EQ(Raw(kOvl, "Blob", &type), "");
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(m_shell->EmptyBinaryValue("Text"), RegistryAccess::ERROR_INVALID_DATATYPE);
    EXPECT_EQ(Raw(kOvl, "Text"), std::string("hello", 6));
}

}  // namespace
