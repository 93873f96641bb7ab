/*
 * Checks the text renderings of CTI element values and whole messages. Each test builds elements
 * or messages through the factory functions, fills them in and compares the resulting strings. A
 * table of cases pairs an element class with a setter lambda and the exact expected text, so every
 * row follows the same create, set, render and compare path. Separate tests cover time stamps,
 * whose local-time part is not compared exactly, whole-message texts including a field hidden for
 * one rendering, and the process-wide switch that suppresses call variables.
 */
#include "cti/CTIRender.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cti/CTIFields.h"
#include "cti/CTIMessages.h"

namespace {

// One row of the value-text table: a label for failure output, the class to create, a lambda that
// fills the new element or leaves it untouched, and the exact string expected, including the
// trailing space the renderer appends for most classes.
struct RenderCase {
    const char* what;
    CTIElementClass cls;
    std::function<void(BaseElement&)> set;
    const char* expected;
};

// Returns a setter that stores v through the generic SetNumber, so one helper serves 16-bit and
// 32-bit classes; v is captured by value so the lambda outlives this call.
auto Num(uint32_t v) {
    return [v](BaseElement& e) { e.SetNumber(v); };
}
// The static_cast assumes the row's class is created as an UNSPECElement; the vector is captured
// by value and copied in through SetData.
auto Bytes(std::vector<uint8_t> b) {
    return [b](BaseElement& e) { static_cast<UNSPECElement&>(e).SetData(b.data(), b.size()); };
}

TEST(CTIRender, FieldValueTexts) {
    using C = CTIElementClass;
    // The same raw value renders differently by class: 0xFFFF is hex on NumLines but decimal 65535
    // on LineHandle, and 0xFFFFFFFF is N/A for SkillGroupID but stays hex for IdleTimeout. Raw
    // bytes print in groups of four, mask records add decoded names, and strings are quoted for
    // ClientID but not for GreetingType.
    const RenderCase cases[] = {
        {"absent", C::NumLines, [](BaseElement&) {}, "<missing> "},
        {"16-bit none", C::NumLines, Num(0xFFFF), "0xffffffff "},
        {"line handle 0xFFFF", C::LineHandle, Num(0xFFFF), "65535 "},
        {"line handle 255", C::LineHandle, Num(255), "N/A "},
        {"skill group id none", C::SkillGroupID, Num(0xFFFFFFFF), "N/A "},
        {"plain 32-bit none", C::IdleTimeout, Num(0xFFFFFFFF), "0xffffffff "},
        {"signed id none", C::FltSkillGroupNumber, Num(0xFFFFFFFF), "N/A "},
        {"signed id", C::FltSkillGroupNumber, Num(0xFFFFFFFE), "-2 "},
        {"invoke id in hex", C::InvokeID, Num(31), "0x1f "},
        {"call variable mask in hex", C::CallVariableMask, Num(1023), "0x3ff "},
        {"event cause none", C::EventCause, Num(0xFFFF), "CEC_NONE "},
        {"agent state", C::CTIAgentState, Num(3), "AVAILABLE "},
        {"failure code unknown", C::FailureCode, Num(81), "UNKNOWN FAILURE CODE 81 "},
        {"status code", C::Status, Num(2), "E_CTI_INVALID_MESSAGE_LENGTH "},
        {"PG status", C::PGStatus, Num(3), "PERIPHERAL CONTROLLER DOWN, CENTRAL CONTROLLER OFFLINE "},
        {"system event", C::SystemEventID, Num(7), "CTI Server Offline "},
        {"device id type", C::AlertingDeviceType, Num(70), "DEVID_TRUNK_IDENTIFIER "},
        {"type of device", C::TypeOfDevice, Num(255), "DEVT_OTHER "},
        {"config information", C::ConfigurationInformation, Num(0), "ConfigurationInformation: * none * "},
        {"time stamp none", C::CCTimestamp, Num(0xFFFFFFFF), "<INVALID> "},
        {"raw 6 bytes", C::UserToUserField, Bytes({1, 2, 3, 4, 5, 6}), "<0x01020304 0506> "},
        {"raw 4 bytes", C::UserToUserField, Bytes({0xab, 2, 3, 4}), "<0xab020304> "},
        {"agent mask record", C::REMaskAgent, Bytes({0x05}), "<0x05> <Login,NotReady> "},
        {"call mask second byte", C::REMaskCall, Bytes({0, 0x03, 0, 0}), "<0x00030000> <Rtrv,SndDTMF> "},
        {"task id", C::TaskID, [](BaseElement& e) { static_cast<TaskIDType&>(e).Set(1, 2, 3); }, "1/2/3"},
        {"greeting type", C::GreetingType,
         [](BaseElement& e) { static_cast<STRINGElement&>(e).Set("abc"); }, "abc"},
        {"text", C::ClientID, [](BaseElement& e) { static_cast<STRINGElement&>(e).Set("dlr"); },
         "\"dlr\" "},
        {"call context", C::ExpandedCallContxt,
         [](BaseElement& e) {
             // Stores a plain variable x, then element 2 of array z; the header expected for these
             // two entries reports TotalBytes=13.
             auto& ecc = static_cast<ECCElement&>(e);
             ecc.Set("x", "y");
             ecc.Set("z", 2, "w");
         },
         "<TotalBytes=13> x=\"y\" z[2]=\"w\" "},
    };
    for (const RenderCase& c : cases) {
        auto e = CTICreateElement(c.cls, false, true);
        // A null element would be dereferenced by the setter, so ASSERT ends the test at the first
        // class the factory cannot build.
        ASSERT_NE(e, nullptr) << c.what;
        c.set(*e);
        // A fresh string per row keeps each expected text independent of earlier rows.
        std::string text;
        CTIFieldValueText(*e, text);
        EXPECT_EQ(text, c.expected) << c.what;
    }
}

// Only the hex prefix and the closing ") " are compared, because the part in parentheses is a
// local time that varies with the machine's time zone.
TEST(CTIRender, TimeStampShowsHexAndLocalTime) {
    auto e = CTICreateElement(CTIElementClass::CCTimestamp, false, true);
    e->SetNumber(0x5F000000);
    std::string text;
    CTIFieldValueText(*e, text);
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind("0x5f000000 (", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), ") ");
}

TEST(CTIRender, MessageTexts) {
    // Message type 6 renders with its name and empty parentheses.
    auto hb = CTICreateMessage(6);
    std::string text;
    CTIMessageText(*hb, text, 24);
    EXPECT_EQ(text, "MsgType:HEARTBEAT_CONF ()");

    auto open = CTICreateMessage(3);
    // Ids 1 and 2 come back in the prefix as InvokeID:0x10 and VersionNumber:24, and ids 432 and
    // 436 as ClientID and AgentID; the substring checks leave the order of later fields free.
    open->SetUINT(1, 0x10);
    open->SetUINT(2, 24);
    open->SetSTRING(432, "dlr");
    const uint8_t pw[] = {'s', 'e', 'c'};
    open->SetUNSPEC(433, pw, 3);
    open->SetSTRING(436, "agent7");
    text.clear();
    CTIMessageText(*open, text, 24);
    EXPECT_EQ(text.rfind("MsgType:OPEN_REQ (InvokeID:0x10 VersionNumber:24 ", 0), 0u) << text;
    EXPECT_NE(text.find("ClientID:\"dlr\" "), std::string::npos) << text;
    EXPECT_NE(text.find("AgentID:\"agent7\" "), std::string::npos);
    EXPECT_EQ(text.find("ClientPassword"), std::string::npos) << "passwords stay out of texts";
    EXPECT_EQ(text.back(), ')');

    // A hidden agent id stays out of exactly one rendering.
    open->FindElement(436, 0, false)->SetHidden(1);
    // The first rendering after SetHidden omits AgentID; the second shows it again.
    text.clear();
    CTIMessageText(*open, text, 24);
    EXPECT_EQ(text.find("AgentID:"), std::string::npos);
    text.clear();
    CTIMessageText(*open, text, 24);
    EXPECT_NE(text.find("AgentID:"), std::string::npos);
}

// CTIFieldText returns 1 when it writes the field and 0 while HideCallVariables(true) is in force,
// leaving the string empty.
TEST(CTIRender, HiddenCallVariablesVanish) {
    auto var = CTICreateElement(CTIElementClass::CallVariable1, false, true);
    static_cast<STRINGElement&>(*var).Set("v");
    std::string text;
    EXPECT_EQ(CTIFieldText(*var, text), 1);
    BaseElement::HideCallVariables(true);
    text.clear();
    EXPECT_EQ(CTIFieldText(*var, text), 0);
    // The switch is static on BaseElement, so it is turned back off before the last check to keep
    // later tests unaffected.
    BaseElement::HideCallVariables(false);
    EXPECT_EQ(text, "");
}

}  // namespace
