// Real ICMP echoes on the loopback interface, where this process may have an
// ICMP socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "telephony/sip/CStaticRouteManager.h"
#include "telephony/sip/IcmpPinger.h"

namespace {

TEST(IcmpEcho, LoopbackAnswersThroughTheRouteTable) {
    {
        CIcmpPinger probe;
        int32_t error = 0;
        // The test is skipped when this process cannot open an ICMP socket. The failure text is
        // built from the error code.
        if (!probe.Open(error)) GTEST_SKIP() << IcmpOpenFailureText(error);
        in_addr lo{};
        ::inet_pton(AF_INET, "127.0.0.1", &lo);
        IcmpEchoResult r = probe.Echo(lo, "Data Buffer", 12, 1000);
        // Reports whether the socket opened raw or as a datagram socket, to help read a failure.
        EXPECT_TRUE(r.answered) << "error " << r.error
                                << (probe.IsRaw() ? " (raw)" : " (datagram)");
        EXPECT_EQ(r.from, "127.0.0.1");
    }

    auto dir =
        std::filesystem::temp_directory_path() / ("routes_icmp_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Only loopback addresses: nothing leaves this host.
    std::ofstream(dir / "DNPHost") << "1!,127.0.0.1,loopback\n2!,127.0.0.2,also here\n";
    // No pinger is set on this manager, so the load's echoes go out for real.
    CStaticRouteManager routes;
    StaticRouteLoad load;
    load.folder = dir.string();
    LoadStaticRouteFile(routes, load);
    // The folder is removed right after loading, because the routes are held in memory.
    std::filesystem::remove_all(dir);
    ASSERT_NE(routes.FindRoute("1"), nullptr);
    EXPECT_TRUE(routes.FindRoute("1")->IsPingAnswered());
    EXPECT_TRUE(routes.FindRoute("2")->IsPingAnswered());
    EXPECT_FALSE(routes.HasUnansweredRoutes());
}

}  // namespace
