// Shared by the record and skill-group tests: records built byte by byte at
// hand-written offsets, fake dialer services, and a fixture with the
// logging capture, a manual clock and a fresh skill-group manager.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dialer/model/CCustomer.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupServices.h"
#include "logging/tests/OVLTestSupport.h"

namespace dialertest {

// Writes v's four bytes at p[off..off+3], least significant first. The cast to uint32_t keeps the
// shift defined for negative values, so -300 (0xFFFFFED4) is stored as D4 FE FF FF.
inline void Le32(uint8_t* p, size_t off, int32_t v) {
    for (int i = 0; i < 4; ++i)
        p[off + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
// Two bytes, low byte first, so 3 is stored as 03 00.
inline void Le16(uint8_t* p, size_t off, uint16_t v) {
    p[off] = static_cast<uint8_t>(v);
    p[off + 1] = static_cast<uint8_t>(v >> 8);
}
// Works the same way as Le32 over eight bytes, for the 64-bit window times and the import value.
inline void Le64(uint8_t* p, size_t off, int64_t v) {
    for (int i = 0; i < 8; ++i)
        p[off + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
// Reads back a Le32 value by OR-ing four bytes, lowest first, then reinterpreting the result as
// signed, so FF FF FF FF reads as -1.
inline int32_t Rd32(const uint8_t* p, size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{p[off + i]} << (8 * i);
    return static_cast<int32_t>(v);
}
// Copies only the string's bytes, with no terminator. The array is zero-filled, so a string
// shorter than its field ends in zeros, and the caller keeps it within the gap before the next
// offset.
inline void Text(uint8_t* p, size_t off, const std::string& s) {
    std::memcpy(p + off, s.data(), s.size());
}

// 2024-03-07 13:05:09 UTC, the fixture clock's start.
inline constexpr int64_t kNow = 1709816709;

// Field values for one 248-byte record. The window defaults to an hour either side of kNow, and
// the date parts left at 0 stay zero in the bytes.
struct Dlr {
    int32_t id = 1, campaign = 10, rule = 20, work = 0;
    std::string phone = "5551234", account = "ACC-1", last = "Smith", first = "Ann";
    int32_t gmt = 19;
    int64_t start = kNow - 3600, end = kNow + 3600;
    int32_t dst = 0;
    int32_t sy = 0;
    uint16_t sm = 0, sd = 0;
    int32_t ey = 0;
    uint16_t em = 0, ed = 0;
    int32_t phoneIndex = 0;
    int64_t import = 0;
};

// Starts from a zeroed array, so every byte not written stays 0: 180..183, 220..227 and 240..247.
// The text fields get widths from their gaps: phone 24, account 31, last 51, first 54.
inline std::array<uint8_t, 248> MakeDlr(const Dlr& d) {
    std::array<uint8_t, 248> r{};
    uint8_t* p = r.data();
    Le32(p, 0, d.id);
    Le32(p, 4, d.campaign);
    Le32(p, 8, d.rule);
    Le32(p, 12, d.work);
    Text(p, 16, d.phone);
    Text(p, 40, d.account);
    Text(p, 71, d.last);
    Text(p, 122, d.first);
    Le32(p, 176, d.gmt);
    Le64(p, 184, d.start);
    Le64(p, 192, d.end);
    Le32(p, 200, d.dst);
    Le32(p, 204, d.sy);
    Le16(p, 208, d.sm);
    Le16(p, 210, d.sd);
    Le32(p, 212, d.ey);
    Le16(p, 216, d.em);
    Le16(p, 218, d.ed);
    Le32(p, 228, d.phoneIndex);
    Le64(p, 232, d.import);
    return r;
}

struct Pcb {
    int32_t callbackListId = 500, dialingListId = 0, busyRetry = 60, noAnswerRetry = 120, mode = 0;
    int32_t gmt = -300;
    int64_t start = kNow - 3600, end = kNow + 3600;
    std::string phone = "5559876", account = "ACC-2", last = "Jones", first = "Bob";
    std::string agent = "agent7", vdn = "7000", campaign = "PCB-Campaign";
};

// Same scheme for the 288-byte callback record. Campaign at 252 may use up to 36 bytes before the
// end.
inline std::array<uint8_t, 288> MakePcb(const Pcb& c) {
    std::array<uint8_t, 288> r{};
    uint8_t* p = r.data();
    Le32(p, 0, c.callbackListId);
    Le32(p, 4, c.dialingListId);
    Le32(p, 8, c.busyRetry);
    Le32(p, 12, c.noAnswerRetry);
    Le32(p, 16, c.mode);
    Le32(p, 20, c.gmt);
    Le64(p, 24, c.start);
    Le64(p, 32, c.end);
    Text(p, 40, c.phone);
    Text(p, 64, c.account);
    Text(p, 95, c.last);
    Text(p, 146, c.first);
    Text(p, 197, c.agent);
    Text(p, 229, c.vdn);
    Text(p, 252, c.campaign);
    return r;
}

// Each operation records its call or returns a field that the test sets, so a test steers the code
// under test and then inspects requests, released and sent.
struct FakeServices : CSkillGroupServices {
    int32_t state = 0;
    int32_t canceledInAbandoned = 0;
    std::string debugPhone;
    bool failSends = false;
    std::vector<std::vector<uint8_t>> sent;
    struct Request {
        int32_t id;
        int32_t group;
        int32_t count;
    };
    std::vector<Request> requests;

    int32_t DialerState() override { return state; }
    int32_t EnableCanceledInAbandonedRate() override { return canceledInAbandoned; }
    std::string DebugPhone() override { return debugPhone; }
    void RequestReserve(int32_t id, CSkillGroup& g, int32_t count) override {
        requests.push_back({id, g.SkillGroupID, count});
    }
    // Dials go into the same list as reservations under the fixed id 2070, so one vector shows the
    // order of both.
    void RequestDial(CSkillGroup& g, int32_t count) override {
        requests.push_back({2070, g.SkillGroupID, count});
    }
    std::vector<int32_t> released;  // groups whose records were released (0: all)
    // A null group is recorded as 0.
    void PostReleaseRecords(CSkillGroup* g) override {
        released.push_back(g ? g->SkillGroupID : 0);
    }
    // With failSends set, every send returns kNoLink and nothing is kept. Otherwise a copy of the
    // bytes is appended and 0 is returned.
    int32_t SendToCampaignManager(const uint8_t* data, size_t length) override {
        if (failSends) return kNoLink;
        sent.emplace_back(data, data + length);
        return 0;
    }
};

class DialerDataTest : public ovltest::OVLTest {
protected:
    void SetUp() override {
        OVLTest::SetUp();
        SetSkillGroupServices(&services);
    }
    void TearDown() override {
        // Destroying the singleton here gives every test a fresh manager. This happens while the
        // fake services are still installed; they are cleared afterwards.
        CSkillGroupManager::DestroyInstance();
        SetSkillGroupServices(nullptr);
        OVLTest::TearDown();
    }
    // Moves the manual clock to Unix time t.
    void SetNow(int64_t t) { clock.SetFileTime(FileTimeFromUnix(t)); }
    // A group in the manager.
    CSkillGroup* MakeGroup(int32_t id, int32_t mode = SG_MODE_PREDICTIVE) {
        // The test returns whatever Add returns, so it uses the pointer the manager holds.
        auto* g = new CSkillGroup(id);
        g->Mode = mode;
        g->Type = SG_TYPE_OUTBOUND;
        return CSkillGroupManager::Instance()->Add(g);
    }
    CCustomer* NewRecord(const Dlr& d, int32_t group) {
        auto bytes = MakeDlr(d);
        return new CCustomer(std::span<const uint8_t, 248>(bytes), group);
    }
    CCustomer* NewCallback(const Pcb& c) {
        auto bytes = MakePcb(c);
        return new CCustomer(std::span<const uint8_t, 288>(bytes));
    }
    // Takes the first argument of each captured file-log record.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const auto& r : sinks.file) out.push_back(ovltest::Args(r.data())[0]);
        return out;
    }
    // rfind with position 0 acts as a starts-with test, so only a line beginning with prefix
    // counts.
    bool Logged(const std::string& prefix) {
        for (const auto& l : Lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    FakeServices services;
};

}  // namespace dialertest
