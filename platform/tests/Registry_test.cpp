/*
 * Exercises the registry API against a real on-disk store made fresh for each test: case handling,
 * byte-exact value round trips, status codes, enumeration order, subtree deletion, change waits
 * and watches, save and restore, and the text export and import form. Each test runs through the
 * StoreTest fixture. The fixture points PYX_REGISTRY at a database in a new temporary directory,
 * keeps every handle it opens so TearDown can close them, and then removes the directory. Some
 * tests drive the same database file from a separate sqlite3 shell process, so that a writer
 * outside this process can be checked as well.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace reg;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the
        // directory, so the array must be writable and must end in exactly six X's.
        char tmpl[] = "/tmp/pyxregXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_db = m_dir + "/registry.db";
        // The database does not exist yet. The last argument 1 overwrites any PYX_REGISTRY
        // inherited from the environment, so no test touches a store outside its own directory.
        setenv("PYX_REGISTRY", m_db.c_str(), 1);
    }
    void TearDown() override {
        // Handles close before the directory goes, since the files they use are inside it.
        for (HKEY k : m_keys) RegCloseKey(k);
        std::filesystem::remove_all(m_dir);
    }
    // Every handle created here is recorded in m_keys, so a test can open keys freely without
    // closing them itself.
    HKEY Create(const char* path, HKEY root = HKEY_LOCAL_MACHINE, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyEx(root, path, 0, sam, &k, nullptr), ERROR_SUCCESS) << path;
        m_keys.push_back(k);
        return k;
    }
    static void SetDword(HKEY k, const char* name, uint32_t v) {
        // Encodes the number little-endian, low byte first. For example, 7 becomes {7, 0, 0, 0}
        // and 40000 (0x9c40) becomes {0x40, 0x9c, 0, 0}.
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        ASSERT_EQ(RegSetValueEx(k, name, REG_DWORD, b, 4), ERROR_SUCCESS);
    }
    static void SetSz(HKEY k, const char* name, const std::string& v) {
        // The stored size counts the terminating zero: "0123456789" is stored as 11 bytes, which
        // is the size StatusNumbers expects back.
        ASSERT_EQ(RegSetValueEx(k, name, REG_SZ, reinterpret_cast<const uint8_t*>(v.c_str()),
                                static_cast<uint32_t>(v.size() + 1)),
                  ERROR_SUCCESS);
    }
    static std::vector<std::string> Subkeys(HKEY k) {
        std::vector<std::string> out;
        char name[256];
        for (uint32_t i = 0;; ++i) {
            // The call overwrites n with the length of the name it wrote, so n must be reset to
            // the buffer size on every pass.
            uint32_t n = sizeof name;
            LSTATUS st = RegEnumKeyEx(k, i, name, &n);
            if (st == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(st, ERROR_SUCCESS);
            // The returned length does not count the terminator, so the name is built from exactly
            // n characters.
            out.emplace_back(name, n);
        }
        return out;
    }
    static std::vector<std::string> Values(HKEY k) {
        std::vector<std::string> out;
        char name[256];
        for (uint32_t i = 0;; ++i) {
            uint32_t n = sizeof name, type = 0;
            // Only names are wanted here, so the data pointer and the data size pointer are null.
            LSTATUS st = RegEnumValue(k, i, name, &n, &type, nullptr, nullptr);
            if (st == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(st, ERROR_SUCCESS);
            out.emplace_back(name, n);
        }
        return out;
    }
    // Runs the sqlite3 shell on the store, as an operator would.
    int Shell(const std::string& sql) {
        std::string cmd = "sqlite3 -cmd '.timeout 5000' '" + m_db + "' \"" + sql + "\" >/dev/null 2>&1";
        return std::system(cmd.c_str());
    }
    std::string Export(HKEY k) {
        std::string t;
        EXPECT_EQ(RegExportText(k, t), ERROR_SUCCESS);
        return t;
    }

    std::string m_dir, m_db;
    std::vector<HKEY> m_keys;
};

TEST_F(StoreTest, KeysAndValuesIgnoreCaseButKeepIt) {
    HKEY a = Create("SOFTWARE\\Quorvex\\MixedCase");
    SetDword(a, "MyValue", 7);

    HKEY b = nullptr;
    // Both the path and the value name use a different spelling from the one created, yet they
    // must be found.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\QUORVEX\\mixedcase", 0, KEY_READ, &b), ERROR_SUCCESS);
    m_keys.push_back(b);
    uint32_t v = 0, size = 4, type = 0;
    ASSERT_EQ(RegQueryValueEx(b, "MYVALUE", &type, reinterpret_cast<uint8_t*>(&v), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(v, 7u);

    // Rewriting under another spelling keeps one value with the first spelling.
    SetDword(a, "MYVALUE", 8);
    // The value keeps its first spelling, and only one value exists.
    EXPECT_EQ(Values(a), std::vector<std::string>{"MyValue"});
    uint32_t disp = 0;
    HKEY again = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\QUORVEX\\MIXEDCASE", 0, KEY_READ, &again, &disp),
              ERROR_SUCCESS);
    m_keys.push_back(again);
    // A create whose path differs only in case opens the existing key and does not make a second
    // one.
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    HKEY parent = Create("software\\quorvex");
    // The subkey is reported under the spelling it was created with, not the spelling used in
    // later lookups.
    EXPECT_EQ(Subkeys(parent), std::vector<std::string>{"MixedCase"});
}

TEST_F(StoreTest, EveryTypeRoundTripsItsBytes) {
    HKEY k = Create("SOFTWARE\\Types");
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"sz", REG_SZ, {'a', 'b', 0}},
        {"expand", REG_EXPAND_SZ, {'%', 'H', '%', 0}},
        {"binary", REG_BINARY, {0, 1, 2, 0xff}},
        {"empty", REG_BINARY, {}},
        {"dword", REG_DWORD, {0x40, 0x9c, 0, 0}},
        {"multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
        {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"", REG_SZ, {'d', 0}},  // the default value
    };
    for (const auto& c : cases)
        ASSERT_EQ(RegSetValueEx(k, c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
                  ERROR_SUCCESS)
            << c.name;
    for (const auto& c : cases) {
        uint32_t type = 0, size = 0;
        // With a null buffer the call only reports the type and the size needed.
        ASSERT_EQ(RegQueryValueEx(k, c.name, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        ASSERT_EQ(size, c.data.size()) << c.name;
        // The buffer is one byte larger than needed, so the "empty" case still passes a non-null
        // pointer. The 0xcc fill means any byte the query does not write stays visibly different.
        std::vector<uint8_t> buf(size + 1, 0xcc);
        ASSERT_EQ(RegQueryValueEx(k, c.name, &type, buf.data(), &size), ERROR_SUCCESS);
        // Trimming to the size the second query returned drops the spare byte before the bytes are
        // compared.
        buf.resize(size);
        EXPECT_EQ(buf, c.data) << c.name;
    }
}

TEST_F(StoreTest, StatusNumbers) {
    HKEY k = Create("SOFTWARE\\Status\\Child");
    HKEY parent = Create("SOFTWARE\\Status");
    SetSz(k, "Text", "0123456789");

    HKEY missing = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueEx(k, "Nope", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValue(k, "Nope"), ERROR_FILE_NOT_FOUND);

    uint8_t small[4];
    uint32_t size = sizeof small;
    // Four bytes cannot hold the 11-byte string, so the call fails and reports the size it needs
    // in the size argument.
    EXPECT_EQ(RegQueryValueEx(k, "Text", nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 11u);

    char name[4];
    uint32_t cch = sizeof name;
    // "Text" needs 5 characters with its terminator, which is more than the 4-character buffer.
    EXPECT_EQ(RegEnumValue(k, 0, name, &cch, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    cch = sizeof name;
    // The key has a single value, so index 1 is already past the end.
    EXPECT_EQ(RegEnumValue(k, 1, name, &cch, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    cch = sizeof name;
    EXPECT_EQ(RegEnumKeyEx(k, 0, name, &cch), ERROR_NO_MORE_ITEMS);

    // Opening an existing key through create with KEY_READ gives a handle that may read but not
    // write.
    HKEY ro = Create("SOFTWARE\\Status", HKEY_LOCAL_MACHINE, KEY_READ);
    EXPECT_EQ(RegSetValueEx(ro, "X", REG_BINARY, nullptr, 0), ERROR_ACCESS_DENIED);
    // RegDeleteKey refuses a key that still has a subkey ("Child") and leaves it in place.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Status"), ERROR_ACCESS_DENIED);  // has a subkey

    HKEY remote = nullptr;
    // The "\\\\elsewhere" machine name asks for a remote registry, which this API does not offer.
    EXPECT_EQ(RegConnectRegistry("\\\\elsewhere", HKEY_LOCAL_MACHINE, &remote), ERROR_NOT_SUPPORTED);

    // A handle whose key was deleted by someone else.
    ASSERT_EQ(RegDeleteTree(parent, "Child"), ERROR_SUCCESS);
    // Handle k is still open, but its key is gone, so calls through it report ERROR_KEY_DELETED
    // rather than a missing value.
    EXPECT_EQ(RegQueryValueEx(k, "Text", nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueEx(k, "X", REG_BINARY, nullptr, 0), ERROR_KEY_DELETED);
}

TEST_F(StoreTest, EnumerationOrderIsStable) {
    HKEY k = Create("SOFTWARE\\Order");
    // Create(n, k) makes each name relative to k. The names go in out of order and in mixed case.
    for (const char* n : {"b", "C", "a", "B2"}) Create(n, k);
    // Subkeys come back sorted without regard to case: "a" < "b" < "B2" < "C".
    EXPECT_EQ(Subkeys(k), (std::vector<std::string>{"a", "b", "B2", "C"}));
    SetDword(k, "zeta", 1);
    SetDword(k, "Alpha", 2);
    SetDword(k, "mid", 3);
    SetDword(k, "zeta", 4);  // an update keeps its place
    // Values come back in the order they were first written, not sorted.
    EXPECT_EQ(Values(k), (std::vector<std::string>{"zeta", "Alpha", "mid"}));

    uint32_t subs = 0, maxSub = 0, vals = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKey(k, nullptr, nullptr, &subs, &maxSub, nullptr, &vals, &maxName, &maxData),
              ERROR_SUCCESS);
    EXPECT_EQ(subs, 4u);
    // The counts exclude the terminator: the longest subkey name is "B2" (2 characters) and the
    // longest value name is "Alpha" (5 characters).
    EXPECT_EQ(maxSub, 2u);
    EXPECT_EQ(vals, 3u);
    EXPECT_EQ(maxName, 5u);
    // Each value is a 4-byte DWORD, so the largest data size is at least 4.
    EXPECT_GE(maxData, 4u);
}

TEST_F(StoreTest, DeleteTreeRemovesOnlyTheSubtree) {
    HKEY base = Create("SOFTWARE\\Del");
    SetDword(Create("SOFTWARE\\Del\\A\\Deep"), "v", 1);
    SetDword(Create("SOFTWARE\\Del\\AB"), "v", 1);  // sibling whose name extends "A"
    // A sibling that starts with "A" and contains a bracket must not be caught when subkey "A" is
    // deleted.
    SetDword(Create("SOFTWARE\\Del\\A["), "v", 1);
    // The lowercase "a" still matches "A". The deletion takes "A" and "A\\Deep" with it, but
    // leaves the siblings whose names only start with "A".
    ASSERT_EQ(RegDeleteTree(base, "a"), ERROR_SUCCESS);
    EXPECT_EQ(Subkeys(base), (std::vector<std::string>{"A[", "AB"}));
    // A null subkey name clears every child of base but keeps base itself. Once base is empty,
    // RegDeleteKey on it is allowed.
    ASSERT_EQ(RegDeleteTree(base, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(Subkeys(base).empty());
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), ERROR_SUCCESS);
}

// A writer in another process (the sqlite3 shell) wakes a waiter on a subtree;
// the same writes do not wake a waiter on the parent alone.
TEST_F(StoreTest, ShellWriteBelowWakesSubtreeWaiterOnly) {
    HKEY parent = Create("SOFTWARE\\Watch");
    HKEY child = Create("SOFTWARE\\Watch\\Sub");
    SetDword(child, "N", 0);
    // The statement finds the key through its stored path and changes the data of value "N"
    // directly in the vals table, bypassing the API.
    const std::string write =
        "UPDATE vals SET data = randomblob(4) WHERE name = 'N' AND key = "
        "(SELECT id FROM keys WHERE path = 'software\\watch\\sub');";

    // The write repeats every 50 ms until stopped. A waiter that registers after the first write
    // still sees a later one.
    auto keepWriting = [&](std::atomic<bool>& stop) {
        while (!stop) {
            EXPECT_EQ(Shell(write), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    {
        std::atomic<bool> stop{false};
        std::thread writer(keepWriting, std::ref(stop));
        // A waiter on the parent's whole subtree is woken by the child's value change well before
        // its 5000 ms limit.
        LSTATUS st = RegNotifyChangeKeyValue(parent, true, REG_NOTIFY_CHANGE_LAST_SET, nullptr, 5000);
        stop = true;
        writer.join();
        EXPECT_EQ(st, ERROR_SUCCESS);
    }
    {
        std::atomic<bool> stop{false};
        std::thread writer(keepWriting, std::ref(stop));
        // Without the subtree flag the same child writes do not count, so the 1200 ms wait runs
        // out.
        LSTATUS st = RegNotifyChangeKeyValue(parent, false, REG_NOTIFY_CHANGE_LAST_SET, nullptr, 1200);
        stop = true;
        writer.join();
        EXPECT_EQ(st, ERROR_TIMEOUT);
    }
    // Adding a subkey is a name change of the parent, not a value change.
    auto waiter = std::async(std::launch::async, [&] {
        return RegNotifyChangeKeyValue(parent, false, REG_NOTIFY_CHANGE_NAME, nullptr, 5000);
    });
    std::atomic<bool> stop{false};
    std::thread creator([&] {
        for (int i = 0; !stop; ++i) {
            // Each pass inserts a new keys row named New0, New1 and so on beneath the row whose
            // path matches, bypassing the API.
            Shell("INSERT INTO keys(parent, name, path) SELECT id, 'New" + std::to_string(i) +
                  "', path || '\\New" + std::to_string(i) + "' FROM keys WHERE path = 'SOFTWARE\\Watch';");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(waiter.get(), ERROR_SUCCESS);
    stop = true;
    creator.join();
}

TEST_F(StoreTest, WaitsCanBeCancelled) {
    HKEY k = Create("SOFTWARE\\Cancel");
    RegWaitCancel cancel;
    // The cancel object may be signalled before or after the waiter starts. Either way the wait
    // ends with ERROR_CANCELLED.
    auto waiter = std::async(std::launch::async, [&] { return RegNotifyChangeKeyValue(k, true, REG_NOTIFY_ALL, &cancel); });
    cancel.Cancel();
    EXPECT_EQ(waiter.get(), ERROR_CANCELLED);
    // Still cancelled until reset; after a reset a change wakes it again.
    EXPECT_EQ(RegNotifyChangeKeyValue(k, true, REG_NOTIFY_ALL, &cancel, 10), ERROR_CANCELLED);
    cancel.Reset();
    // After Reset, nothing changes within 10 ms, so the wait simply times out.
    EXPECT_EQ(RegNotifyChangeKeyValue(k, true, REG_NOTIFY_ALL, &cancel, 10), ERROR_TIMEOUT);
}

TEST_F(StoreTest, ChangeWatchMissesNothingBetweenWaits) {
    HKEY k = Create("SOFTWARE\\Watched");
    // The watch starts recording changes when it is constructed, not when Wait is first called.
    RegChangeWatch watch(k, false, REG_NOTIFY_CHANGE_LAST_SET);
    SetDword(k, "A", 1);  // lands while nobody waits
    // The write landed before any Wait was called, yet it is reported by the first Wait.
    EXPECT_EQ(watch.Wait(nullptr, 10), ERROR_SUCCESS);
    EXPECT_EQ(watch.Wait(nullptr, 10), ERROR_TIMEOUT);
    SetDword(k, "A", 2);
    SetDword(k, "A", 3);
    // Two writes made between waits produce a single wake. The Wait after it times out, so neither
    // write is reported twice.
    EXPECT_EQ(watch.Wait(nullptr, 10), ERROR_SUCCESS);  // both in one wake
    EXPECT_EQ(watch.Wait(nullptr, 10), ERROR_TIMEOUT);
}

// A store that cannot answer for a moment is not a deleted key: a watch
// told otherwise would stop for good, and changes after it go unseen; a
// reader told a value is missing would write its default over it.
TEST_F(StoreTest, ChangeWatchTellsAPassingStoreErrorFromADeletedKey) {
    HKEY k = Create("SOFTWARE\\Flaky");
    RegChangeWatch watch(k, false, REG_NOTIFY_CHANGE_LAST_SET);
    // Renaming the keys table leaves the store unable to look anything up while the key itself
    // still exists.
    ASSERT_EQ(Shell("ALTER TABLE keys RENAME TO keys_away;"), 0);
    // A lookup the store cannot answer is reported as ERROR_BADDB, which differs from
    // ERROR_KEY_DELETED.
    EXPECT_EQ(watch.Wait(nullptr, 10), ERROR_BADDB);
    // Nor is a value the store cannot look for a missing one.
    uint32_t type = 0;
    EXPECT_EQ(RegQueryValueEx(k, "Absent", &type, nullptr, nullptr), ERROR_BADDB);
    ASSERT_EQ(Shell("ALTER TABLE keys_away RENAME TO keys;"), 0);
    SetDword(k, "A", 1);
    // Once the table is back, the same watch object goes on reporting changes.
    EXPECT_EQ(watch.Wait(nullptr, 1000), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Flaky"), ERROR_SUCCESS);
    // Only a real deletion of the key ends the watch with ERROR_KEY_DELETED.
    EXPECT_EQ(watch.Wait(nullptr, 1000), ERROR_KEY_DELETED);
}

TEST_F(StoreTest, WriteFromAnotherThreadWakesWaiter) {
    HKEY k = Create("SOFTWARE\\Threads");
    std::atomic<bool> stop{false};
    // The writer in the same process ticks value "Tick" every 20 ms until stopped, so the waiter
    // cannot miss every write.
    std::thread writer([&] {
        for (uint32_t i = 0; !stop; ++i) {
            SetDword(k, "Tick", i);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_EQ(RegNotifyChangeKeyValue(k, false, REG_NOTIFY_CHANGE_LAST_SET, nullptr, 5000), ERROR_SUCCESS);
    stop = true;
    writer.join();
}

TEST_F(StoreTest, SaveAndRestoreSubtree) {
    HKEY base = Create("SOFTWARE\\Save");
    SetDword(Create("SOFTWARE\\Save\\A"), "Port", 40000);
    // The host string contains quotes and a backslash, so saving must escape them and restoring
    // must undo it. The path also has an intermediate key, "Empty", that holds no values.
    SetSz(Create("SOFTWARE\\Save\\B\\Empty\\Leaf"), "Host", "gw \"one\" \\ two");
    SetSz(base, "", "default");
    const std::string before = Export(base);

    const std::string file = m_dir + "/save.txt";
    ASSERT_EQ(RegSaveKey(base, file.c_str()), ERROR_SUCCESS);
    // Saving refuses to overwrite an existing file.
    EXPECT_EQ(RegSaveKey(base, file.c_str()), ERROR_ALREADY_EXISTS);

    SetDword(Create("SOFTWARE\\Save\\Extra"), "x", 1);
    ASSERT_EQ(RegDeleteTree(base, "B"), ERROR_SUCCESS);
    // The restore replaces the subtree as a whole: "Extra", added after the save, is gone again
    // and "B" is back, so the export matches the one taken before the save.
    ASSERT_EQ(RegRestoreKey(base, file.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(Export(base), before);

    // Restored under another key, the content is the same.
    HKEY other = Create("SOFTWARE\\Copy");
    // The saved file holds no absolute paths that tie it to "SOFTWARE\\Save", so it restores
    // unchanged under another key.
    ASSERT_EQ(RegRestoreKey(other, file.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(Export(other), before);
}

TEST_F(StoreTest, TextFormKeepsOddBytesExactly) {
    HKEY k = Create("SOFTWARE\\Odd");
    // Each case is data the plain string form cannot show directly: an embedded zero, a string
    // with no terminator, control characters, a multi-string holding only its terminator, a DWORD
    // of 2 bytes and an unknown type number.
    const uint8_t embedded[] = {'a', 0, 'b', 0};
    const uint8_t noZero[] = {'x', 'y'};
    const uint8_t ctl[] = {'t', '\t', '\n', '"', '\\', 0};
    const uint8_t multiEmpty[] = {0};
    ASSERT_EQ(RegSetValueEx(k, "embedded", REG_SZ, embedded, sizeof embedded), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, "noZero", REG_SZ, noZero, sizeof noZero), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, "ctl=\"x\"", REG_SZ, ctl, sizeof ctl), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, "multiEmpty", REG_MULTI_SZ, multiEmpty, 1), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, "short", REG_DWORD, noZero, 2), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, "type99", 99, noZero, 2), ERROR_SUCCESS);
    const std::string text = Export(k);

    HKEY copy = Create("SOFTWARE\\OddCopy");
    ASSERT_EQ(RegImportText(copy, text, false), ERROR_SUCCESS);
    // Importing the export and exporting again gives exactly the same text, so nothing is lost in
    // either direction.
    EXPECT_EQ(Export(copy), text);
    // A string with an embedded zero is written as hex bytes tagged with its type number, 1 for
    // REG_SZ.
    EXPECT_NE(text.find("\"embedded\"=hex(1):61,00,62,00"), std::string::npos) << text;
    // In the quoted form, tab and newline become \\x09 and \\x0a, while the quote and the
    // backslash are escaped with a backslash. The value name is escaped the same way.
    EXPECT_NE(text.find("\"ctl=\\\"x\\\"\"=\"t\\x09\\x0a\\\"\\\\\""), std::string::npos) << text;
}

TEST_F(StoreTest, MalformedTextChangesNothing) {
    HKEY k = Create("SOFTWARE\\Import");
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"[A]\n\"v\"=dword:1\n", "line 1"},                     // no header
        {"PYXREG 1\n\"v\"=dword:1\n", "line 2"},                // value before a key
        {"PYXREG 1\n[A]\n\"v\"=dword:123456789\n", "line 3"},   // too many digits
        {"PYXREG 1\n[A]\n\"v\"=hex:0g\n", "line 3"},
        {"PYXREG 1\n[A]\n\"v\"=\"unterminated\n", "line 3"},
        {"PYXREG 1\n[A]\n\"v\"=hex(4x):00\n", "line 3"},
        {"PYXREG 1\n[A\n", "line 2"},
        {"PYXREG 1\n[A]\n\"ok\"=dword:1\n\"v\"=multi:\"a\",\"\"\n", "line 4"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(RegImportText(k, c.text, false, &err), ERROR_BADDB) << c.text;
        // rfind with position 0 only matches at the start of the string, so this checks that the
        // message begins with "line N".
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << c.text << " -> " << err;
    }
    // No failed import created a subkey, not even the one whose first value line was valid.
    EXPECT_TRUE(Subkeys(k).empty());
}

}  // namespace
