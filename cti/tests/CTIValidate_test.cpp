/*
 * Checks CTIValidateField and BaseMSG::Validate against tables of inputs and expected numeric
 * error codes. Field rows create one element, fill it, validate it at a given protocol version and
 * confirm that the element's valid flag follows the code. Message rows start from the open request
 * built by ValidOpen, apply one change, and check the returned code, the stored error code, and
 * the failing element id and occurrence. Further tests show that mandatory fields count only from
 * their version, that a mask array's count marks its records mandatory, and that validating again
 * recomputes every flag.
 */
#include "cti/CTIValidate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cti/CTIDecoder.h"
#include "cti/CTIFields.h"
#include "cti/CTIMessages.h"

namespace {

// One row: the class, a setter, the version handed to the validator, and the expected result,
// where 0 means valid and any other value is the returned error code.
struct FieldCase {
    const char* what;
    CTIElementClass cls;
    std::function<void(BaseElement&)> set;
    int version;
    int code;
};

// Assumes the row's class is created as a STRINGElement and sets it from the C string.
void Text(BaseElement& e, const std::string& s) { static_cast<STRINGElement&>(e).Set(s.c_str()); }
auto Num(uint32_t v) {
    return [v](BaseElement& e) { e.SetNumber(v); };
}
// s is captured by value because the lambda runs after the table's temporary strings are gone.
auto Str(std::string s) {
    return [s](BaseElement& e) { Text(e, s); };
}

TEST(CTIValidateField, KindRules) {
    using C = CTIElementClass;
    // Rows sit on both sides of each limit: AgentID passes at 11 characters and fails with 23 at
    // 12, a 12-character AgentInstrument fails at version 5 and passes at 6, and event causes 0
    // and 1000 fail with 29 while 61, 1001, 1066 and 0xFFFF pass. A mask bit is rejected below the
    // version that brings it (ServiceMask 0x100 fails at 7, passes at 8), an empty extension
    // passes while an empty ClientID fails.
    const FieldCase cases[] = {
        {"absent optional", C::AgentID, [](BaseElement&) {}, 24, 0},
        {"agent id 11", C::AgentID, Str(std::string(11, 'a')), 24, 0},
        {"agent id 12", C::AgentID, Str(std::string(12, 'a')), 24, 23},
        {"extension digits", C::AgentExtension, Str("5025"), 24, 0},
        {"extension letter", C::AgentExtension, Str("50a5"), 24, 24},
        {"extension empty", C::AgentExtension, Str(""), 24, 0},
        {"client id empty", C::ClientID, Str(""), 24, 23},
        {"instrument 12 at 5", C::AgentInstrument, Str(std::string(12, '1')), 5, 23},
        {"instrument 12 at 6", C::AgentInstrument, Str(std::string(12, '1')), 6, 0},
        {"event cause 0", C::EventCause, Num(0), 24, 29},
        {"event cause 1000", C::EventCause, Num(1000), 24, 29},
        {"event cause 61", C::EventCause, Num(61), 24, 0},
        {"event cause 1001", C::EventCause, Num(1001), 24, 0},
        {"event cause 1066", C::EventCause, Num(1066), 24, 0},
        {"event cause none", C::EventCause, Num(0xFFFF), 24, 0},
        {"service mask 0x100 at 7", C::ServiceMask, Num(0x100), 7, 19},
        {"service mask 0x100 at 8", C::ServiceMask, Num(0x100), 8, 0},
        {"call msg mask at 15", C::CallMsgMask, Num(0x10000000), 15, 20},
        {"call msg mask at 16", C::CallMsgMask, Num(0x10000000), 16, 0},
        {"task msg mask at 8", C::TaskMsgMask, Num(1), 8, 91},
        {"task msg mask at 9", C::TaskMsgMask, Num(1), 9, 0},
        {"task msg mask bit 11", C::TaskMsgMask, Num(0x800), 24, 91},
        {"agent state mask bit 14", C::AgentStateMask, Num(0x4000), 24, 21},
        {"call variable mask", C::CallVariableMask, Num(0x400), 24, 69},
        {"version 1", C::VersionNumber, Num(1), 24, 1},
        {"version 24", C::VersionNumber, Num(24), 24, 0},
        {"version 25", C::VersionNumber, Num(25), 24, 1},
        {"reserved 1", C::Reserved, Num(1), 24, 22},
        {"device type 69", C::AlertingDeviceType, Num(69), 24, 27},
        {"device type 79", C::AlertingDeviceType, Num(79), 24, 0},
        {"device type none", C::AlertingDeviceType, Num(0xFFFF), 24, 0},
        {"connection type 2", C::ConnectionDeviceIDType, Num(2), 24, 33},
        {"local connection state 7", C::LocalConnectionState, Num(7), 24, 28},
        {"call type 46", C::CtiCallType, Num(46), 24, 34},
        {"system event 12", C::SystemEventID, Num(12), 24, 31},
        {"num skill groups 100", C::NumSkillGroups, Num(100), 24, 39},
        {"invocation type 0", C::InvocationType, Num(0), 24, 102},
        {"mask array count 11", C::REMaskArray, Num(11), 24, 25},
        {"query device data 893", C::QueryDeviceData,
         [](BaseElement& e) {
             // 893 zero bytes are enough for QueryDeviceData to fail with 23, the same code as the
             // over-long strings.
             std::vector<uint8_t> d(893);
             static_cast<DataStructureField&>(e).SetData(d.data(), d.size());
         },
         24, 23},
        {"context index 256", C::ExpandedCallContxt,
         [](BaseElement& e) { static_cast<ECCElement&>(e).Set("arr", 256, "v"); }, 24, 61},
    };
    for (const FieldCase& c : cases) {
        auto e = CTICreateElement(c.cls, false, true);
        ASSERT_NE(e, nullptr) << c.what;
        c.set(*e);
        // The validator also stores its verdict on the element, so IsValid must be true exactly
        // when the code is 0.
        EXPECT_EQ(CTIValidateField(*e, c.version), c.code) << c.what;
        EXPECT_EQ(e->IsValid(), c.code == 0) << c.what;
    }
}

// A mandatory element created empty passes at version 9, before its class applies, fails with 6 at
// version 10, and that failure clears its valid flag.
TEST(CTIValidateField, MandatoryFieldsCountFromTheirVersion) {
    auto e = CTICreateElement(CTIElementClass::ConfigMsgMask, true, true);  // from version 10
    EXPECT_EQ(CTIValidateField(*e, 9), 0);
    EXPECT_EQ(CTIValidateField(*e, 10), 6);
    EXPECT_FALSE(e->IsValid());
}

// After Set(2) and validation, records 0 and 1 are mandatory and record 2 is not, while the array
// itself still validates with 0.
TEST(CTIValidateField, MaskArrayCountMakesItsRecordsRequired) {
    REMaskArray array(false, true);
    array.Set(2);
    EXPECT_EQ(CTIValidateField(array, 24), 0);
    EXPECT_TRUE(array.Record(1).m_callId.IsMandatory());
    EXPECT_FALSE(array.Record(2).m_callId.IsMandatory());
}

// Builds the open request that the "valid" row expects to pass at version 24: ids 1, 3, 4, 6, 7
// and 375 set to 0, id 2 to 24, id 5 to 0x2, a ClientID at 432 and a one-byte password at 433.
// Each message row gets a fresh copy, so no change leaks into the next row.
std::unique_ptr<BaseMSG> ValidOpen() {
    auto m = CTICreateMessage(3);
    for (uint32_t id : {1u, 3u, 4u, 6u, 7u, 375u}) m->SetUINT(id, 0);
    m->SetUINT(2, 24);
    m->SetUINT(5, 0x2);
    m->SetSTRING(432, "dialer");
    const uint8_t pw[] = {1};
    m->SetUNSPEC(433, pw, 1);
    return m;
}

// element and occurrence are the failing element id and occurrence the message is expected to
// record, both 0 when it is valid.
struct MessageCase {
    const char* what;
    std::function<void(BaseMSG&)> change;
    int version;
    int code;
    uint32_t element;
    int occurrence;
};

TEST(CTIValidateMessage, OpenRequestRules) {
    // A version below the message's own gives 48 with no failing element, removing id 375 matters
    // only from version 10, and setting bit 0x1 at id 5 requires an agent id at 436 unless an
    // instrument at 437 is set. The service-mask rows show that the version stored in id 2, not
    // the one passed to Validate, decides which service bits are allowed.
    const MessageCase cases[] = {
        {"valid", [](BaseMSG&) {}, 24, 0, 0, 0},
        {"below the message's version", [](BaseMSG&) {}, 1, 48, 0, 0},
        {"client id missing", [](BaseMSG& m) { m.Remove(432); }, 24, 6, 432, 0},
        {"config mask missing at 9", [](BaseMSG& m) { m.Remove(375); }, 9, 0, 0, 0},
        {"config mask missing at 10", [](BaseMSG& m) { m.Remove(375); }, 10, 6, 375, 0},
        {"client events without an agent", [](BaseMSG& m) { m.SetUINT(5, 0x1); }, 24, 6, 436, 0},
        {"client events with an instrument",
         [](BaseMSG& m) {
             m.SetUINT(5, 0x1);
             m.SetSTRING(437, "1000");
         },
         24, 0, 0, 0},
        {"service bit the requested version lacks",
         [](BaseMSG& m) {
             m.SetUINT(2, 7);
             m.SetUINT(5, 0x100);
         },
         24, 19, 5, 0},
        {"service bit the requested version has",
         [](BaseMSG& m) {
             m.SetUINT(2, 8);
             m.SetUINT(5, 0x100);
         },
         24, 0, 0, 0},
        // The three Reserved words share element id 8; the third is occurrence 2.
        {"third reserved word",
         [](BaseMSG& m) {
             // Walks the chain from Head, counting elements with id 8, and changes only the third
             // one seen.
             int seen = 0;
             for (BaseElement* e = m.Head(); e; e = e->Next())
                 if (e->ElementId() == 8 && ++seen == 3) e->SetNumber(1);
         },
         24, 22, 8, 2},
        // Only the first failure in chain order is recorded.
        {"two failing fields",
         [](BaseMSG& m) {
             // Id 2 at 30 fails with code 1 and id 435 at "x1" also fails; id 2 comes first in the
             // chain, so it is the one reported.
             m.SetUINT(2, 30);
             m.SetSTRING(435, "x1");
         },
         24, 1, 2, 0},
    };
    for (const MessageCase& c : cases) {
        auto m = ValidOpen();
        c.change(*m);
        // Validate returns the code and also keeps it, with the failing id and occurrence, on the
        // message; IsValid mirrors a zero code.
        EXPECT_EQ(m->Validate(c.version), c.code) << c.what;
        EXPECT_EQ(m->ErrorCode(), c.code) << c.what;
        EXPECT_EQ(m->FailingElementId(), c.element) << c.what;
        EXPECT_EQ(m->FailingOccurrence(), c.occurrence) << c.what;
        EXPECT_EQ(m->IsValid(), c.code == 0) << c.what;
    }
}

// Only the first failure is reported, but both failing elements lose their valid flag.
TEST(CTIValidateMessage, EveryFailingFieldLosesItsValidFlag) {
    auto m = ValidOpen();
    m->SetUINT(2, 30);
    m->SetSTRING(435, "x1");
    m->Validate(24);
    EXPECT_FALSE(m->FindElement(2, 0, false)->IsValid());
    EXPECT_FALSE(m->FindElement(435, 0, false)->IsValid());
    // Correcting both and checking again recomputes everything.
    m->SetUINT(2, 24);
    m->SetSTRING(435, "1");
    EXPECT_EQ(m->Validate(24), 0);
    EXPECT_TRUE(m->IsValid());
}

}  // namespace
