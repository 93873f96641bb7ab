// The store tool run as a child process against a store on disk.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime_base/RegistryKey.h"

namespace {

class RegtoolTest : public ::testing::Test {
protected:
    // PYX_REGISTRY points this process's RegistryKey at the same file the tool gets through
    // --store, so checks made in the process read what the tool wrote.
    void SetUp() override {
        char tmpl[] = "/tmp/pyxrtXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_db = m_dir + "/store.db";
        setenv("PYX_REGISTRY", m_db.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Runs regtool with the arguments (already shell-quoted); returns the exit status.
    int Run(const std::string& args, std::string* out = nullptr) {
        // args is pasted in raw, so callers quote it themselves. Standard error overwrites the err
        // file on each run, so Err shows only the latest run.
        std::string cmd = std::string(PYX_TOOL_REGTOOL) + " --store '" + m_db + "' " + args + " 2>" + m_dir + "/err";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        std::string text;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        int st = pclose(p);
        if (out) *out = text;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string Err() {
        std::ifstream in(m_dir + "/err");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string WriteFile(const std::string& name, const std::string& text) {
        std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string m_dir, m_db;
};

// The single quotes are part of the constant so it can be pasted straight into a command. set
// names the key without the "HKLM\\" prefix while the get below adds it, and both name the same
// key.
const char* const kDialer = "'SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer'";

TEST_F(RegtoolTest, SetThenGetEachType) {
    // value is the shell text given to set, and shown is the exact output of get. dword takes hex,
    // and -1 wraps to 4294967295. qword holds values past 32 bits. multi prints one item per line.
    // binary reads comma-separated hex and prints it space-separated.
    struct Case {
        const char* name;
        const char* type;
        const char* value;
        const char* shown;
    } cases[] = {
        {"MRPort", "dword", "40000", "40000\n"},
        {"Hex", "dword", "0x10", "16\n"},
        {"Minus", "dword", "-1", "4294967295\n"},
        {"Big", "qword", "0x100000000", "4294967296\n"},
        {"SIPServerAddress", "sz", "'10.0.0.5'", "10.0.0.5\n"},
        {"Folder", "expand", "'%ROOT%\\logs'", "%ROOT%\\logs\n"},
        {"Items", "multi", "a 'b c'", "a\nb c\n"},
        {"Blob", "binary", "01,02,ff", "01 02 ff\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(std::string("set ") + kDialer + " " + c.name + " " + c.type + " " + c.value), 0)
            << c.name << ": " << Err();
        std::string out;
        EXPECT_EQ(Run(std::string("get 'HKLM\\SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer' ") + c.name, &out),
                  0);
        EXPECT_EQ(out, c.shown) << c.name;
    }
    // The tool's writes are what the process reads.
    RegistryKey k;
    ASSERT_TRUE(k.Open("SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer", reg::KEY_READ, reg::HKEY_LOCAL_MACHINE));
    uint32_t port = 0;
    // Value names match without regard to case: written as MRPort, read back as mrport.
    EXPECT_TRUE(k.GetDWORD("mrport", port));
    EXPECT_EQ(port, 40000u);
}

TEST_F(RegtoolTest, BadArgumentsAndMissingThingsFail) {
    EXPECT_EQ(Run("frobnicate"), 2);
    // 4294967296 is one past the largest dword, so the value is refused with 1. An unknown command
    // or an unknown type exits with 2 instead.
    EXPECT_EQ(Run(std::string("set ") + kDialer + " X dword 4294967296"), 1);
    EXPECT_NE(Err().find("not a 32-bit number"), std::string::npos);
    EXPECT_EQ(Run(std::string("set ") + kDialer + " X binary 0g"), 1);
    EXPECT_EQ(Run(std::string("set ") + kDialer + " X float 1"), 2);
    // The C++ text "\\\\" reaches the shell as two backslashes, which the unquoted shell word
    // turns into one.
    EXPECT_EQ(Run("get SOFTWARE\\\\Nope X"), 1);
    EXPECT_NE(Err().find("not found"), std::string::npos);
    EXPECT_EQ(Run("delete ''"), 1);
}

TEST_F(RegtoolTest, ImportThenExportGivesTheSameFile) {
    // The seed is written in the exact form export produces: a blank line between keys, @ for the
    // default value, escaped quotes and backslashes, and a key with no values. A byte-for-byte
    // match after the round trip therefore checks both parsing and formatting.
    const std::string seed =
        "PYXREG 1\n"
        "\n"
        "[SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer]\n"
        "\"MRPort\"=dword:00009c40\n"
        "\"SIPServerAddress\"=\"10.0.0.5\"\n"
        "\"DialerName\"=\"Dialer \\\"A\\\"\"\n"
        "@=\"default\"\n"
        "\n"
        "[SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\qmDialer]\n"
        "\"OVLTraceMask\"=dword:00000081\n"
        "\"OVLUserData\"=hex:ff,00\n"
        "\"OVLLogFileLocation\"=expand:\"%ROOT%\\\\logs\"\n"
        "\"Hosts\"=multi:\"a\",\"b\"\n"
        "\"Big\"=qword:0000000100000000\n"
        "\"Odd\"=hex(1):61,00,62,00\n"
        "\n"
        "[SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Empty]\n";
    const std::string in = WriteFile("seed.reg", seed);
    ASSERT_EQ(Run("import '" + in + "'"), 0) << Err();
    const std::string out = m_dir + "/out.reg";
    ASSERT_EQ(Run("export '" + out + "'"), 0) << Err();
    EXPECT_EQ(ReadFile(out), seed);

    std::string stdoutText;
    ASSERT_EQ(Run("export - 'SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Empty'", &stdoutText), 0);
    EXPECT_EQ(stdoutText, "PYXREG 1\n");  // an empty key has nothing to say

    // A broken file changes nothing and names its line.
    const std::string bad = WriteFile("bad.reg", "PYXREG 1\n[New]\n\"A\"=dword:1\n\"B\"=what\n");
    EXPECT_EQ(Run("import '" + bad + "'"), 1);
    EXPECT_NE(Err().find("line 4"), std::string::npos) << Err();
    EXPECT_EQ(Run("get New A"), 1);

    ASSERT_EQ(Run(std::string("delete ") + kDialer + " MRPort"), 0);
    EXPECT_EQ(Run(std::string("get ") + kDialer + " MRPort"), 1);
    // Deleting a parent key takes its subkeys and their values with it.
    ASSERT_EQ(Run("delete 'SOFTWARE\\Quorvex Systems, Inc.\\PYX'"), 0);
    EXPECT_EQ(Run(std::string("get ") + kDialer + " SIPServerAddress"), 1);
}

TEST_F(RegtoolTest, LoginValueIsStoredProtected) {
    // The value name is given in lower case, and it is still protected, and get finds it under
    // SQLLogin.
    ASSERT_EQ(Run(std::string("set ") + kDialer + " sqllogin sz 'user=sa;pw=Secret1'"), 0) << Err();
    std::string out;
    ASSERT_EQ(Run(std::string("get ") + kDialer + " SQLLogin", &out), 0);
    EXPECT_EQ(out.find("Secret1"), std::string::npos);
    // get prints the stored bytes rather than the clear text, starting with the blob's magic.
    EXPECT_EQ(out.rfind("50 58 50 44", 0), 0u) << out;  // the blob's magic
    RegistryKey k;
    ASSERT_TRUE(k.Open("SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer", reg::KEY_READ, reg::HKEY_LOCAL_MACHINE));
    char* text = nullptr;
    uint32_t len = 0;
    // The process-side read returns the clear text, and the caller frees the returned buffer with
    // delete[].
    ASSERT_TRUE(k.GetSZ("SQLLogin", text, len));
    EXPECT_STREQ(text, "user=sa;pw=Secret1");
    delete[] text;

    // A login value given in clear in an imported file is stored protected;
    // an already protected one passes through unchanged.
    std::string exported;
    // This export is taken before any later import and holds the Dialer login in its protected
    // form. The end of the test imports it again.
    ASSERT_EQ(Run("export -", &exported), 0);
    const std::string file = WriteFile(
        "logins.reg", "PYXREG 1\n[SOFTWARE\\Other]\n\"SQLLOGIN\"=\"pw=Clear2\"\n\"Plain\"=\"visible\"\n");
    ASSERT_EQ(Run("import '" + file + "'"), 0) << Err();
    ASSERT_EQ(Run("get SOFTWARE\\\\Other SQLLogin", &out), 0);
    EXPECT_EQ(out.find("Clear2"), std::string::npos);
    ASSERT_EQ(Run("get SOFTWARE\\\\Other Plain", &out), 0);
    EXPECT_EQ(out, "visible\n");
    RegistryKey other;
    ASSERT_TRUE(other.Open("SOFTWARE\\Other", reg::KEY_READ, reg::HKEY_LOCAL_MACHINE));
    text = nullptr;  // a fresh buffer again
    ASSERT_TRUE(other.GetSZ("SQLLogin", text, len));
    EXPECT_STREQ(text, "pw=Clear2");
    delete[] text;
    std::string blobBefore, blobAfter;
    ASSERT_EQ(Run(std::string("get ") + kDialer + " SQLLogin", &blobBefore), 0);
    ASSERT_EQ(Run("import '" + WriteFile("again.reg", exported) + "'"), 0);
    ASSERT_EQ(Run(std::string("get ") + kDialer + " SQLLogin", &blobAfter), 0);
    // Equal output shows that importing an already protected value stores it as it is, not
    // protected a second time.
    EXPECT_EQ(blobAfter, blobBefore);
}

}  // namespace
