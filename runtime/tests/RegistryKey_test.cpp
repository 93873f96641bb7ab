/*
 * Tests RegistryKey and the RegUtil helpers against a registry kept in a fresh database file per
 * test. SetUp points PYX_REGISTRY into a new directory and creates one working key under
 * HKEY_LOCAL_MACHINE, and TearDown closes it and removes the directory. Values are checked through
 * the typed getters and also as raw bytes and type read with RegQueryValueEx. The tests cover
 * statuses left in GetStatus, buffer bounds, protected login values, enumeration and deletion.
 * RegistryKey getters given a null pointer allocate with new[], and RegUtil results are freed with
 * std::free.
 */
#include "runtime_base/RegistryKey.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/ProtectedData.h"
#include "runtime/RegUtil.h"

using namespace reg;

namespace {

class RegistryKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pyxrkXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        // Each test starts with this key open with full access; because the database file is per
        // test, no values carry over between tests.
        ASSERT_TRUE(m_key.Create("SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer", KEY_ALL_ACCESS,
                                 HKEY_LOCAL_MACHINE));
    }
    void TearDown() override {
        m_key.Close();
        std::filesystem::remove_all(m_dir);
    }
    // The first query, with null data, reads only the size, and the second fills a buffer of
    // exactly that size.
    std::vector<uint8_t> Raw(const char* name, uint32_t* type = nullptr) {
        uint32_t size = 0, t = 0;
        EXPECT_EQ(RegQueryValueEx(m_key.GetKey(), name, &t, nullptr, &size), ERROR_SUCCESS);
        std::vector<uint8_t> v(size);
        EXPECT_EQ(RegQueryValueEx(m_key.GetKey(), name, &t, v.data(), &size), ERROR_SUCCESS);
        if (type) *type = t;
        return v;
    }
    std::string m_dir;
    RegistryKey m_key;
};

TEST_F(RegistryKeyTest, TypedSettersAndGetters) {
    ASSERT_TRUE(m_key.SetDWORD("Dword", uint32_t{0xFFFFFFFE}));
    // The signed overload stores the two's-complement DWORD, and reading it back into int32_t
    // gives -5.
    ASSERT_TRUE(m_key.SetDWORD("Int", int32_t{-5}));
    ASSERT_TRUE(m_key.SetWORD("Word", uint16_t{0xBEEF}));
    ASSERT_TRUE(m_key.SetBYTE("Byte", uint8_t{0x7F}));
    const uint8_t bin[] = {9, 8, 7};
    ASSERT_TRUE(m_key.SetBinary("Bin", bin, sizeof bin));
    ASSERT_TRUE(m_key.SetSZ("Text", "hello"));
    ASSERT_TRUE(m_key.SetExpandSZ("Path", "%HOME%/x"));

    uint32_t u = 0;
    int32_t i = 0;
    uint16_t w = 0;
    uint8_t b = 0;
    EXPECT_TRUE(m_key.GetDWORD("Dword", u));
    EXPECT_EQ(u, 0xFFFFFFFEu);
    EXPECT_TRUE(m_key.GetDWORD("Int", i));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(m_key.GetWORD("Word", w));
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_TRUE(m_key.GetBYTE("Byte", b));
    EXPECT_EQ(b, 0x7F);
    // WORD and BYTE are zero-extended DWORDs; narrow getters take the low bits.
    uint32_t type = 0;
    // 0xBEEF is stored little-endian in a 4-byte REG_DWORD: EF BE 00 00.
    EXPECT_EQ(Raw("Word", &type), (std::vector<uint8_t>{0xEF, 0xBE, 0, 0}));
    EXPECT_EQ(type, REG_DWORD);
    // From 0xFFFFFFFE the byte getter returns the low byte 0xFE instead of failing.
    EXPECT_TRUE(m_key.GetBYTE("Dword", b));
    EXPECT_EQ(b, 0xFE);

    uint8_t* data = nullptr;
    uint32_t size = 0;
    // With data null, GetBinary allocates the result with new[] and returns its size; the caller
    // deletes it.
    ASSERT_TRUE(m_key.GetBinary("Bin", data, size));
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), std::vector<uint8_t>(bin, bin + 3));
    delete[] data;

    char* text = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(m_key.GetExpandSZ("Path", text, len));
    EXPECT_STREQ(text, "%HOME%/x");  // not expanded
    delete[] text;
    text = nullptr;
    // On failure text stays null, so there is nothing to delete.
    EXPECT_FALSE(m_key.GetSZ("Path", text, len));  // REG_EXPAND_SZ is not REG_SZ
    EXPECT_EQ(text, nullptr);

    // Missing values are reported; callers then write their default back.
    EXPECT_FALSE(m_key.GetDWORD("Missing", u));
    // GetStatus holds the error of the last failing call.
    EXPECT_EQ(m_key.GetStatus(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryKeyTest, ReadsNeverWritePastTheBuffer) {
    ASSERT_TRUE(m_key.SetSZ("Ten", "0123456789"));
    uint32_t u = 0xAAAA;
    EXPECT_FALSE(m_key.GetDWORD("Ten", u));  // wrong type
    // A failed read leaves the output variable unchanged.
    EXPECT_EQ(u, 0xAAAAu);

    std::vector<uint8_t> hundred(100, 0x55);
    ASSERT_TRUE(m_key.SetBinary("Big", hundred.data(), 100));
    // 100 bytes cannot fit the 4-byte DWORD: the getter reports ERROR_MORE_DATA and must write
    // none of them.
    EXPECT_FALSE(m_key.GetDWORD("Big", u));  // ASan watches the 4-byte buffer
    EXPECT_EQ(m_key.GetStatus(), ERROR_MORE_DATA);

    char* text = nullptr;
    uint32_t len = 0;
    ASSERT_TRUE(m_key.GetSZ("Ten", text, len));
    // len counts characters, not the terminating zero.
    EXPECT_EQ(len, 10u);
    EXPECT_STREQ(text, "0123456789");
    delete[] text;

    // A caller's buffer must hold the zero too: 10 bytes are not enough.
    char* exact = new char[10];
    std::memset(exact, '#', 10);
    char* p = exact;
    len = 10;
    // With a caller buffer, len gives its size on input; ten characters plus the zero need 11
    // bytes, so the call fails and leaves the buffer untouched.
    EXPECT_FALSE(m_key.GetSZ("Ten", p, len));
    EXPECT_EQ(m_key.GetStatus(), ERROR_MORE_DATA);
    EXPECT_EQ(std::string(exact, 10), std::string(10, '#'));
    delete[] exact;
    char room[11];
    p = room;
    len = sizeof room;
    ASSERT_TRUE(m_key.GetSZ("Ten", p, len));
    // A large enough caller buffer is filled in place, not replaced, and len comes back as 10.
    EXPECT_EQ(p, room);
    EXPECT_EQ(len, 10u);
    EXPECT_STREQ(room, "0123456789");

    // Text written without its zero (e.g. from the sqlite3 shell) is terminated.
    const uint8_t raw[] = {'a', 'b'};
    // The raw write goes around RegistryKey, so GetSZ must add the zero itself: two characters
    // need a three-byte buffer.
    ASSERT_EQ(RegSetValueEx(m_key.GetKey(), "NoZero", REG_SZ, raw, 2), ERROR_SUCCESS);
    char two[2];
    p = two;
    len = sizeof two;
    EXPECT_FALSE(m_key.GetSZ("NoZero", p, len));
    char three[3];
    p = three;
    len = sizeof three;
    ASSERT_TRUE(m_key.GetSZ("NoZero", p, len));
    EXPECT_STREQ(three, "ab");
}

TEST_F(RegistryKeyTest, LoginValuesAreStoredProtectedInAnyLetterCase) {
    const std::string secret = "sa/P@ssw0rd";
    // Both spellings are protected names, and each write is checked raw before it is read back.
    for (const char* name : {"SQLLogin", "sqllogin"}) {
        ASSERT_TRUE(m_key.SetSZ(name, secret.c_str())) << name;
        uint32_t type = 0;
        std::vector<uint8_t> raw = Raw(name, &type);
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(std::string(raw.begin(), raw.end()).find(secret), std::string::npos) << name;
        // The stored value stays REG_SZ, but its bytes do not contain the clear text and begin
        // with "PXPD".
        EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "PXPD");

        char* text = nullptr;
        uint32_t len = 0;
        // A third spelling finds the same value, so names match regardless of letter case; the
        // result is the clear text, with len its length.
        ASSERT_TRUE(m_key.GetSZ("SqlLogin", text, len));
        EXPECT_EQ(std::string(text, len), secret);
        delete[] text;
        // A buffer sized for the clear text is enough.
        char buf[16];
        char* p = buf;
        len = sizeof buf;
        // The 11 characters plus the zero fit in 16 bytes.
        ASSERT_TRUE(m_key.GetSZ(name, p, len));
        EXPECT_STREQ(buf, secret.c_str());
    }
    EXPECT_TRUE(RegistryKey::IsProtectedName("SQLLOGIN"));
    // The whole name must match; a suffix makes it unprotected.
    EXPECT_FALSE(RegistryKey::IsProtectedName("SQLLogin2"));
    // A null value is refused for a protected name.
    EXPECT_FALSE(m_key.SetSZ("SQLLogin", nullptr));  // no bytes: nothing to protect

    // Another machine key reads the value as missing.
    std::filesystem::remove(platform::MachineKeyPath());
    // With the machine key file replaced by 32 other bytes, stored blobs no longer open: the
    // getter fails and leaves text null.
    std::ofstream(platform::MachineKeyPath(), std::ios::binary) << std::string(32, 'k');
    char* text = nullptr;
    uint32_t len = 0;
    EXPECT_FALSE(m_key.GetSZ("SQLLogin", text, len));
    EXPECT_EQ(text, nullptr);

    // Tampered blob: also a failure.
    ASSERT_TRUE(m_key.SetSZ("SQLLogin", secret.c_str()));
    std::vector<uint8_t> raw = Raw("SQLLogin");
    // Flipping one bit in the middle of the blob must make the read fail rather than return
    // altered text.
    raw[raw.size() / 2] ^= 1;
    ASSERT_EQ(RegSetValueEx(m_key.GetKey(), "SQLLogin", REG_SZ, raw.data(), static_cast<uint32_t>(raw.size())),
              ERROR_SUCCESS);
    EXPECT_FALSE(m_key.GetSZ("SQLLogin", text, len));
}

TEST_F(RegistryKeyTest, NoKeyOpen) {
    // Neither opened nor created, so key operations fail with REGKEY_E_NO_KEY.
    RegistryKey k;
    uint32_t u = 0;
    EXPECT_FALSE(k.GetDWORD("x", u));
    EXPECT_EQ(k.GetStatus(), REGKEY_E_NO_KEY);
    // Setters and the like do nothing and repeat the previous result.
    EXPECT_FALSE(k.SetDWORD("x", 1u));
    EXPECT_FALSE(k.DeleteValue("x"));
    EXPECT_FALSE(k.Flush());
    EXPECT_EQ(k.GetStatus(), REGKEY_E_NO_KEY);
    // WaitForChange returns true and sets status 0, after which SetSZ and Close report that
    // success.
    EXPECT_TRUE(k.WaitForChange(true));
    EXPECT_EQ(k.GetStatus(), 0);
    EXPECT_TRUE(k.SetSZ("x", "y"));
    EXPECT_TRUE(k.Close());
}

TEST_F(RegistryKeyTest, OpenCreateEnumerateDelete) {
    RegistryKey child;
    // A backslash path creates Sub along the way; after the second call child holds Sub\B.
    ASSERT_TRUE(child.Create("Sub\\A", KEY_ALL_ACCESS, m_key));
    ASSERT_TRUE(child.Create("Sub\\B", KEY_ALL_ACCESS, m_key));
    // A failed open keeps the key the object had.
    EXPECT_FALSE(child.Open("Sub\\Nope", KEY_READ, m_key));
    EXPECT_EQ(child.GetStatus(), ERROR_FILE_NOT_FOUND);
    ASSERT_NE(child.GetKey(), nullptr);
    EXPECT_STREQ(child.GetPath(), "Sub\\B");

    RegistryKey sub;
    ASSERT_TRUE(sub.Open("Sub", KEY_READ, m_key));
    bool restart = true;
    char* name = nullptr;
    std::vector<std::string> names;
    // restart true starts a new enumeration, and the call clears it; each name comes back
    // allocated with new[], and the end leaves ERROR_NO_MORE_ITEMS.
    while (sub.EnumSubkey(restart, name)) {
        names.emplace_back(name);
        delete[] name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(sub.GetStatus(), ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(restart);

    ASSERT_TRUE(m_key.SetDWORD("V1", 1u));
    ASSERT_TRUE(m_key.SetSZ("V2", "x"));
    restart = true;
    uint32_t type = 0;
    std::vector<std::pair<std::string, uint32_t>> vals;
    while (m_key.EnumValue(restart, name, type)) {
        vals.emplace_back(name, type);
        delete[] name;
    }
    // Values come back with their types, in the order listed here.
    EXPECT_EQ(vals, (std::vector<std::pair<std::string, uint32_t>>{{"V1", REG_DWORD}, {"V2", REG_SZ}}));

    // DeleteKey removes the key the object holds, Sub\B, and leaves the object with no key, so Sub
    // then lists only A.
    ASSERT_TRUE(child.DeleteKey());
    EXPECT_EQ(child.GetKey(), nullptr);
    restart = true;
    names.clear();
    while (sub.EnumSubkey(restart, name)) {
        names.emplace_back(name);
        delete[] name;
    }
    EXPECT_EQ(names, std::vector<std::string>{"A"});
}

TEST_F(RegistryKeyTest, ConnectPrefixesMachineNameAndIsNotSupported) {
    EXPECT_EQ(RegistryKey::MachineName("host1"), "\\\\host1");
    EXPECT_EQ(RegistryKey::MachineName("\\\\host1"), "\\\\host1");
    RegistryKey k;
    // Connecting to another machine fails with ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(k.Connect("host1", HKEY_LOCAL_MACHINE));
    EXPECT_EQ(k.GetStatus(), ERROR_NOT_SUPPORTED);
}

TEST_F(RegistryKeyTest, RegUtilRoutines) {
    HKEY h = m_key.GetKey();
    ASSERT_TRUE(RegUtilSetDword(h, "D256", 256));
    ASSERT_TRUE(RegUtilSetDword(h, "D255", 255));
    ASSERT_TRUE(RegUtilSetDword(h, "D70000", 70000));
    uint8_t byte = 0;
    uint16_t word = 0;
    // These getters refuse out-of-range values (256 as a byte, 70000 as a word), unlike GetBYTE
    // above, which takes the low bits.
    EXPECT_FALSE(RegUtilGetByte(h, "D256", &byte));
    EXPECT_TRUE(RegUtilGetByte(h, "D255", &byte));
    EXPECT_EQ(byte, 255);
    EXPECT_FALSE(RegUtilGetWord(h, "D70000", &word));
    EXPECT_TRUE(RegUtilGetWord(h, "D256", &word));

    uint8_t sixteen[16] = {1};
    ASSERT_TRUE(RegUtilSetBinary(h, "B16", sixteen, 16));
    uint8_t eight[8];
    // An exact binary read fails when the buffer size differs from the stored size, here 8 against
    // 16.
    EXPECT_FALSE(RegUtilGetBinaryExact(h, "B16", eight, 8));
    EXPECT_TRUE(RegUtilGetBinaryExact(h, "B16", sixteen, 16));

    // A null output pointer is accepted, and the failure status goes to PlatformGetLastError.
    EXPECT_FALSE(RegUtilGetDword(h, "Missing", nullptr));
    EXPECT_EQ(PlatformGetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(RegUtilGetDword(h, "B16", nullptr));
    // A REG_BINARY read as a DWORD sets last error 13, which is not the missing-value status.
    EXPECT_EQ(PlatformGetLastError(), 13u);

    setenv("PYX_TEST_DIR", "/opt/x", 1);
    // 21 bytes is the text without its terminating zero (14 + 1 + 6).
    ASSERT_EQ(RegSetValueEx(h, "Exp", REG_EXPAND_SZ, reinterpret_cast<const uint8_t*>("%PYX_TEST_DIR%\\%NOPE%"),
                            21),
              ERROR_SUCCESS);
    char* text = nullptr;
    EXPECT_FALSE(RegUtilGetSz(h, "Exp", &text));  // expandable text refused
    ASSERT_TRUE(RegUtilGetString(h, "Exp", &text));
    // The defined variable expands, %NOPE% stays as written, and the result is malloc'd.
    EXPECT_STREQ(text, "/opt/x\\%NOPE%");
    std::free(text);
    uint8_t* data = nullptr;
    uint32_t size = 0, type = 0;
    // The expanded data keeps its type REG_EXPAND_SZ.
    ASSERT_TRUE(RegUtilGetValueExpanded(h, "Exp", &data, &size, &type));
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "/opt/x\\%NOPE%");
    std::free(data);

    // sizeof list is 6 (a, zero, b, c, zero and the literal's final zero), so the list ends in two
    // zeros and must come back byte for byte.
    const char list[] = "a\0bc\0";
    ASSERT_TRUE(RegUtilSetMultiSz(h, "Multi", list, sizeof list));
    char* got = nullptr;
    ASSERT_TRUE(RegUtilGetMultiSz(h, "Multi", &got, &size));
    EXPECT_EQ(size, sizeof list);
    EXPECT_EQ(std::string(got, size), std::string(list, sizeof list));
    std::free(got);
}

}  // namespace
