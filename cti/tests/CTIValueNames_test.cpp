/*
 * Checks the CTIValueNames lookups that turn protocol numbers into text and bits. Single values
 * run through a parameterized table of lookup function, input and expected name, covering named
 * entries, gaps between them and the "UNKNOWN ..." fallback texts that carry the number. Other
 * tests cover bit-mask texts, the PG status word, bit and category lookups, per-thread fallback
 * buffers, splitting and joining dotted device ids with their error codes, FormatBounded's
 * truncation, and the tables' own consistency check.
 */
#include "cti/CTIValueNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

using Fn = const char* (*)(int32_t);

// One row: the lookup function, a signed input, and the exact C string expected back.
struct NameCase {
    const char* what;
    Fn fn;
    int32_t value;
    const char* expected;
};

// Keeps the test names readable in ctest listings.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.what << "(" << c.value << ")";
}

// Parameterized fixture; the instantiation below runs the test once for each row of kNameCases.
class ValueNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(ValueNameTable, NamesKnownValuesAndFormatsOthers) {
    const NameCase& c = GetParam();
    // EXPECT_STREQ compares contents, which matters because fallback texts come from a formatting
    // buffer rather than a literal.
    EXPECT_STREQ(c.fn(c.value), c.expected) << c.what << " " << c.value;
}

// Neighbouring values bracket each table's edges: agent state 14 is named and 15 falls back, event
// causes run up to 61 and again from 1000 to 1066, and failure codes jump from 297 to 1001.
// Fallback wording differs by table, such as UNKNOWN ERROR CODE for ConfigAgentTypeText and
// INVALID OBJECT STATE for ObjectStateText. The last row checks that INT32_MIN is printed in full.
const NameCase kNameCases[] = {
    {"agent state", CTIValueNames::AgentStateText, 3, "AVAILABLE"},
    {"agent state", CTIValueNames::AgentStateText, 14, "NOT_ACTIVE"},
    {"agent state", CTIValueNames::AgentStateText, 15, "UNKNOWN AGENT STATE 15"},
    {"agent state", CTIValueNames::AgentStateText, -1, "UNKNOWN AGENT STATE -1"},
    {"call type", CTIValueNames::CallTypeText, 65535, "NULL_CALLTYPE"},
    {"call type", CTIValueNames::CallTypeText, 45, "DBCD_PULL"},
    {"call type", CTIValueNames::CallTypeText, 46, "UNKNOWN CALL TYPE 46"},
    {"device id type", CTIValueNames::DeviceIDTypeText, 69, "UNKNOWN DEVICE ID TYPE 69"},
    {"device id type", CTIValueNames::DeviceIDTypeText, 70, "DEVID_TRUNK_IDENTIFIER"},
    {"device id type", CTIValueNames::DeviceIDTypeText, 0xFFFF, "DEVID_NONE"},
    {"event cause", CTIValueNames::EventCauseText, 0, "CEC_NONE"},
    {"event cause", CTIValueNames::EventCauseText, 0xFFFF, "CEC_NONE"},
    {"event cause", CTIValueNames::EventCauseText, 61, "CEC_SNAPSHOT"},
    {"event cause", CTIValueNames::EventCauseText, 62, "UNKNOWN EVENT CAUSE 62"},
    {"event cause", CTIValueNames::EventCauseText, 999, "UNKNOWN EVENT CAUSE 999"},
    {"event cause", CTIValueNames::EventCauseText, 1000, "CECX_BASE_VALUE"},
    {"event cause", CTIValueNames::EventCauseText, 1066, "CECX_DBCD_PICK_PULL_ERROR"},
    {"event cause", CTIValueNames::EventCauseText, 1067, "UNKNOWN EVENT CAUSE 1067"},
    {"failure code", CTIValueNames::FailureCodeText, 20, "CF_20"},
    {"failure code", CTIValueNames::FailureCodeText, 80, "CF_ROUTING_ERROR"},
    {"failure code", CTIValueNames::FailureCodeText, 81, "UNKNOWN FAILURE CODE 81"},
    {"failure code", CTIValueNames::FailureCodeText, 297, "CF_ECC_TOO_MUCH_DATA"},
    {"failure code", CTIValueNames::FailureCodeText, 298, "UNKNOWN FAILURE CODE 298"},
    {"failure code", CTIValueNames::FailureCodeText, 1000, "UNKNOWN FAILURE CODE 1000"},
    {"failure code", CTIValueNames::FailureCodeText, 1001, "CF_UNKNOWN_INTERFACE_CTRLR_ID"},
    {"status code", CTIValueNames::StatusCodeText, 0, "E_CTI_NO_ERROR"},
    {"status code", CTIValueNames::StatusCodeText, 110, "E_CTI_SERVER_IN_MAINTENANCE_MODE"},
    {"status code", CTIValueNames::StatusCodeText, 111, "UNKNOWN ERROR CODE 111"},
    {"PG status event", CTIValueNames::PGStatusEventCodeText, 0, "UNKNOWN PGSTATUS EVENT CODE 0"},
    {"PG status event", CTIValueNames::PGStatusEventCodeText, 11,
     "Agent Instrument Back-in-Service"},
    {"peripheral type", CTIValueNames::PeripheralTypeText, 0xFFFF, "N/A"},
    {"peripheral type", CTIValueNames::PeripheralTypeText, 20, "Generic"},
    {"peripheral type", CTIValueNames::PeripheralTypeText, 28, "UNKNOWN PERIPHERAL TYPE 28"},
    {"local connection state", CTIValueNames::LocalConnectionStateText, 0xFFFF, "LCS_NONE"},
    {"local connection state", CTIValueNames::LocalConnectionStateText, 7,
     "UNKNOWN LOCAL CONNECTION STATE 7"},
    {"object state", CTIValueNames::ObjectStateText, 3, "INVALID OBJECT STATE 3"},
    {"type of device", CTIValueNames::TypeOfDeviceText, 6, "UNKNOWN TYPE OF DEVICE 6"},
    {"type of device", CTIValueNames::TypeOfDeviceText, 255, "DEVT_OTHER"},
    {"query device data", CTIValueNames::QueryDeviceDataTypeText, 0x10003, "LineAgentCaps"},
    {"route end", CTIValueNames::RouteEndStatusText, 4, "UNKNOWN Route End Status 4"},
    {"class of device", CTIValueNames::ClassOfDeviceText, 128, "DEVC_VOICE"},
    {"class of device", CTIValueNames::ClassOfDeviceText, 1, "UNKNOWN CLASS OF DEVICE 1"},
    {"config agent type", CTIValueNames::ConfigAgentTypeText, 3, "UNKNOWN ERROR CODE 3"},
    {"QEL status", CTIValueNames::QELStatusText, 42, "E_QEL_STAT_CTI_TOO_MUCH_DATA"},
    {"agent flags", CTIValueNames::AgentFlagsText, 4, "UNKNOWN AGENT FLAG 4"},
    {"disposition", CTIValueNames::CalledPartyDispositionText, 66, "CD_PICK_PULL_ERROR"},
    {"connection id type", CTIValueNames::ConnectionDeviceIDTypeText, 0xFFFF,
     "CONNECTION_ID_NONE"},
    {"negative", CTIValueNames::FacilityTypeText, -2147483647 - 1,
     "UNKNOWN FACILITY TYPE -2147483648"},
};
// ValuesIn creates one test instance per row under the prefix All.
INSTANTIATE_TEST_SUITE_P(All, ValueNameTable, ::testing::ValuesIn(kNameCases));

// One row: a mask text function, the mask, and the expected string including its fixed label.
struct MaskCase {
    std::string (*fn)(uint32_t);
    uint32_t mask;
    const char* expected;
};

TEST(CTIMaskTexts, FollowTableOrderAllValueAndNone) {
    // Names follow table order, so 0x80000010 gives DEBUG before ALL_EVENTS. A mask holding every
    // named bit prints All even with other bits set (CallVariableMask 0xABCD03FF), and one with no
    // named bit prints * none * (AgentMask 0x4000). OtherFeaturesMask with all 32 bits set still
    // lists names.
    const MaskCase cases[] = {
        {CTIValueNames::ServicesMaskText, 0x30F2FFF, "Services: All"},
        {CTIValueNames::ServicesMaskText, 0x3, "Services: CALL_DATA_UPDATE, CLIENT_EVENTS"},
        {CTIValueNames::ServicesMaskText, 0, "Services: * none *"},
        {CTIValueNames::ServicesMaskText, 0x80000010, "Services: DEBUG, ALL_EVENTS"},
        {CTIValueNames::TransConfMaskText, 255, "Trans/Conf Mask: All"},
        {CTIValueNames::TransConfMaskText, 0x81,
         "Trans/Conf Mask: CONSULT_SPECIFIC, TRANS_ANY_SINGLE_CALL"},
        {CTIValueNames::OtherFeaturesMaskText, 0xFFFFFFFF,
         "Other Features Mask: POST_ROUTE, UNIQUE_CONSULT_CALLID"},
        {CTIValueNames::AgentMaskText, 0x3FFF, "Agent Mask: All"},
        {CTIValueNames::AgentMaskText, 0x9, "Agent Mask: LOGIN, AVAILABLE"},
        {CTIValueNames::AgentMaskText, 0, "Agent Mask: * none *"},
        {CTIValueNames::AgentMaskText, 0x4000, "Agent Mask: * none *"},
        {CTIValueNames::CallVariableMaskText, 0xABCD03FF, "Call Variable Mask: All"},
        {CTIValueNames::CallVariableMaskText, 0x10200, "Call Variable Mask: CALL_VAR_10"},
        {CTIValueNames::CallControlSupportedMaskText, 0x180001,
         "Call Control Supported Mask: QUERY_AGENT_STATE"},
        {CTIValueNames::CallMaskText, 0xFFFFFFFF, "Call Mask: All"},
        {CTIValueNames::CallMaskText, 0x80000001, "Call Mask: DELIVERED, NETWORK_RECORDING_TARGET_INFO"},
        {CTIValueNames::ConfigMsgMaskText, 0x100, "configMsg Mask: * none *"},
        {CTIValueNames::ConfigurationInformationText, 0x201,
         "ConfigurationInformation: CONFIG_SERVICE, CONFIG_AGENT_SERVICE_MASK"},
        {CTIValueNames::ConfigurationInformationText, 0x100, "ConfigurationInformation: * none *"},
    };
    // The mask is streamed in hex on failure so the failing row can be found.
    for (const MaskCase& c : cases) EXPECT_EQ(c.fn(c.mask), c.expected) << std::hex << c.mask;
}

// Zero gives NORMAL and an unnamed bit gives UNKNOWN with its hex. Each group shows only its first
// set bit, so 0x6 yields just CENTRAL CONTROLLER OFFLINE, and 0x2800 yields an empty string.
TEST(CTIPGStatusText, PicksTheFirstSetBitOfEachGroup) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "NORMAL"},
        {0x3, "PERIPHERAL CONTROLLER DOWN, CENTRAL CONTROLLER OFFLINE"},
        {0x6, "CENTRAL CONTROLLER OFFLINE"},
        {0x80, "UNKNOWN 0x80"},
        {0x1F | 0x700, "PERIPHERAL CONTROLLER DOWN, CENTRAL CONTROLLER OFFLINE, ACD_INITIALIZING"},
        {0x400, "ACD_IN_SERVICE_"},
        {0x2800, ""},
    };
    for (const auto& [word, text] : cases) EXPECT_EQ(CTIValueNames::PGStatusText(word), text);
}

// Bit lookups return 0 outside their tables, negatives included. MessageTypeName gives *INVALID*
// for types out of range. CodeMapLookup returns 0xFFFF for unmapped codes, such as 33 through 46
// and 56.
TEST(CTIBitLookups, GiveTheTableBitsAndZeroOutside) {
    EXPECT_EQ(CTIValueNames::AgentMaskBit(9), 0u);
    EXPECT_EQ(CTIValueNames::AgentMaskBit(14), 0x2000u);
    EXPECT_EQ(CTIValueNames::AgentMaskBit(15), 0u);
    EXPECT_EQ(CTIValueNames::AgentMaskBit(-1), 0u);
    EXPECT_EQ(CTIValueNames::ConfigMsgMaskBit(10), 0x3FFu);
    EXPECT_EQ(CTIValueNames::ConfigMsgMaskBit(6), 0u);
    EXPECT_EQ(CTIValueNames::TaskMsgMaskBit(10), 0x400u);
    EXPECT_EQ(CTIValueNames::TaskMsgMaskBit(11), 0u);
    EXPECT_EQ(CTIValueNames::CallEventMaskBit(9), 0x1u);
    EXPECT_EQ(CTIValueNames::CallEventMaskBit(275), 0x80000000u);
    EXPECT_EQ(CTIValueNames::CallEventMaskBit(207), 0x400u);
    EXPECT_EQ(CTIValueNames::CallEventMaskBit(283), 0u);
    EXPECT_EQ(CTIValueNames::MessageCategory(0), 0);
    EXPECT_EQ(CTIValueNames::MessageCategory(30), 4);
    EXPECT_EQ(CTIValueNames::MessageCategory(282), 5);
    EXPECT_EQ(CTIValueNames::MessageCategory(207), 11);
    EXPECT_STREQ(CTIValueNames::MessageTypeName(12), "CALL_RETREIVED_EVENT");
    EXPECT_STREQ(CTIValueNames::MessageTypeName(187), "GET_PRECALL_MESSAGES_REG");
    EXPECT_STREQ(CTIValueNames::MessageTypeName(283), "*INVALID*");
    EXPECT_STREQ(CTIValueNames::MessageTypeName(-1), "*INVALID*");
    EXPECT_EQ(CTIValueNames::CodeMapLookup(1), 4u);
    EXPECT_EQ(CTIValueNames::CodeMapLookup(32), 18u);
    EXPECT_EQ(CTIValueNames::CodeMapLookup(33), 0xFFFFu);
    EXPECT_EQ(CTIValueNames::CodeMapLookup(46), 0xFFFFu);
    EXPECT_EQ(CTIValueNames::CodeMapLookup(47), 19u);
    EXPECT_EQ(CTIValueNames::CodeMapLookup(54), 27u);
    EXPECT_EQ(CTIValueNames::CodeMapLookup(55), 26u);
    EXPECT_EQ(CTIValueNames::CodeMapLookup(56), 0xFFFFu);
}

// Each receive thread formats unknown values into its own buffer.
TEST(CTIValueNamesThreads, FallbackTextBelongsToTheCallingThread) {
    // mine points into this thread's buffer; if the buffer were shared, the other thread's
    // thousand calls would overwrite it, so the final STREQ shows that each thread has its own.
    const char* mine = CTIValueNames::AgentStateText(100);
    std::thread other([] {
        for (int i = 0; i < 1000; ++i) CTIValueNames::AgentStateText(200 + i);
    });
    other.join();
    EXPECT_STREQ(mine, "UNKNOWN AGENT STATE 100");
}

// The cast lets tests pass int lengths.
std::string S(int n, char c) { return std::string(static_cast<size_t>(n), c); }

// An extension equal to the instrument is dropped, an empty instrument gives an empty id, and null
// parts are skipped. A null output gives -1; an instrument of 64 characters -2, an extension of 16
// -4, a line of 40 -6. If the joined id would pass 63 characters, out keeps the parts joined so
// far and the code names the part that failed: 50 + 1 + 15 fails with -5, 50 + 1 + 10 + 1 + 1 = 63
// fits, and one more extension character fails with -7.
TEST(CTIDeviceID, AssembleJoinsWithinLimits) {
    char out[64];
    EXPECT_EQ(CTIValueNames::AssembleDeviceID("1000", "1000", "2", out), 0);
    EXPECT_STREQ(out, "1000");
    EXPECT_EQ(CTIValueNames::AssembleDeviceID("1000", "2000", "3", out), 0);
    EXPECT_STREQ(out, "1000.2000.3");
    EXPECT_EQ(CTIValueNames::AssembleDeviceID("", "2000", "3", out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(CTIValueNames::AssembleDeviceID("1000", nullptr, "3", out), 0);
    EXPECT_STREQ(out, "1000");
    EXPECT_EQ(CTIValueNames::AssembleDeviceID("1000", "x", nullptr, nullptr), -1);

    const std::string i50 = S(50, 'i');
    EXPECT_EQ(CTIValueNames::AssembleDeviceID(i50.c_str(), S(15, 'e').c_str(), nullptr, out), -5);
    EXPECT_EQ(out, i50);
    EXPECT_EQ(CTIValueNames::AssembleDeviceID(i50.c_str(), S(10, 'e').c_str(), "1", out), 0);
    EXPECT_EQ(strlen(out), 63u);
    EXPECT_EQ(CTIValueNames::AssembleDeviceID(i50.c_str(), S(11, 'e').c_str(), "1", out), -7);
    EXPECT_EQ(std::string(out), i50 + "." + S(11, 'e'));
    EXPECT_EQ(CTIValueNames::AssembleDeviceID(S(64, 'i').c_str(), nullptr, nullptr, out), -2);
    EXPECT_EQ(CTIValueNames::AssembleDeviceID("1", S(16, 'e').c_str(), nullptr, out), -4);
    EXPECT_EQ(CTIValueNames::AssembleDeviceID("1", "2", S(40, 'l').c_str(), out), -6);
}

// The id is split at dots: the first part goes to inst, the second to ext, and the rest, dots
// included, to line. A part the input lacks leaves its buffer as it was, and a null line pointer
// is accepted. A 15-character extension fits but 16 gives -3 after inst is written. A 40-character
// line gives -4, a 64-character id -1, and null input -5.
TEST(CTIDeviceID, DisassembleSplitsAndLeavesMissingPartsUntouched) {
    char inst[64], ext[16], line[40];
    strcpy(line, "untouched");
    EXPECT_EQ(CTIValueNames::DisassembleDeviceID("A.B", inst, ext, line), 0);
    EXPECT_STREQ(inst, "A");
    EXPECT_STREQ(ext, "B");
    EXPECT_STREQ(line, "untouched");
    EXPECT_EQ(CTIValueNames::DisassembleDeviceID("A.B.C.D", inst, ext, line), 0);
    EXPECT_STREQ(line, "C.D");
    EXPECT_EQ(CTIValueNames::DisassembleDeviceID(("A." + S(15, 'e')).c_str(), inst, ext, line), 0);
    EXPECT_EQ(ext, S(15, 'e'));
    EXPECT_EQ(CTIValueNames::DisassembleDeviceID(("A." + S(15, 'e') + ".L").c_str(), inst, ext,
                                                 nullptr),
              0);
    strcpy(ext, "old");
    EXPECT_EQ(CTIValueNames::DisassembleDeviceID(("Z." + S(16, 'e')).c_str(), inst, ext, line), -3);
    EXPECT_STREQ(inst, "Z");  // written before the extension failed
    EXPECT_STREQ(ext, "old");
    EXPECT_EQ(CTIValueNames::DisassembleDeviceID(("A.B." + S(40, 'l')).c_str(), inst, ext, line),
              -4);
    EXPECT_EQ(CTIValueNames::DisassembleDeviceID(S(64, 'a').c_str(), inst, ext, line), -1);
    EXPECT_EQ(CTIValueNames::DisassembleDeviceID(nullptr, inst, ext, line), -5);
}

// FormatBounded writes at most 99 characters whatever the buffer size, returning -1 when it cuts
// and the written length otherwise. A five-byte buffer holds four characters plus the terminator,
// and a size of 0 returns 0.
TEST(CTIFormatBounded, CutsAt99Characters) {
    char buf[100];
    const std::string t120 = S(120, 'x');
    EXPECT_EQ(FormatBounded(buf, sizeof buf, "%s", t120.c_str()), -1);
    EXPECT_EQ(std::string(buf), S(99, 'x'));
    char big[200];
    EXPECT_EQ(FormatBounded(big, sizeof big, "%s", t120.c_str()), -1);
    EXPECT_EQ(strlen(big), 99u);
    EXPECT_EQ(FormatBounded(big, sizeof big, "%d-%s", 7, "ok"), 4);
    EXPECT_STREQ(big, "7-ok");
    char small[5];
    EXPECT_EQ(FormatBounded(small, sizeof small, "%s", "abcdef"), -1);
    EXPECT_STREQ(small, "abcd");
    EXPECT_EQ(FormatBounded(small, 0, "%s", "abc"), 0);
}

}  // namespace

namespace {

// Reaching SUCCEED means CheckTables returned.
TEST(CTIValueNamesTables, TagTablesAgreeOnTheKnownPairs) {
    CTIValueNames::CheckTables();  // a mismatch would end the process
    SUCCEED();
}

}  // namespace
