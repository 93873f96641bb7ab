/*
 * Checks the element dictionary and the message type table by reading them and building objects,
 * so no state is shared and the order does not matter. Ids 1 to 431 are the fixed part and carry
 * tag 0. Ids 432 to 723 float and carry tags 1 to 311. Lookups outside these ranges give
 * placeholder names or 0. The whole-table check walks every row and compares each one against the
 * by-id and by-tag lookups.
 */
#include "cti/CTIDictionary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cti/BaseMSG.h"
#include "cti/CTIFields.h"

// Id 0 and ids from 724 up share one placeholder name. 431 and 432 sit on either side of the
// fixed/floating split, so CTIIsFixedPart flips between them.
TEST(CTIDictionary, ElementNamesAndPartBoundary) {
    EXPECT_STREQ(BaseElement::ElementName(0), "*INVALID ELEMENT*");
    EXPECT_STREQ(BaseElement::ElementName(724), "*INVALID ELEMENT*");
    EXPECT_STREQ(BaseElement::ElementName(100000), "*INVALID ELEMENT*");
    EXPECT_STREQ(BaseElement::ElementName(431), "MaintenanceModeStatus");
    EXPECT_STREQ(BaseElement::ElementName(432), "ClientID");
    EXPECT_STREQ(BaseElement::ElementName(723), "BriselConfigIDElement");
    EXPECT_STREQ(BaseElement::ElementName(219), "payloadType");
    EXPECT_TRUE(CTIIsFixedPart(431));
    EXPECT_FALSE(CTIIsFixedPart(432));
}

// Fixed ids and unknown ids both report tag 0, so a 0 tag alone cannot tell them apart. Floating
// ids report their own tag, for example 432 gives 1 and 723 gives 311.
TEST(CTIDictionary, ElementTags) {
    struct {
        uint32_t id;
        uint32_t tag;
    } cases[] = {
        {0, 0},     {431, 0},   {724, 0},   {432, 1},  {511, 83},
        {589, 170}, {723, 311}, {549, 129}, {499, 61}, {611, 194},
    };
    for (auto c : cases) EXPECT_EQ(BaseElement::ElementTag(c.id), c.tag) << "element " << c.id;
}

// The placeholder is checked at a negative tag, at gaps such as 127 and 129, and just past the top
// at 312. Tag 256 is expected to give a spelling without asterisks.
TEST(CTIDictionary, TagNamesAndTagToElement) {
    EXPECT_STREQ(BaseMSG::TagName(0), "*INVALID TAG*");
    EXPECT_STREQ(BaseMSG::TagName(127), "*INVALID TAG*");
    EXPECT_STREQ(BaseMSG::TagName(129), "*INVALID TAG*");
    EXPECT_STREQ(BaseMSG::TagName(312), "*INVALID TAG*");
    EXPECT_STREQ(BaseMSG::TagName(-1), "*INVALID TAG*");
    EXPECT_STREQ(BaseMSG::TagName(256), "INVALID TAG");
    EXPECT_STREQ(BaseMSG::TagName(311), "BRISEL_CONFIG_ID_TAG");
    EXPECT_STREQ(BaseMSG::TagName(82), "NAMED_VARIABLE_TAG");
    EXPECT_STREQ(BaseMSG::TagName(83), "NAMED_ARRAY_TAG");
    EXPECT_STREQ(BaseMSG::TagName(170), "PRIORITY_TAG");

    // Tags 82 and 83 both resolve to 511, and 170 resolves to the fixed element 69, so the reverse
    // map is not one-to-one. 0 means the tag has no element.
    struct {
        int tag;
        uint32_t element;
    } cases[] = {
        {82, 511}, {83, 511}, {170, 69}, {129, 549}, {54, 0},  {55, 0}, {102, 0}, {103, 0},
        {104, 0},  {105, 0},  {106, 0},  {124, 0},   {256, 0}, {0, 0},  {312, 0}, {61, 499},
    };
    for (auto c : cases) EXPECT_EQ(CTITagElement(c.tag), c.element) << "tag " << c.tag;
}

// Every id 1-723 has one name; every floating id but 589 maps to its tag and
// back; the only tags whose element does not carry them are 82 and 170.
TEST(CTIDictionary, WholeTableInvariants) {
    // The count comes back through the pointer. There are 725 rows but only 723 distinct ids. All
    // 431 fixed ids are distinct, so the repeated ids are floating ones.
    int count = 0;
    const CTIElementInfo* rows = CTIDictionaryRows(&count);
    ASSERT_EQ(count, 431 + 294);
    std::set<uint32_t> ids;
    std::set<std::string> classNames;
    int fixedRows = 0;
    for (int i = 0; i < count; ++i) {
        const CTIElementInfo& r = rows[i];
        ids.insert(r.id);
        ASSERT_NE(r.name, nullptr);
        EXPECT_NE(std::string(r.name), "") << r.id;
        // By-id name lookup must give each row's own text, so rows that repeat an id must also
        // share its name.
        EXPECT_STREQ(CTIElementName(r.id), r.name);
        if (r.id < 432) {
            ++fixedRows;
            EXPECT_EQ(r.tag, 0) << r.id;
        } else {
            EXPECT_GE(r.tag, 1) << r.id;
            EXPECT_LE(r.tag, 311) << r.id;
            // 589 is skipped because tag 170 resolves to the fixed element 69, not to 589.
            if (r.id != 589) {
                EXPECT_EQ(CTITagElement(r.tag), r.id) << r.id;
            }
        }
        // Widths per kind.
        switch (r.kind) {
            case CTIKind::kUINT:
            case CTIKind::kINT:
                EXPECT_EQ(r.size, 4) << r.id;
                break;
            case CTIKind::kUSHORT:
            case CTIKind::kBOOL:
                EXPECT_EQ(r.size, 2) << r.id;
                break;
            case CTIKind::kUCHAR:
                EXPECT_EQ(r.size, 1) << r.id;
                break;
            case CTIKind::kTASKID:
                EXPECT_EQ(r.size, 12) << r.id;
                break;
            case CTIKind::kSTRING:
            case CTIKind::kUNSPEC:
            case CTIKind::kDATASTRUCT:
            case CTIKind::kECC:
                EXPECT_GT(r.size, 0) << r.id;
                break;
            case CTIKind::kNONE:
                EXPECT_EQ(r.gen, CTIClassGen::kNOCLASS) << r.id;
                break;
        }
        // A generated class needs a minimum version in 2..24 and a name used by no other row, so
        // two rows with the same id still need different class names.
        if (r.gen != CTIClassGen::kNOCLASS) {
            EXPECT_GE(r.minVersion, 2) << r.id;
            EXPECT_LE(r.minVersion, 24) << r.id;
            EXPECT_TRUE(classNames.insert(r.className).second) << "class twice: " << r.className;
        }
        if (r.kind == CTIKind::kBOOL) {
            EXPECT_GE(r.minVersion, 3) << r.id;
        }
    }
    EXPECT_EQ(fixedRows, 431);
    EXPECT_EQ(ids.size(), 723u);
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), 723u);

    // Each tag with an element must round-trip through that element's tag, with two exceptions. 82
    // resolves to 511, whose tag is 83. 170 resolves to 69, whose tag is 0.
    for (int tag = 1; tag <= CTI_MAX_TAG; ++tag) {
        uint32_t e = CTITagElement(tag);
        if (e == 0) continue;
        if (tag == 82 || tag == 170) {
            EXPECT_NE(CTIElementTag(e), static_cast<uint32_t>(tag));
        } else {
            EXPECT_EQ(CTIElementTag(e), static_cast<uint32_t>(tag)) << "tag " << tag;
        }
    }
    int noClass = 0;
    for (int i = 0; i < count; ++i) noClass += rows[i].gen == CTIClassGen::kNOCLASS;
    EXPECT_EQ(noClass, 20);
}

// A minVersion of 0 in a case means the version is not compared, as for the UCHAR rows.
TEST(CTIDictionary, FixedPartSpotChecks) {
    struct {
        uint32_t id;
        CTIKind kind;
        int size;
        int minVersion;
    } cases[] = {
        {69, CTIKind::kBOOL, 2, 3},     {382, CTIKind::kUCHAR, 1, 0},
        {383, CTIKind::kUCHAR, 1, 0},   {384, CTIKind::kUCHAR, 1, 0},
        {333, CTIKind::kTASKID, 12, 9}, {342, CTIKind::kTASKID, 12, 9},
        {83, CTIKind::kUSHORT, 2, 2},   {174, CTIKind::kUINT, 4, 2},
        {213, CTIKind::kUSHORT, 2, 2},  {332, CTIKind::kUINT, 4, 2},
        {416, CTIKind::kUNSPEC, 8, 10},
    };
    for (auto c : cases) {
        const CTIElementInfo* r = CTIElementInfoById(c.id);
        ASSERT_NE(r, nullptr) << c.id;
        EXPECT_EQ(r->kind, c.kind) << c.id;
        EXPECT_EQ(r->size, c.size) << c.id;
        if (c.minVersion) {
            EXPECT_EQ(r->minVersion, c.minVersion) << c.id;
        }
    }
    EXPECT_STREQ(CTIElementInfoById(83)->baseName, "CTIAgentState");
    EXPECT_STREQ(CTIElementInfoById(4)->className, "CTIPeripheralID");
}

TEST(CTIDictionary, ClassesBuildTheirRows) {
    // Every class of the dictionary builds a field with its row's id, size and version.
    int count = 0;
    const CTIElementInfo* rows = CTIDictionaryRows(&count);
    for (int i = 0; i < count; ++i) {
        const CTIElementInfo& r = rows[i];
        if (r.cls == CTIElementClass::None) continue;
        auto e = CTICreateElement(r.cls, false, true);
        ASSERT_NE(e, nullptr) << r.className;
        EXPECT_EQ(e->ElementId(), r.id) << r.className;
        EXPECT_EQ(e->Size(), r.size) << r.className;
        EXPECT_EQ(e->MinVersion(), r.minVersion) << r.className;
        // Id 649 is the one row whose built field reports kUSHORT in place of its row's kind.
        EXPECT_EQ(e->Kind(), r.id == 649 ? CTIKind::kUSHORT : r.kind) << r.className;
        EXPECT_EQ(e->Class(), r.cls) << r.className;
        // A newly built field reports itself present only when its id is Reserved.
        EXPECT_EQ(e->IsPresent(), r.id == CTIElem::Reserved) << r.className;
    }
    // CallState and CallDeviceConnState are two classes on element 499 (tag 61), which is one
    // source of a repeated id. AtcAgentID_Long is an AgentID_Long that keeps id 611.
    CTIField::CallState callState;
    CTIField::CallDeviceConnState connState;
    EXPECT_EQ(callState.ElementId(), 499u);
    EXPECT_EQ(BaseElement::ElementTag(callState.ElementId()), 61u);
    EXPECT_EQ(connState.ElementId(), 499u);
    CTIField::AtcAgentID_Long atc;
    EXPECT_EQ(atc.ElementId(), 611u);
    EXPECT_EQ(BaseElement::ElementTag(atc.ElementId()), 194u);
    EXPECT_NE(dynamic_cast<CTIField::AgentID_Long*>(&atc), nullptr);
    CTIField::SkillGroupState sgs;
    EXPECT_NE(dynamic_cast<CTIAgentState*>(&sgs), nullptr);
    EXPECT_EQ(sgs.MinVersion(), 2);
    CTIField::ClientPassword pw(true, true);
    EXPECT_FALSE(pw.IsShown());
}

// Names cover types 1 to 282. 0, 283, -1 and the gap at 219 give the placeholder. Every type in 1
// to 282 must have a type info, because its status is read without a null check.
TEST(CTIDictionary, MessageTypeNames) {
    EXPECT_STREQ(BaseMSG::MessageTypeName(0), "*INVALID*");
    EXPECT_STREQ(BaseMSG::MessageTypeName(283), "*INVALID*");
    EXPECT_STREQ(BaseMSG::MessageTypeName(-1), "*INVALID*");
    EXPECT_STREQ(BaseMSG::MessageTypeName(219), "*INVALID*");
    EXPECT_STREQ(BaseMSG::MessageTypeName(3), "OPEN_REQ");
    EXPECT_STREQ(BaseMSG::MessageTypeName(12), "CALL_RETREIVED_EVENT");
    EXPECT_STREQ(BaseMSG::MessageTypeName(282), "CONFIG_AGENT_SERVICE_EVENT");
    int built = 0;
    for (int t = 1; t <= 282; ++t)
        built += CTIMessageTypeInfoByType(t)->status == CTIMessageStatus::kBUILT;
    EXPECT_EQ(built, 255);  // and 241, whose class exists but is never built
    EXPECT_EQ(CTIMessageTypeInfoByType(241)->status, CTIMessageStatus::kINVALID);
    EXPECT_EQ(CTIMessageTypeInfoByType(66)->status, CTIMessageStatus::kNOT_IMPLEMENTED);
}
