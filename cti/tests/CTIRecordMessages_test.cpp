// The record messages with nested arrays (regrouping after decoding, their
// own maximum length), the monitor-start rule, and the factory's answer for
// every type number.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "cti/CTIMessages.h"
#include "cti/tests/CTITestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frames at version 24: 4-byte floating headers.
struct Frame {
    Bytes b;
    Frame& u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    Frame& u16(uint32_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Frame& f16(int tag, uint32_t v) { return u16(tag).u16(2).u16(v); }
    Frame& f32(int tag, uint32_t v) { return u16(tag).u16(4).u32(v); }
    Frame& str(int tag, const std::string& s) {
        u16(tag).u16(static_cast<uint32_t>(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    Bytes framed(uint32_t type) const {
        Frame f;
        f.u32(static_cast<uint32_t>(b.size())).u32(type);
        f.b.insert(f.b.end(), b.begin(), b.end());
        return f.b;
    }
};

std::unique_ptr<BaseMSG> Decode(const Bytes& frame, int version = 24) {
    return BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), version);
}

Bytes Encode(BaseMSG& m, int version = 24) {
    Bytes out(12500);
    const int n = m.Encode(out.data(), static_cast<int>(out.size()), version, 1023, nullptr, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// One agent record as the server sends it: the record's fields, its skill
// groups (number, priority) and its media-routing domains (id, state).
void Agent(Frame& f, const std::string& login, const std::vector<uint32_t>& skills,
           const std::vector<uint32_t>& mrds) {
    f.f16(183, 1).str(190, login);
    f.f16(191, static_cast<uint32_t>(skills.size()));
    f.f16(261, static_cast<uint32_t>(mrds.size()));
    for (uint32_t s : skills) f.f32(62, s).f16(64, s % 10);
    for (uint32_t m : mrds) f.f32(262, m).f16(263, 3);
}

TEST(CTIConfigAgentEvent, SeveralAgentsRegroupAndEncodeToTheSameBytes) {
    Frame f;
    f.u16(3);
    Agent(f, "1001", {5001, 5002}, {1});
    Agent(f, "1002", {}, {});
    Agent(f, "1003", {5003, 5004, 5005}, {2, 4});
    const Bytes frame = f.framed(237);
    auto m = Decode(frame);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->ErrorCode(), 0) << m->FailingElementId();
    EXPECT_TRUE(m->IsValid());
    // Each record's skill groups sit in its own block of 100, its domains in 40.
    EXPECT_EQ(m->GetUINT(481, 0), 5001u);
    EXPECT_EQ(m->GetUINT(481, 1), 5002u);
    EXPECT_EQ(m->Present(481, 2), 0);
    EXPECT_EQ(m->Present(481, 100), 0);
    EXPECT_EQ(m->GetUINT(481, 200), 5003u);
    EXPECT_EQ(m->GetUINT(481, 202), 5005u);
    EXPECT_EQ(m->GetUSHORT(483, 202), 5u);
    EXPECT_EQ(m->Present(481, 203), 0);
    EXPECT_EQ(m->GetUINT(674, 0), 1u);
    EXPECT_EQ(m->Present(674, 1), 0);
    EXPECT_EQ(m->GetUINT(674, 80), 2u);
    EXPECT_EQ(m->GetUINT(674, 81), 4u);
    EXPECT_STREQ(m->GetSTRING(607, 2), "1003");
    EXPECT_EQ(Encode(*m), frame);
}

TEST(CTIConfigAgentEvent, CountsBeyondTheRecordsAreRefused) {
    TraceCapture trace;
    Frame tooMany;  // 101 skill groups in one record: more than its block
    tooMany.u16(1);
    std::vector<uint32_t> skills(101, 7);
    Agent(tooMany, "1001", skills, {});
    // 11 records where the message holds 10.
    Frame records;
    records.u16(11);
    for (int r = 0; r < 11; ++r) Agent(records, std::to_string(r), {}, {});
    for (const Bytes& frame : {tooMany.framed(237), records.framed(237)}) {
        trace.lines.clear();
        auto m = Decode(frame);
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->IsValid());
        EXPECT_EQ(m->ErrorCode(), 25);
        EXPECT_EQ(m->FailingElementId(), 608u);
        EXPECT_TRUE(
            trace.Contains("CONFIG_AGENT_EVENT record counts exceed the message, not regrouped"));
    }
    // Counts that fit the slots but exceed what arrived: the items are taken
    // from the last one back, and what is missing reads present and empty.
    Frame shortOf;
    shortOf.u16(2);
    Agent(shortOf, "1001", {}, {});
    shortOf.f16(183, 1).str(190, "1002").f16(191, 2).f16(261, 0).f32(62, 9).f16(64, 1);
    auto m = Decode(shortOf.framed(237));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetUINT(481, 100), 9u);
    EXPECT_EQ(m->Present(481, 101), 1);
    EXPECT_EQ(m->GetUINT(481, 101), 0u);
}

TEST(CTIConfigServiceEvent, MembersOfTheSecondRecordMoveToItsBlock) {
    Frame f;
    f.u16(2);
    f.f16(183, 1).f16(186, 3).f32(187, 11).f16(188, 1).f32(187, 12).f16(188, 2).f32(187, 13).f16(
        188, 3);
    f.f16(183, 1).f16(186, 2).f32(187, 21).f16(188, 1).f32(187, 22).f16(188, 2);
    auto m = Decode(f.framed(235));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->ErrorCode(), 0) << m->FailingElementId();
    EXPECT_EQ(m->GetUINT(604, 2), 13u);
    EXPECT_EQ(m->GetUINT(604, 10), 21u);
    EXPECT_EQ(m->GetUINT(604, 11), 22u);
    EXPECT_EQ(m->Present(604, 3), 0);
    EXPECT_EQ(m->Present(604, 4), 0);
    EXPECT_EQ(Encode(*m), f.framed(235));
}

TEST(CTIConfigTerminalEvent, AnInstrumentFollowsItsRecordsCount) {
    auto m = CTICreateMessage(276);
    m->SetUSHORT(379, 2);
    m->SetUSHORT(600, 1, 0);
    m->SetUSHORT(600, 1, 1);
    m->SetUSHORT(717, 1, 1);
    m->SetSTRING(437, "SEP0001", 10);
    ASSERT_EQ(m->Validate(24), 0);
    Frame f;
    f.u16(2).f16(183, 1).f16(183, 1).f16(305, 1).str(6, "SEP0001");
    EXPECT_EQ(Encode(*m), f.framed(276));
}

TEST(CTIConfigMaxLength, CountsOnlyThePresentFields) {
    auto agent = CTICreateMessage(237);
    EXPECT_EQ(agent->MaxLength(24), 0);
    agent->SetUSHORT(379, 1);
    EXPECT_EQ(agent->MaxLength(24), 2);
    agent->SetUSHORT(600, 1, 0);
    EXPECT_EQ(agent->MaxLength(24), 2 + 2 + 4);
    EXPECT_EQ(agent->MaxLength(19), 2 + 2 + 2);
    auto service = CTICreateMessage(282);
    service->SetUSHORT(379, 1);
    service->SetUSHORT(721, 3, 0);
    EXPECT_EQ(service->MaxLength(24), 2 + 2 + 4);
    // Any other record message counts every field it could carry.
    auto device = CTICreateMessage(238);
    EXPECT_GT(device->MaxLength(24), 1000);
}

// The four record messages regroup as their own behaviour, reached through
// the base class as the decoder reaches it; every other class keeps its
// fields where they are.
TEST(CTIConfigRegroup, EachRecordMessageRegroupsItself) {
    // A value for an item slot of any kind, and what it reads back as.
    auto put = [](BaseElement* e, uint32_t v) {
        if (e->Kind() == CTIKind::kSTRING)
            static_cast<STRINGElement*>(e)->Set(std::to_string(v).c_str());
        else
            e->SetNumber(v);
    };
    auto read = [](BaseElement* e) -> std::string {
        if (!e->IsPresent()) return "absent";
        if (e->Kind() == CTIKind::kSTRING) return static_cast<STRINGElement*>(e)->Text();
        uint32_t v = 0;
        e->GetNumber(v);
        return std::to_string(v);
    };
    for (int type : {235, 237, 276, 282}) {
        std::unique_ptr<BaseMSG> m = CTICreateMessage(type);
        const auto blocks = CTINestedBlocks(type);
        ASSERT_FALSE(blocks.empty()) << type;
        const CTINestedBlock& b = blocks.front();
        // Two records of one item each, as they arrive: occurrences 0 and 1.
        m->SetUSHORT(CTIElem::NumRecords, 2);
        m->FindElement(b.countId, 0, false)->SetNumber(1);
        m->FindElement(b.countId, 1, false)->SetNumber(1);
        for (int k = 0; k < b.itemCount; ++k) {
            put(m->FindElement(b.items[k], 0, false), 10 + k);
            put(m->FindElement(b.items[k], 1, false), 20 + k);
        }
        BaseMSG& base = *m;
        base.RegroupRecords();
        EXPECT_EQ(m->ErrorCode(), 0) << type;
        for (int k = 0; k < b.itemCount; ++k) {
            EXPECT_EQ(read(m->FindElement(b.items[k], 0, false)), std::to_string(10 + k)) << type;
            EXPECT_EQ(read(m->FindElement(b.items[k], 1, false)), "absent") << type;
            EXPECT_EQ(read(m->FindElement(b.items[k], b.block, false)), std::to_string(20 + k))
                << type;
        }
    }
    // A record message without nested lists is left as it is.
    auto device = CTICreateMessage(238);
    device->SetUSHORT(CTIElem::NumRecords, 2);
    device->RegroupRecords();
    EXPECT_EQ(device->ErrorCode(), 0);
    EXPECT_EQ(device->GetUSHORT(CTIElem::NumRecords), 2u);
}

// ---- task arrays and per-message versions ----

TEST(CTIAgentTasks, TaskIdsFillTheirOccurrencesAndNoMore) {
    struct Case {
        uint32_t type;
        size_t fixed;
    };
    for (const Case& c : {Case{256, 20}, Case{264, 12}}) {
        for (int count : {3, 256, 257}) {
            Frame f;
            f.b.assign(c.fixed, 0);
            for (int i = 0; i < count; ++i)
                f.u16(258).u16(12).u32(1).u32(2).u32(static_cast<uint32_t>(i));
            auto m = Decode(f.framed(c.type));
            ASSERT_NE(m, nullptr);
            if (count == 257) {
                EXPECT_EQ(m->ErrorCode(), 26) << c.type;
                EXPECT_EQ(m->FailingElementId(), 670u);
                EXPECT_EQ(m->FailingOccurrence(), 256);
                continue;
            }
            EXPECT_EQ(m->Present(670, count - 1), 1) << c.type;
            if (count < 256) {
                EXPECT_EQ(m->Present(670, count), 0) << c.type;
            }
            // Back out in occurrence order, the same bytes.
            m->SetValid(1);
            EXPECT_EQ(Encode(*m), f.framed(c.type)) << c.type << " " << count;
        }
    }
}

TEST(CTIMediaLogin, NewerFieldsStayOutOfOlderFrames) {
    auto m = CTICreateMessage(151);
    m->SetUINT(1, 1);
    m->SetINT(334, 2);
    m->SetINT(335, 3);
    m->SetUSHORT(336, 0);
    m->SetBOOL(337, 1);
    m->SetUINT(338, 1);
    m->SetSTRING(530, "info");
    m->SetSTRING(611, "long-agent-id");
    m->SetUINT(623, 5000);
    ASSERT_EQ(m->Validate(17), 0) << m->FailingElementId();
    const Bytes v17 = Encode(*m, 17);
    ASSERT_EQ(m->Validate(18), 0);
    const Bytes v18 = Encode(*m, 18);
    ASSERT_FALSE(v17.empty());
    // Version 18 adds the long agent id (tag 194) and the peripheral (tag 208).
    EXPECT_EQ(v18.size(), v17.size() + 2 + 14 + 2 + 4);
}

// ---- the monitor-start rule ----

TEST(CTIMonitorStart, ACallOrADeviceButNotBoth) {
    struct Case {
        uint32_t connType, monType;
        bool callFields, deviceId;
        int code;
        uint32_t element;
    };
    const Case cases[] = {
        {0, 0xFFFF, true, false, 0, 0},         // a call
        {0xFFFF, 0, false, true, 0, 0},         // a device
        {0, 0, true, true, 54, 16},             // both
        {0xFFFF, 0xFFFF, false, false, 6, 16},  // neither
        {0xFFFF, 0, false, false, 6, 505},      // a device without its id
        {0, 0xFFFF, false, false, 6, 14},       // a call without its fields
    };
    for (const Case& c : cases) {
        auto m = CTICreateMessage(93);
        m->SetUINT(1, 1);
        m->SetUINT(4, 1);
        m->SetUINT(6, 0);
        m->SetUINT(7, 0);
        m->SetUSHORT(16, c.connType);
        m->SetUSHORT(88, c.monType);
        m->SetUINT(14, 99);
        if (c.callFields) m->SetSTRING(455, "5000");
        if (c.deviceId) m->SetSTRING(505, "5001");
        EXPECT_EQ(m->Validate(24), c.code) << c.connType << "/" << c.monType;
        if (c.code) {
            EXPECT_EQ(m->FailingElementId(), c.element) << c.connType << "/" << c.monType;
        }
        // A received request is held to the same rule.
        EXPECT_EQ(m->ValidateIncoming(24), c.code);
    }
}

// ---- the factory for every type number ----

TEST(CTIFactory, EveryTypeYieldsItsClassOrItsLogLine) {
    TraceCapture trace;
    for (int type = 1; type <= 282; ++type) {
        trace.lines.clear();
        const CTIMessageTypeInfo* info = CTIMessageTypeInfoByType(type);
        ASSERT_NE(info, nullptr) << type;
        Frame empty;
        auto m = Decode(empty.framed(static_cast<uint32_t>(type)));
        // Only the factory's own lines count here, not the short body's.
        std::vector<std::string> lines;
        for (const std::string& l : trace.lines)
            if (l.find("BaseMSG::Decode - ") != std::string::npos) lines.push_back(l);
        const std::string notImplemented = "BaseMSG::Decode - Message type " +
                                           std::to_string(type) + " (" +
                                           BaseMSG::MessageTypeName(type) + ") not yet implemented";
        const std::string invalid =
            "BaseMSG::Decode - Invalid message type " + std::to_string(type);
        if (info->status == CTIMessageStatus::kINVALID) {
            EXPECT_EQ(m, nullptr) << type;
            EXPECT_EQ(lines, std::vector<std::string>{invalid}) << type;
        } else if (info->status == CTIMessageStatus::kNOT_IMPLEMENTED) {
            EXPECT_EQ(m, nullptr) << type;
            EXPECT_EQ(lines, std::vector<std::string>{notImplemented}) << type;
        } else {
            ASSERT_NE(m, nullptr) << type;
            EXPECT_EQ(m->MessageType(), static_cast<uint32_t>(type));
            EXPECT_EQ(m->MinVersion(), info->minVersion) << type;
            EXPECT_TRUE(lines.empty()) << type << ": " << lines.front();
        }
    }
}

}  // namespace
