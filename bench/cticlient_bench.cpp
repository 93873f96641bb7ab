// The CTI client's receive road: frames of a realistic mix (a dialer port's
// call from begin to end, agent state changes, skill-group statistics) are
// decoded and validated as the receive thread does, dispatched to the call
// manager and fired to a counting listener; events per second on one core.
// And the make-call request: built, registered, validated and encoded.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "cti/CTIMessages.h"
#include "cticlient/CCTIRequestBuilder.h"
#include "cticlient/CCallMgrBase.h"

namespace {

// Every frame is validated, encoded and decoded at this one version. kPeripheral is both the id
// written into each frame and the id the connection reports. kPorts sets how many ports, and so
// how many stations, the mix covers.
constexpr int kVersion = 24;
constexpr uint16_t kPeripheral = 5000;
constexpr int kPorts = 200;

// Validates and encodes like the connection, then drops the frame.
class EncodingConnection : public ICTIConnection {
public:
    void SetListener(ICTIProxyListener*) override {}
    // Rejects a message that fails validation before encoding it. The encoded length goes into
    // bytes, which is later averaged per request.
    bool ProcessCommand(BaseMSG& m, int) override {
        if (m.Validate(kVersion) != 0) return false;
        bytes += m.Encode(frame, sizeof frame, kVersion, 0x3FF, nullptr, 0);
        return true;
    }
    bool HandleMaintenanceMessage(BaseMSG&) override { return true; }
    uint16_t PeripheralID() const override { return kPeripheral; }
    void Shutdown() override {}
    uint8_t frame[12500];
    uint64_t bytes = 0;
};

class Ports : public CCallManagerOwner {
public:
    // Stations "1000" to "1199" map to ports 0 to 199, matching the device ids the mix writes into
    // its call frames.
    Ports() {
        for (int i = 0; i < kPorts; ++i) stations[std::to_string(1000 + i)] = i;
    }
    // Delegates to the four-argument overload and discards its flag.
    bool FindStation(const char* s, int32_t& port, int32_t& context) override {
        bool r;
        return FindStation(s, port, context, r);
    }
    // Context is always 0 and the flag always false. For an unknown station it returns false and
    // leaves port untouched.
    bool FindStation(const char* s, int32_t& port, int32_t& context, bool& r) override {
        context = 0;
        r = false;
        auto it = stations.find(s);
        if (it == stations.end()) return false;
        port = it->second;
        return true;
    }
    std::map<std::string, int32_t> stations;
};

class Active : public CDialerStateSource {
public:
    // Always reports the same dialer state value.
    int32_t GetDialerState() override { return 4; }
};

class Counter : public CEventListener {
public:
    // Counts every event fired to it. The total becomes records/event.
    bool OnEvent(void*) override {
        ++count;
        return true;
    }
    uint64_t count = 0;
};

// Every mandatory field not set takes a neutral value.
void Fill(BaseMSG& m) {
    // For each element it skips fields that are optional, already set, or newer than kVersion.
    // Missing strings become empty at their own occurrence. Missing numbers become 0, except
    // EventCause (0xFFFF) and SystemEventID (1). ECC and unspecified kinds are left unset.
    m.ForEachElement([&](BaseElement* e) {
        if (!e->IsMandatory() || e->IsPresent() || e->MinVersion() > kVersion) return true;
        if (e->Kind() == CTIKind::kSTRING)
            m.SetSTRING(e->ElementId(), "", e->Occurrence());
        else if (e->Kind() != CTIKind::kECC && e->Kind() != CTIKind::kUNSPEC)
            e->SetNumber(e->ElementId() == CTIElem::EventCause      ? 0xFFFF
                         : e->ElementId() == CTIElem::SystemEventID ? 1
                                                                    : 0);
        return true;
    });
}

// Fill runs before Validate so mandatory fields are present. The validation result is not checked
// here, and a non-positive encode result gives an empty frame, which the benchmark rejects.
std::vector<uint8_t> Frame(BaseMSG& m) {
    Fill(m);
    std::vector<uint8_t> f(12500);
    m.Validate(kVersion);
    const int n = m.Encode(f.data(), static_cast<int>(f.size()), kVersion, 0x3FF, nullptr, 0);
    f.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return f;
}

// Only delivered and established events get a connection state, and the answering device is set
// only when one is passed.
std::vector<uint8_t> CallFrame(int type, uint32_t callId, const char* device, uint16_t state,
                               const char* answering) {
    auto m = CTICreateMessage(type);
    m->SetUINT(CTIElem::PeripheralID, kPeripheral);
    m->SetUINT(CTIElem::ConnectionCallID, callId);
    m->SetSTRING(CTIElem::ConnectionDeviceID, device);
    if (type == CallDeliveredEventMSG::kType || type == CallEstablishedEventMSG::kType)
        m->SetUSHORT(CTIElem::LocalConnectionState, state);
    if (answering) m->SetSTRING(CTIElem::AnsweringDeviceID, answering);
    return Frame(*m);
}

// Per port: begin, delivered, established, cleared, end; then an agent
// going talking and available, and a skill group's statistics.
std::vector<std::vector<uint8_t>> Mix() {
    // Each port adds eight frames: five call frames, two agent-state events and one statistics
    // answer, so 200 ports give 1600 frames. Port 3, for example, uses station "1003", extension
    // "5003" and call id 70003.
    std::vector<std::vector<uint8_t>> frames;
    for (int p = 0; p < kPorts; ++p) {
        const std::string station = std::to_string(1000 + p);
        const std::string ext = std::to_string(5000 + p);
        const uint32_t call = 70000 + static_cast<uint32_t>(p);
        frames.push_back(CallFrame(20, call, station.c_str(), 0, nullptr));
        frames.push_back(CallFrame(9, call, station.c_str(), 2, nullptr));
        frames.push_back(CallFrame(10, call, station.c_str(), 3, ext.c_str()));
        frames.push_back(CallFrame(13, call, station.c_str(), 0, nullptr));
        frames.push_back(CallFrame(24, call, station.c_str(), 0, nullptr));
        for (uint16_t state : {4, 3}) {
            AgentStateEventMSG a;
            a.SetUINT(CTIElem::PeripheralID, kPeripheral);
            a.SetUSHORT(CTIElem::AgentState, state);
            a.SetSTRING(CTIElem::AgentInstrument, ext.c_str());
            char agent[16];
            std::snprintf(agent, sizeof agent, "agent%d", p);
            a.SetSTRING(CTIElem::AgentID, agent);
            frames.push_back(Frame(a));
        }
        QuerySkillGroupStatisticsConfMSG s;
        // Spreads the statistics over twenty skill groups, 0 to 19.
        s.SetUINT(CTIElem::SkillGroupID, static_cast<uint32_t>(p % 20));
        s.SetUINT(CTIElem::AgentsTalkingIn, 3);
        s.SetUINT(CTIElem::CallsQNow, 2);
        frames.push_back(Frame(s));
    }
    return frames;
}

void BM_ReceivedEventsToTheDialer(benchmark::State& state) {
    Ports ports;
    Active active;
    Counter counter;
    // The call manager takes ownership of the connection and resolves station names through ports.
    CCallMgrBase calls(&ports, std::make_unique<EncodingConnection>());
    calls.SetDialerStateSource(&active);
    calls.Listeners().AddListener(&counter);
    const auto frames = Mix();
    // Checks every frame before timing, so an encode failure is reported instead of being
    // measured.
    for (const auto& f : frames)
        if (f.empty()) state.SkipWithError("a frame of the mix did not encode");
    uint64_t messages = 0;
    for (auto _ : state) {
        for (const auto& f : frames) {
            // Each pass decodes every frame afresh, so decoding is timed together with dispatch
            // and firing.
            auto m = BaseMSG::Decode(f.data(), static_cast<int>(f.size()), kVersion);
            if (!m || m->ErrorCode() != 0) {
                state.SkipWithError("a frame did not decode");
                break;
            }
            calls.OnMessage(*m);
        }
        // Counts decoded frames per pass. As a rate, this gives events per second.
        messages += frames.size();
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    // The divisor is clamped to 1, so a run with no messages divides by one instead of zero.
    state.counters["records/event"] =
        static_cast<double>(counter.count) / static_cast<double>(messages ? messages : 1);
    // Every call in the mix is begun and ended, so calls left in the table after the run mark it
    // as an error.
    if (calls.GetCallCount() != 0) state.SkipWithError("calls left in the table");
}
BENCHMARK(BM_ReceivedEventsToTheDialer)->Unit(benchmark::kMillisecond);

void BM_MakeCallRequest(benchmark::State& state) {
    // The raw pointer is taken before ownership moves into the call manager, so the builder and
    // the final bytes figure use the same connection.
    auto conn = std::make_unique<EncodingConnection>();
    EncodingConnection* raw = conn.get();
    // No station owner is given, because only requests are built here.
    CCallMgrBase calls(nullptr, std::move(conn));
    CCTIRequestBuilder builder(&calls, raw);
    uint32_t invoke = 0;
    for (auto _ : state) {
        if (!builder.MakeCall(3, "5001", "0612345678", "12", true)) {
            state.SkipWithError("make call refused");
            break;
        }
        // Its answer would free the pending record.
        invoke = invoke % CCTIRequestBuilder::kMaxInvokeID + 1;
        calls.RemoveCall(static_cast<int32_t>(invoke + CCTIRequestBuilder::kKeyDevice));
    }
    // Average encoded bytes per make-call request.
    state.counters["bytes/request"] =
        static_cast<double>(raw->bytes) / static_cast<double>(state.iterations());
    // Any record still pending means the removal keys did not match the registered ones.
    if (calls.GetCallCount() != 0) state.SkipWithError("pending records left");
}
BENCHMARK(BM_MakeCallRequest);

}  // namespace
