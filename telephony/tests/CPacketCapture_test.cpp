// The capture tool's arguments: operator options through the allow-list.
#include "telephony/sip/CPacketCapture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// The arguments between our own leading ones and "-w <file> <filter>".
bool Given(const std::string& options, const std::string& filter, Args& given, std::string& error) {
    Args argv;
    if (!BuildCaptureArgv("/usr/bin/tcpdump", options, filter, "/cap/DialerCapture", argv, error))
        return false;
    EXPECT_GE(argv.size(), 4u);
    EXPECT_EQ(argv.front(), "/usr/bin/tcpdump");
    EXPECT_EQ(Args(argv.end() - 3, argv.end()), (Args{"-w", "/cap/DialerCapture", filter}));
    size_t first = 1;
    if (::geteuid() == 0) {
        // Root keeps its own user, so the tool can write our folder.
        EXPECT_EQ(argv[1], "-Z");
        first = 3;
    }
    given.assign(argv.begin() + static_cast<long>(first), argv.end() - 3);
    return true;
}

TEST(CaptureArgv, AllowListAndValues) {
    struct Case {
        const char* options;
        bool ok;
        Args given;
    } cases[] = {
        // The registry's default: the file name is ours, whatever -w says.
        {"-i 2 -tt -C 20 -s 0 -W 20 -w DialerCapture",
         true,
         {"-i", "2", "-tt", "-C", "20", "-s", "0", "-W", "20"}},
        {"", true, {}},
        {"  -i lo\t-n  ", true, {"-i", "lo", "-n"}},
        {"-s0 -c5 -U", true, {"-s", "0", "-c", "5", "-U"}},
        {"-w ../../etc/passwd -i eth0.100", true, {"-i", "eth0.100"}},
        {"-i any --immediate-mode", true, {"-i", "any", "--immediate-mode"}},
        // Options that run commands, change user, read or name other files.
        {"-z /bin/rm -C 1", false, {}},
        {"-Z nobody", false, {}},
        {"-r /etc/shadow", false, {}},
        {"-F /etc/passwd", false, {}},
        {"-G 60", false, {}},
        {"-E secret", false, {}},
        {"--relinquish-privileges=nobody", false, {}},
        // Values outside their kind or range, and missing values.
        {"-i lo;reboot", false, {}},
        {"-i $(reboot)", false, {}},
        {"-i -w", false, {}},
        {"-i averyveryverylongname", false, {}},
        {"-s 262145", false, {}},
        {"-C 0", false, {}},
        {"-W 1x", false, {}},
        {"-s", false, {}},
        {"-w", false, {}},
        {"-ns0", false, {}},
        // A filter word where an option belongs.
        {"-n port 80", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Args given;
        std::string error;
        bool ok = Given(c.options, "udp port 5060", given, error);
        EXPECT_EQ(ok, c.ok) << error;
        if (ok) {
            EXPECT_EQ(given, c.given);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(CaptureArgv, OptionsAndFilterBounds) {
    Args argv;
    std::string error;
    EXPECT_FALSE(
        BuildCaptureArgv("t", std::string(254, ' '), "host 10.0.0.1", "/c/D", argv, error));
    EXPECT_TRUE(BuildCaptureArgv("t", std::string(253, ' '), "host 10.0.0.1", "/c/D", argv, error));
    EXPECT_FALSE(BuildCaptureArgv("t", "", "", "/c/D", argv, error));
    EXPECT_FALSE(BuildCaptureArgv("t", "", std::string(129, 'x'), "/c/D", argv, error));
    EXPECT_FALSE(BuildCaptureArgv("t", "", "udp port 5060\n-z", "/c/D", argv, error));
    // The filter stays one argument: the tool never sees it split into options.
    ASSERT_TRUE(BuildCaptureArgv("t", "", "host 10.0.0.1 or -z x", "/c/D", argv, error));
    EXPECT_EQ(argv.back(), "host 10.0.0.1 or -z x");
    EXPECT_EQ(CaptureCommandLine({"a", "b c", "d"}), "a b c d");
}

}  // namespace
