/*
 * Checks the QoS record rules: which field values HuxValidateQos refuses, how HuxNormalizeQos
 * fills or adjusts a record from the per-priority defaults table, the little-endian flow-spec
 * bytes built from a record, and the widening in HuxAddPercent. QosStoreTest writes a full set of
 * per-priority values under a key named after the running test and changes one or two of them.
 * HuxReadPriorityTableFromStore then reads them into the global table, all or nothing. The last
 * test sets the IP type-of-service byte on a real socket and reads it back.
 */
#include "hux/HuxQos.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "hux/HuxGlobalState.h"
#include "hux/HuxStatus.h"
#include "hux/tests/HuxTestEnv.h"
#include "platform/Registry.h"

namespace hux {
namespace {

// A record that passes validation: the high priority's defaults.
HUX_QOS ValidRecord() {
    // The record is zero-initialized first, so fields not set here, such as the reserved ones, are
    // 0.
    HUX_QOS q{};
    q.dwFlags = HUX_QOS_CONTINUE_ON_FAILURE;
    q.dwSendBandwidth = 4096;
    q.dwSendLatency = 100;
    q.dwSendBWThreashold = 25;
    q.dwSendBWThreasholdExceedTime = 20;
    q.dwSendBWIncrement = 25;
    q.dwSendMaxBWIncrement = 4;
    q.dwSendDSCP = 26;
    q.dwSend802_1p_CoS = 3;
    q.dwRecvBandwidth = 4096;
    q.dwRecvLatency = 100;
    q.dwRecvBWThreashold = 25;
    q.dwRecvBWThreasholdExceedTime = 20;
    q.dwRecvBWIncrement = 25;
    q.dwRecvMaxBWIncrement = 4;
    q.dwRecvDSCP = 26;
    q.dwRecv802_1p_CoS = 3;
    q.dwPingInterval = 10;
    q.dwPingHistorySize = 90;
    q.usHeartbeatInterval = 1;
    q.ucHeartbeatCount = 5;
    q.ucPriority = HUX_PRIORITY_HIGH;
    return q;
}

TEST(QosValidation, AcceptsNullAndAValidRecordAndRefusesEachBadField) {
    // A null record is accepted as it is.
    EXPECT_EQ(HuxValidateQos(nullptr), 0u);
    HUX_QOS good = ValidRecord();
    EXPECT_EQ(HuxValidateQos(&good), 0u);

    struct Case {
        const char* what;
        void (*spoil)(HUX_QOS&);
    } cases[] = {
        {"priority 3", [](HUX_QOS& q) { q.ucPriority = 3; }},
        {"send DSCP 64", [](HUX_QOS& q) { q.dwSendDSCP = 64; }},
        {"recv DSCP 64", [](HUX_QOS& q) { q.dwRecvDSCP = 64; }},
        {"flags 16", [](HUX_QOS& q) { q.dwFlags = 16; }},
        {"send bandwidth below 1024 bits", [](HUX_QOS& q) { q.dwSendBandwidth = 127; }},
        // x8 wraps to exactly 1024 in 32 bits; checked in 64 it is far too big.
        {"send bandwidth wrapping in 32 bits", [](HUX_QOS& q) { q.dwSendBandwidth = 0x20000080; }},
        {"heartbeat interval 0", [](HUX_QOS& q) { q.usHeartbeatInterval = 0; }},
        {"heartbeat count 11", [](HUX_QOS& q) { q.ucHeartbeatCount = 11; }},
        {"ping history 9", [](HUX_QOS& q) { q.dwPingHistorySize = 9; }},
        {"reserved1 256", [](HUX_QOS& q) { q.dwReserved1 = 256; }},
        {"reserved3 1", [](HUX_QOS& q) { q.dwReserved3 = 1; }},
        {"send max increments 65", [](HUX_QOS& q) { q.dwSendMaxBWIncrement = 65; }},
        {"recv max increments 65", [](HUX_QOS& q) { q.dwRecvMaxBWIncrement = 65; }},
    };
    // Each case starts from a fresh valid record and spoils one field, so a refusal can only come
    // from that field. For example, 127 bytes/s is 1016 bits, just under 1024.
    for (const Case& c : cases) {
        HUX_QOS q = ValidRecord();
        c.spoil(q);
        EXPECT_EQ(HuxValidateQos(&q), HUX_WSAEINVAL) << c.what;
    }
}

TEST(QosValidation, RecordsOfTheBuiltInDefaultsPass) {
    HuxPriorityDefaults table[NUM_PRIORITIES];
    HuxLoadBuiltInPriorities(table);
    // The record a null QoS stands for (and HUXGetQoS returns for such a
    // link), and the same with QoS asked for, at each priority.
    for (uint8_t prio : {HUX_PRIORITY_LOW, HUX_PRIORITY_HIGH, HUX_PRIORITY_MEDIUM}) {
        HUX_QOS q;
        HuxNormalizeQos(nullptr, table, &q);
        const HuxPriorityDefaults& d = table[prio];
        q.ucPriority = prio;
        q.dwSendMaxBWIncrement = d.sendMaxIncrements;
        q.dwRecvMaxBWIncrement = d.recvMaxIncrements;
        q.usHeartbeatInterval = static_cast<uint16_t>(d.heartbeatInterval);
        q.dwSendBandwidth = d.sendBandwidth;
        q.dwSendLatency = d.sendLatency;
        q.dwRecvLatency = d.recvLatency;
        EXPECT_EQ(HuxValidateQos(&q), 0u) << int(prio);
        q.dwFlags = 0;
        EXPECT_EQ(HuxValidateQos(&q), 0u) << int(prio);
    }
    // The low priority's built-in max increments is 0, so zero increments is a valid value.
    EXPECT_EQ(table[HUX_PRIORITY_LOW].sendMaxIncrements, 0u);
}

TEST(QosNormalize, NullRecordIsLowPriorityWithoutQos) {
    HuxPriorityDefaults table[NUM_PRIORITIES];
    HuxLoadBuiltInPriorities(table);
    HUX_QOS q;
    HuxNormalizeQos(nullptr, table, &q);
    EXPECT_EQ(q.dwFlags, 7u);
    EXPECT_EQ(q.ucPriority, HUX_PRIORITY_LOW);
    EXPECT_EQ(q.dwSendDSCP, 10u);
    EXPECT_EQ(q.dwSendMaxBWIncrement, 0u);
    EXPECT_EQ(q.dwPingInterval, 30u);
    EXPECT_EQ(q.usHeartbeatInterval, 0xFFFF);
    EXPECT_EQ(q.ucHeartbeatCount, 5);

    HUX_QOS caller = ValidRecord();
    caller.dwFlags = HUX_QOS_NO_QOS;
    HuxNormalizeQos(&caller, table, &q);
    EXPECT_EQ(q.dwFlags, 7u);  // no QoS implies continue and accepted
    caller.dwFlags = HUX_QOS_MANUAL_MARKING;
    HuxNormalizeQos(&caller, table, &q);
    // Manual marking keeps its bit, and normalization adds HUX_QOS_ACCEPTED without the continue
    // bit that no-QoS implied.
    EXPECT_EQ(q.dwFlags, HUX_QOS_MANUAL_MARKING | HUX_QOS_ACCEPTED);
}

TEST(QosFlowSpec, MediumPriorityWireBytes) {
    HuxPriorityDefaults table[NUM_PRIORITIES];
    HuxLoadBuiltInPriorities(table);
    HUX_QOS q = ValidRecord();
    q.ucPriority = HUX_PRIORITY_MEDIUM;
    q.dwSendBandwidth = 32768;
    q.dwSendDSCP = 18;
    // 0x1FE & 0xFF is 0xFE; this low byte is what appears as the policy id in the wire form.
    q.dwReserved1 = 0x1FE & 0xFF;
    HuxFlowSpec f = HuxBuildFlowSpec(q, true, table);
    uint8_t wire[HuxFlowSpec::kWireSize];
    f.Encode(wire);

    // The layout is 68 bytes: fifteen little-endian 32-bit words, a priority byte (2 for medium),
    // the policy id and six zero bytes. The peak is the rate plus the 25% threshold, and the sizes
    // and variation left unset are all ones.
    const uint8_t expected[HuxFlowSpec::kWireSize] = {
        0x01, 0x00, 0x00, 0x00,  // flags
        0x00, 0x80, 0x00, 0x00,  // token rate 32768
        0xFF, 0xFF, 0xFF, 0xFF,  // bucket size
        0x00, 0xA0, 0x00, 0x00,  // peak 32768 + 25% = 40960
        0x64, 0x00, 0x00, 0x00,  // latency 100
        0xFF, 0xFF, 0xFF, 0xFF,  // delay variation
        0x03, 0x00, 0x00, 0x40,  // service type 3 | 0x40000000
        0xFF, 0xFF, 0xFF, 0xFF,  // max SDU
        0x0A, 0x00, 0x00, 0x00,  // min policed size 10
        0x19, 0x00, 0x00, 0x00,  // threshold 25
        0x14, 0x00, 0x00, 0x00,  // exceed time 20
        0x19, 0x00, 0x00, 0x00,  // increment 25
        0x04, 0x00, 0x00, 0x00,  // max increments 4
        0x12, 0x00, 0x00, 0x00,  // DSCP 18
        0x03, 0x00, 0x00, 0x00,  // 802.1p 3
        0x02, 0xFE,              // priority, policy id
        0,    0,    0,    0,    0, 0,
    };
    EXPECT_EQ(0, memcmp(wire, expected, sizeof wire));
    // Decoding the bytes must rebuild an equal flow spec.
    EXPECT_EQ(HuxFlowSpec::Decode(wire), f);
}

TEST(QosFlowSpec, PercentArithmeticDoesNotWrapIn32Bits) {
    EXPECT_EQ(HuxAddPercent(4096, 25), 5120u);
    // 200000000 × 100 needs 35 bits, so the percent is computed wider than 32 bits: the result is
    // 400000000, not a wrapped value.
    EXPECT_EQ(HuxAddPercent(200000000, 100), 400000000u);     // rate x 100 passes 2^32
    // 3000000000 doubled is 6e9, beyond 32 bits, and is clamped to 0xFFFFFFFE.
    EXPECT_EQ(HuxAddPercent(3000000000u, 100), 0xFFFFFFFEu);  // kept below "not specified"
}

class QosStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::HuxTestDir();
        // Each test writes under its own key, named after the test, so values left by one test
        // cannot satisfy another test's reads.
        base = std::string("SOFTWARE\\HuxQosTest\\") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (const char* prio : {"HighPriority", "MediumPriority", "LowPriority"}) {
            // All three priority keys start with the complete, in-range set, so a test changes
            // only the values it is about.
            for (const auto& [name, value] : Complete()) Set(prio, name, value);
        }
    }
    // Every value of the store table, in range.
    static std::map<std::string, uint32_t> Complete() {
        // GQOSAPIServiceType is left out: it is optional, and tests set it where they need it.
        return {{"HeartBeatInterval", 1000},
                {"HeartBeatCount", 6},
                {"SendBandwidth", 65536},
                {"SendLatency", 50},
                {"SendDSCP", 46},
                {"Send8021pCoS", 4},
                {"SendBandwidthExceededThreshold", 30},
                {"SendBandwidthExceededTimeThreshold", 60},
                {"SendBandwidthIncrement", 10},
                {"SendMaxBandwidthIncrements", 8},
                {"RecvBandwidth", 16384},
                {"RecvLatency", 50},
                {"RecvDSCP", 46},
                {"Recv8021pCoS", 4},
                {"RecvBandwidthExceededThreshold", 30},
                {"RecvBandwidthExceededTimeThreshold", 60},
                {"RecvBandwidthIncrement", 10},
                {"RecvMaxBandwidthIncrements", 8},
                {"ContinueOnQosFailure", 1},
                {"PingInterval", 15},
                {"PingHistorySize", 40},
                {"DisableRSVPSignaling", 0},
                {"BypassPacketScheduler", 1}};
    }
    std::string Path(const char* prio) { return base + "\\HUX\\CurrentVersion\\" + prio; }
    void Set(const char* prio, const std::string& name, uint32_t value) {
        reg::HKEY key;
        ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, Path(prio).c_str(), 0,
                                      reg::KEY_ALL_ACCESS, &key, nullptr),
                  0);
        // The 32-bit value is written as four little-endian bytes of type REG_DWORD.
        uint8_t data[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                           uint8_t(value >> 24)};
        ASSERT_EQ(reg::RegSetValueEx(key, name.c_str(), reg::REG_DWORD, data, 4), 0);
        reg::RegCloseKey(key);
    }
    void Delete(const char* prio, const char* name) {
        reg::HKEY key;
        ASSERT_EQ(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, Path(prio).c_str(), 0,
                                    reg::KEY_ALL_ACCESS, &key),
                  0);
        // The result is not checked, so deleting a value that was never written, as with the
        // optional one below, does not fail the test.
        reg::RegDeleteValue(key, name);
        reg::RegCloseKey(key);
    }
    std::string base;
};

TEST_F(QosStoreTest, StoreOverridesBuiltInValuesAndOutOfRangeValuesAreIgnored) {
    Set("HighPriority", "SendDSCP", 70);         // out of range: the built-in 26 stays
    Set("MediumPriority", "HeartBeatCount", 4);  // out of range
    Set("LowPriority", "GQOSAPIServiceType", 7);
    Set("MediumPriority", "RecvMaxBandwidthIncrements", 0);  // the store's range starts at 1
    Delete("HighPriority", "GQOSAPIServiceType");            // optional
    ASSERT_EQ(HuxReadPriorityTableFromStore(base), 0u);

    const HuxPriorityDefaults* t = HuxGlobal().priorities;
    // High keeps the built-in DSCP 26, and medium keeps its heartbeat count 5 and receive
    // increments 6, because those stored values were out of range. Low takes every in-range stored
    // value.
    EXPECT_EQ(t[HUX_PRIORITY_HIGH].sendDSCP, 26u);
    EXPECT_EQ(t[HUX_PRIORITY_MEDIUM].heartbeatCount, 5u);
    EXPECT_EQ(t[HUX_PRIORITY_LOW].sendDSCP, 46u);
    // 65536 bits per second become 8192 bytes.
    EXPECT_EQ(t[HUX_PRIORITY_LOW].sendBandwidth, 65536u / 8);  // stored as bits per second
    EXPECT_EQ(t[HUX_PRIORITY_LOW].sendMaxIncrements, 8u);
    EXPECT_EQ(t[HUX_PRIORITY_LOW].gqosServiceType, 7u);
    // Deleting the optional value leaves high at the built-in service type 3.
    EXPECT_EQ(t[HUX_PRIORITY_HIGH].gqosServiceType, 3u);
    EXPECT_EQ(t[HUX_PRIORITY_MEDIUM].recvMaxIncrements, 6u);
    // Of the stored flag switches, only BypassPacketScheduler, set to 1, shows up in flags.
    EXPECT_EQ(t[HUX_PRIORITY_MEDIUM].flags, HUX_BYPASS_PACKET_SCHEDULER);
    EXPECT_EQ(t[HUX_PRIORITY_MEDIUM].ackInterval, 1u);  // not in the store
}

TEST_F(QosStoreTest, MissingValueOrKeyFailsAndLeavesTheTable) {
    Delete("MediumPriority", "PingHistorySize");
    Set("HighPriority", "SendDSCP", 12);
    // One required value missing from one priority fails the whole read with
    // HUX_ERROR_FILE_NOT_FOUND. The valid change to high's DSCP is not applied either.
    EXPECT_EQ(HuxReadPriorityTableFromStore(base), HUX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(HuxGlobal().priorities[HUX_PRIORITY_HIGH].sendDSCP, 26u);
    // A base key that does not exist fails the same way.
    EXPECT_EQ(HuxReadPriorityTableFromStore(base + "\\Nowhere"), HUX_ERROR_FILE_NOT_FOUND);
}

TEST(QosMarking, TypeOfServiceReadsBackFromALoopbackSocket) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The DSCP occupies the top six bits of the type-of-service byte: 46 << 2 = 184.
    ASSERT_EQ(HuxSetSocketTos(fd, 46), 0u);
    int tos = 0;
    socklen_t len = sizeof tos;
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos, 184);
    ASSERT_EQ(HuxSetSocketTos(fd, 0x7F), 0u);  // only six bits count
    getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
    // 0x7F is masked to 0x3F before the shift, giving 252.
    EXPECT_EQ(tos, 0x3F * 4);
    close(fd);
    EXPECT_EQ(HuxSetSocketTos(fd, 10), HUX_WSAEBADF);
}

}  // namespace
}  // namespace hux
