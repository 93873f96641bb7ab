// CTI codec cost at protocol version 24: encoding and decoding (factory,
// fixed and floating parts, incoming validation) of a call-delivered event, an
// agent-state event, an agent-state answer with 20 skill groups and a
// skill-group statistics answer with all its counters, beside a plain copy of
// the same frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cti/CTIDecoder.h"
#include "cti/CTIEncoder.h"
#include "cti/CTIMessages.h"
#include "cti/CTIValidate.h"

namespace {

constexpr int kVersion = 24;

// Builds a call-delivered event through the factory by type number, sets its numeric fields by
// element id, then fills the floating part with strings and two name/value pairs stored under the
// same id 511, so each encode and decode covers both the fixed and the floating parts.
std::unique_ptr<BaseMSG> CallEvent() {
    auto m = CTICreateMessage(9);
    m->SetUINT(87, 1);           // MonitorID
    m->SetUINT(4, 5000);         // CTIPeripheralID
    m->SetUSHORT(10, 17);        // PeripheralType
    m->SetUSHORT(16, 1);         // ConnectionDeviceIDType
    m->SetUINT(14, 16777300);    // ConnectionCallID
    m->SetUSHORT(49, 0);
    m->SetUSHORT(50, 1);
    m->SetUINT(17, 0xFFFFFFFF);
    m->SetUINT(18, 0xFFFFFFFF);
    m->SetUINT(25, 101);
    m->SetUINT(26, 5001);
    m->SetUSHORT(53, 1);
    // Four fields share one value, so they are set in a single loop.
    for (uint32_t id : {19u, 20u, 21u, 22u}) m->SetUSHORT(id, 0);
    m->SetUSHORT(23, 2);         // LocalConnectionState
    m->SetUSHORT(24, 22);        // EventCause
    m->SetUSHORT(163, 2);
    m->SetUSHORT(164, 0);
    m->SetSTRING(455, "16777300");
    m->SetSTRING(456, "4001");
    m->SetSTRING(457, "5551234567");
    m->SetSTRING(458, "4001");
    m->SetSTRING(438, "5551234567");
    m->SetSTRING(440, "8005550100");
    m->SetSTRING(441, "4001");
    m->SetSTRING(443, "campaign-17");
    m->SetSTRING(444, "record-998877");
    m->SetSTRING(445, "outbound");
    m->SetECC(511, "user.campaign", "spring");
    m->SetECC(511, "user.customer", "000123456");
    return m;
}

// Every numeric field gets the same neutral value (7 or 3), since only the frame's shape matters
// for the timing. The four repeated fields 481 to 484 each carry two occurrences.
std::unique_ptr<BaseMSG> AgentStateEvent() {
    auto m = CTICreateMessage(30);
    for (uint32_t id : {87u, 4u, 96u, 42u, 25u, 26u, 334u, 351u, 338u, 335u, 368u, 423u, 657u})
        m->SetUINT(id, 7);
    for (uint32_t id : {10u, 83u, 53u, 11u, 58u, 336u}) m->SetUSHORT(id, 3);
    m->SetUSHORT(417, 2);
    m->SetSTRING(436, "agent7");
    m->SetSTRING(435, "4001");
    m->SetSTRING(437, "4001");
    // The last argument is the occurrence index, so iteration i fills the i-th copy of each
    // repeated field.
    for (int i = 0; i < 2; ++i) {
        m->SetINT(481, 100 + i, i);
        m->SetUINT(482, 5000 + static_cast<uint32_t>(i), i);
        m->SetUSHORT(483, 1, i);
        m->SetUSHORT(484, 3, i);
    }
    return m;
}

std::unique_ptr<BaseMSG> AgentStateAnswer() {
    auto m = CTICreateMessage(37);
    m->SetUINT(1, 42);
    m->SetUSHORT(11, 3);
    // The loop below fills exactly this many occurrences, so the declared count and the stored
    // occurrences agree.
    m->SetUSHORT(57, 20);  // NumSkillGroups
    for (uint32_t id : {334u, 351u, 338u, 335u, 368u, 423u}) m->SetUINT(id, 7);
    m->SetUSHORT(336, 1);
    m->SetSTRING(436, "agent7");
    m->SetSTRING(435, "4001");
    m->SetSTRING(437, "4001");
    for (int i = 0; i < 20; ++i) {
        m->SetINT(481, 100 + i, i);
        m->SetUINT(482, 5000 + static_cast<uint32_t>(i), i);
        m->SetUSHORT(483, 1, i);
        m->SetUSHORT(484, 3, i);
    }
    return m;
}

// Every one of its 149 counters set.
std::unique_ptr<BaseMSG> SkillGroupStatistics() {
    auto m = CTICreateMessage(115);
    uint32_t value = 1;
    // Walks the element chain from Head() through Next() until null and gives each element the
    // next number in turn (1, 2, 3, ...), so no two counters hold the same value.
    for (BaseElement* e = m->Head(); e; e = e->Next()) e->SetNumber(value++);
    return m;
}

// Produces the wire frame that Decode and Copy use. It returns an empty vector when validation
// fails or the encoder reports no bytes, and callers test for that.
std::vector<uint8_t> Frame(BaseMSG& m) {
    if (m.Validate(kVersion) != 0) return {};
    std::vector<uint8_t> out(12500);
    const int n = CTIEncode(m, out.data(), 12500, kVersion, 1023, nullptr, 0);
    // The encoder's return value is the frame length. Zero or a negative result leaves the vector
    // empty, for example n = -1 gives size 0.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Validation runs once, before the loop, so an invalid message skips the benchmark instead of
// being timed. Each iteration then times only CTIEncode into the same reused 12500-byte buffer.
void Encode(benchmark::State& state, std::unique_ptr<BaseMSG> (*make)()) {
    auto m = make();
    if (m->Validate(kVersion) != 0) {
        state.SkipWithError("message not valid");
        return;
    }
    std::vector<uint8_t> out(12500);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CTIEncode(*m, out.data(), 12500, kVersion, 1023, nullptr, 0));
        // Makes the compiler treat the buffer as read, so the writes into it cannot be dropped.
        benchmark::ClobberMemory();
    }
}

// One decode runs before timing to prove the frame is non-empty and decodes to a valid message.
// The frame size is reported as a counter.
void Decode(benchmark::State& state, std::unique_ptr<BaseMSG> (*make)()) {
    auto m = make();
    const std::vector<uint8_t> frame = Frame(*m);
    auto check = CTIDecode(frame.data(), static_cast<int>(frame.size()), kVersion);
    if (frame.empty() || !check || !check->IsValid()) {
        state.SkipWithError("frame does not decode");
        return;
    }
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    for (auto _ : state) {
        // Each iteration builds a new decoded message, and it is destroyed at the end of the
        // iteration, so the timed cost includes allocation and teardown.
        auto d = CTIDecode(frame.data(), static_cast<int>(frame.size()), kVersion);
        benchmark::DoNotOptimize(d.get());
    }
}

// Baseline for Decode: a byte copy of the same frame length into a buffer sized once outside the
// loop.
void Copy(benchmark::State& state, std::unique_ptr<BaseMSG> (*make)()) {
    auto m = make();
    const std::vector<uint8_t> frame = Frame(*m);
    std::vector<uint8_t> out(frame.size());
    for (auto _ : state) {
        memcpy(out.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
}

// Building the empty message that a decode starts from (part of Decode).
void Construct(benchmark::State& state, int type) {
    // Each iteration creates and destroys one empty message of the given type.
    for (auto _ : state) {
        auto m = CTICreateMessage(type);
        benchmark::DoNotOptimize(m.get());
    }
}

// The type numbers match the factories CallEvent and AgentStateEvent use, so Construct isolates
// the part of their decode cost that comes before any field is read.
BENCHMARK_CAPTURE(Construct, call_delivered_event, 9);
BENCHMARK_CAPTURE(Construct, agent_state_event, 30);
BENCHMARK_CAPTURE(Encode, call_delivered_event, CallEvent);
BENCHMARK_CAPTURE(Decode, call_delivered_event, CallEvent);
BENCHMARK_CAPTURE(Copy, call_delivered_event, CallEvent);
BENCHMARK_CAPTURE(Encode, agent_state_event, AgentStateEvent);
BENCHMARK_CAPTURE(Decode, agent_state_event, AgentStateEvent);
BENCHMARK_CAPTURE(Copy, agent_state_event, AgentStateEvent);
// The two answers are only decoded, not encoded or copied.
BENCHMARK_CAPTURE(Decode, query_agent_state_conf_20_groups, AgentStateAnswer);
BENCHMARK_CAPTURE(Decode, skill_group_statistics_conf, SkillGroupStatistics);

}  // namespace
