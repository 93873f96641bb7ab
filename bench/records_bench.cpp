// Customer-record intake and the predictive step. Intake: one record batch
// (16 records of 248 bytes, as a campaign-manager message carries them)
// decoded and filed into a skill group per iteration; items are records.
// The group is emptied every 256 batches outside the timing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <vector>

#include "dialer/model/CCustomer.h"
#include "dialer/model/CKwoAlgorithm.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"

namespace {

// Skill group ID that is written at header offset 12 and registered with the manager. The lookup
// in the loop finds a group only because the two match.
constexpr int32_t kGroup = 5001;
constexpr int kRecords = 16;
// Bytes before the first record. Put32 fills three fields in it: a tag at 0, the record count at 4
// and the group ID at 12. Bytes 8 to 11 stay zero.
constexpr size_t kHeader = 16;

// Writes v as four little-endian bytes: 0x12345678 becomes 78 56 34 12. Shifting the uint32_t form
// makes negative values come out as their two's-complement bit pattern.
void Put32(uint8_t* p, int32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
// Reads back what Put32 wrote, so Get32 of Put32(v) gives v again, negatives included.
int32_t Get32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24);
}

// One zero-filled message of kHeader + 16 × dlr::kSize bytes. Each record's ID field at offset 0
// stays zero here and is written again on every iteration.
std::vector<uint8_t> MakeBatch() {
    std::vector<uint8_t> m(kHeader + kRecords * dlr::kSize, 0);
    Put32(&m[0], 230);
    Put32(&m[4], kRecords);
    Put32(&m[12], kGroup);
    for (int i = 0; i < kRecords; ++i) {
        uint8_t* r = &m[kHeader + i * dlr::kSize];
        Put32(r + 4, 77);  // campaign
        Put32(r + 8, 3);   // query rule
        std::memcpy(r + 16, "0049301234567", 13);
        std::memcpy(r + 40, "ACC-000042", 10);
        std::memcpy(r + 71, "Miller              ", 20);  // trailing blanks to trim
        std::memcpy(r + 122, "Alexandra", 9);
    }
    return m;
}

void BM_RecordIntake(benchmark::State& state) {
    // Starts from a fresh manager so no groups or records left by an earlier run in this process
    // are counted.
    CSkillGroupManager::DestroyInstance();
    CSkillGroupManager* mgr = CSkillGroupManager::Instance();
    auto* fresh = new CSkillGroup(kGroup);
    std::snprintf(fresh->CampaignName, sizeof fresh->CampaignName, "%s", "Bench");
    mgr->Add(fresh);
    std::vector<uint8_t> batch = MakeBatch();
    int32_t nextId = 1;
    int batches = 0;
    for (auto _ : state) {
        // A new batch: new record IDs.
        for (int i = 0; i < kRecords; ++i) Put32(&batch[kHeader + i * dlr::kSize], nextId++);

        // Decoded the way a received message would be: the count is checked against the length
        // before any record span is built. Here 16 records need exactly kHeader + 16 × kSize
        // bytes, which is the batch size.
        const uint8_t* p = batch.data();
        const size_t len = batch.size();
        const int32_t count = Get32(p + 4);
        if (Get32(p) != 230 || count < 0 || kHeader + static_cast<size_t>(count) * dlr::kSize > len)
            state.SkipWithError("bad batch");
        // The group is looked up from the header on every batch, so the lookup is part of the
        // timed intake.
        CSkillGroup* group = mgr->Get(Get32(p + 12));
        for (int32_t i = 0; i < count; ++i) {
            std::span<const uint8_t, dlr::kSize> rec(p + kHeader + i * dlr::kSize, dlr::kSize);
            auto* c = new CCustomer(rec, group->SkillGroupID);
            c->SetCampaignName(group->CampaignName);
            group->Add(c, true);
        }
        // The group grows by 16 records per batch, so it holds at most 4096 before the reset. mgr
        // must be fetched again because the old instance has just been destroyed.
        if (++batches % 256 == 0) {
            state.PauseTiming();
            CSkillGroupManager::DestroyInstance();
            mgr = CSkillGroupManager::Instance();
            auto* g = new CSkillGroup(kGroup);
            std::snprintf(g->CampaignName, sizeof g->CampaignName, "%s", "Bench");
            mgr->Add(g);
            state.ResumeTiming();
        }
    }
    // Items are records: each iteration files kRecords of them.
    state.SetItemsProcessed(state.iterations() * kRecords);
    CSkillGroupManager::DestroyInstance();
}
BENCHMARK(BM_RecordIntake);

// One predictive step that completes every time (pace 0), a correction step
// every fourth.
void BM_AlgorithmStep(benchmark::State& state) {
    // The same sample is used on every step, so each iteration times the step alone and builds no
    // input.
    auto a = CKwoAlgorithm::Create();
    a->Init();
    a->SetTarget(0.03, 1);
    a->SetPace(0);
    PredictiveSample s;
    s.attempts = 100;
    s.voice = 40;
    s.abandons = 2;
    s.todayVoice = 1000;
    s.todayAbandons = 20;
    s.correctionZone = true;
    s.portsPerAgent = 2.0;
    PredictiveResult r;
    double ratio = 0;
    for (auto _ : state) {
        // Handing both the result and ratio to DoNotOptimize keeps the compiler from dropping the
        // step as unused work.
        benchmark::DoNotOptimize(a->Step(ratio, s, r));
        benchmark::DoNotOptimize(ratio);
    }
}
BENCHMARK(BM_AlgorithmStep);

}  // namespace
