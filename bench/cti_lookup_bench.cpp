// Field lookup in a CTI message: reading fields in chain order goes through
// the cursor slots; reading them in reverse walks the chain each time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "cti/BaseMSG.h"
#include "cti/CTIFields.h"

namespace {

// Forty fixed fields followed by the mask array (61 more).
class WideMSG : public BaseMSG {
public:
    WideMSG() : BaseMSG(2) {
        for (uint32_t id = 1; id <= 40; ++id) {
            const CTIElementInfo* row = CTIElementInfoById(id);
            if (row->cls == CTIElementClass::None) continue;
            m_ids[m_count++] = id;
            Append(CTICreateElement(row->cls, true, true));
        }
        Append(m_remask);
        SetMessageType(30);
    }
    uint32_t m_ids[40] = {};
    int m_count = 0;
    REMaskArray m_remask;
};

void BM_ReadInChainOrder(benchmark::State& state) {
    WideMSG m;
    for (auto _ : state) {
        for (int i = 0; i < m.m_count; ++i)
            benchmark::DoNotOptimize(m.FindElement(m.m_ids[i], 0, true));
        benchmark::DoNotOptimize(m.FindElement(CTIElem::RemaskAgentMask, 9, true));
    }
}
BENCHMARK(BM_ReadInChainOrder);

void BM_ReadInReverse(benchmark::State& state) {
    WideMSG m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.FindElement(CTIElem::RemaskAgentMask, 9, true));
        for (int i = m.m_count - 1; i >= 0; --i)
            benchmark::DoNotOptimize(m.FindElement(m.m_ids[i], 0, true));
    }
}
BENCHMARK(BM_ReadInReverse);

void BM_BuildAndSetCallContext(benchmark::State& state) {
    for (auto _ : state) {
        CTIField::ExpandedCallContxt ecc;
        for (int i = 0; i < 20; ++i) {
            char name[16];
            snprintf(name, sizeof name, "user.var%d", i);
            benchmark::DoNotOptimize(ecc.Set(name, "a value of moderate length"));
        }
    }
}
BENCHMARK(BM_BuildAndSetCallContext);

}  // namespace
