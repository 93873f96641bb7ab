// Cost of a report on the caller's thread: build one record and hand it to
// the write queue (the queue here only frees it), and the record encoding
// alone.
#include <benchmark/benchmark.h>

#include "logging/OVL.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"

namespace {

// Frees each record at once and reports it accepted. This way only the caller-side build and
// hand-off are timed.
struct DiscardingQueue : OVLWriteQueueSink {
    bool Enqueue(OVLRecordPtr& record, bool) override {
        record.reset();
        return true;
    }
    void DrainForExit(uint32_t) override {}
};

void SetUpLibrary() {
    // Static so that it outlives every benchmark. Repeated calls just set the same values again.
    static DiscardingQueue queue;
    OVLLibrary& lib = OVLLibrary::Instance();
    lib.SetProcessName("dialer");
    lib.SetComputerName("host1");
    lib.SetInitialized(true);
    lib.SetDisplayValue(0);
    OVLSetWriteQueueSink(&queue);
}

void BM_TraceMessage(benchmark::State& state) {
    SetUpLibrary();
    for (auto _ : state) OVLTraceMessage("(PortMgr)\tAllocatePort(): port [%03d] allocated.", 17);
}
BENCHMARK(BM_TraceMessage);

void BM_TraceMessageLongText(benchmark::State& state) {
    SetUpLibrary();
    // 1500 characters passed through %s to measure formatting of a long argument.
    std::string text(1500, 'x');
    for (auto _ : state) OVLTraceMessage("%s", text.c_str());
}
BENCHMARK(BM_TraceMessageLongText);

void BM_EventMessageN2S1(benchmark::State& state) {
    SetUpLibrary();
    for (auto _ : state) OVLEventMessageN2S1(0x41010010, 0, 0, 7, -1, "text");
}
BENCHMARK(BM_EventMessageN2S1);

// Encodes the same five-string record repeatedly into one buffer. ClobberMemory keeps the writes
// from being optimized away.
void BM_EncodeRecord(benchmark::State& state) {
    OVLRecord record;
    OVLRecordFields f;
    f.processName = "dialer";
    f.computerName = "host1";
    f.stringCount = 5;
    for (auto& s : f.strings) s = "a piece of a trace line";
    for (auto _ : state) {
        benchmark::DoNotOptimize(OVLEncodeRecord(f, record.bytes));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EncodeRecord);

}  // namespace
