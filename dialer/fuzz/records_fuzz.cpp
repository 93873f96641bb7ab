// libFuzzer target for what the campaign manager sends as records: the first
// byte picks the kind (dialing-list record, personal-callback record,
// skill-group configuration record, port-map piece), the rest is the record,
// zero-padded to its size (the port-map piece is taken as it is). Each record
// is also filed into a group, dumped and closed, so every path a received
// record reaches is exercised.
//
// Run it with scripts/fuzz.sh (or by hand: dialer_records_fuzz -close_fd_mask=3 DIR).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dialer/config/CPortMapCollector.h"
#include "dialer/config/SkillGroupRecord.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"

namespace {

template <size_t N>
std::vector<uint8_t> Padded(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(N, 0);
    std::memcpy(out.data(), data, size < N ? size : N);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 400) return 0;
    CSkillGroupManager* mgr = CSkillGroupManager::Instance();
    const uint8_t kind = data[0] % 4;
    ++data;
    --size;
    std::string text;
    if (kind == 0) {
        auto bytes = Padded<dlr::kSize>(data, size);
        CSkillGroup* group = mgr->Get(7);
        if (group == nullptr) group = mgr->Add(new CSkillGroup(7));
        auto* c = new CCustomer(std::span<const uint8_t, dlr::kSize>(bytes.data(), dlr::kSize), 7);
        c->CustRec(text);
        c->IsValidCallDate();
        c->IsValidCallTime(0, 0);
        c->GetImportDateText();
        group->Add(c, true);
        group->DumpRecords(text);
        while (CCustomer* r = group->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED)) {
            group->Remove(r);
            r->SendToCampaignManager();
            delete r;
        }
    } else if (kind == 1) {
        auto bytes = Padded<pcb::kSize>(data, size);
        CSkillGroup* cb = mgr->Get(kCallbackSkillGroupID);
        auto* c = new CCustomer(std::span<const uint8_t, pcb::kSize>(bytes.data(), pcb::kSize));
        c->CustRec(text);
        c->IsValidCallTime(0, 0);
        cb->Add(c, true);
        cb->DumpRecords(text);
        cb->Remove(c);
        c->SendToCampaignManager();
        delete c;
    } else if (kind == 3) {
        // A port-map piece, then the end of the map.
        CPortMapCollector map;
        map.OnMessage(data, size);
        const uint8_t end[12] = {220};
        if (map.OnMessage(end, sizeof end) == CPortMapCollector::Result::Complete)
            text = map.PortNumberList();
    } else {
        auto bytes = Padded<sgr::kSize>(data, size);
        auto g = SkillGroupFromRecord(
            std::span<const uint8_t, sgr::kSize>(bytes.data(), sgr::kSize), 30, 0);
        g->DumpConfig(text);
        std::string header;
        g->DumpSummaryLine(text, header, 0);
        g->GetAgentsAvailableForDialer();
        g->IsPortCapacityReached();
        g->RefreshPredictive();
        mgr->Add(g.release());
        // The same bytes as a whole 280 message, counts unchecked by anyone before.
        ProcessSkillGroupsMessage(data, size, 30, 0);
    }
    // A fresh manager per input: nothing piles up between runs.
    CSkillGroupManager::DestroyInstance();
    return 0;
}
