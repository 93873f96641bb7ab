// The cost of a call's answer detection per 20 ms packet (160 samples): the
// answering-machine detector and the fax-tone detector fed one decoded
// packet each, as the analysis manager feeds them. 4000 calls analysed at
// once on one core leave 5 us a packet for both. Each fixture plays as one
// call from its start; when it runs out a fresh pair of detectors starts the
// next call (a greeting's verdict, a fax's and a live answer's all count).
// The fax-tone detector with a tone present should cost at most 0.5 us a
// packet.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/BenchLogging.h"
#include "telephony/cpa/CAMDManager.h"
#include "telephony/cpa/CFaxToneDetector.h"
#include "telephony/tests/AudioFixtures.h"

namespace {

using namespace audiotest;

class NullListener : public CCPAListener {
public:
    void HandleCPAMessage(const CPAResult& r) override { benchmark::DoNotOptimize(r); }
};

CPAConfig Config() {
    CPAConfig c;
    c.portNumber = 1;
    c.answeringMachineDetection = true;
    c.faxDetection = true;
    c.terminatingToneDetection = true;
    c.activityMultiplier = 32;
    c.analysisPeriod = 1592;
    c.minSilencePeriod = 608;
    c.minNoiseFloor = 1000;
    c.maxNoiseFloor = 1000;
    c.noiseThresholdPeriod = 32;
    c.minValidSpeech = 112;
    c.minTermToneLength = 200;
    c.maxToneZeroCrossingDeviation = "0.6";
    c.maxToneEnergyDeviation = "0.1";
    return c;
}

Samples Fixture(int which) {
    const Samples line = Noise(1).Make(300, 8);
    switch (which) {
        case 0:  // a machine: greeting, beep
            return Join({line, Babble(4000), Silence(400), Tone(1000, 600, 8000), Silence(500)});
        case 1:  // a live answer
            return Join({line, Babble(500), Silence(1500)});
        case 2:  // fax
            return Join({line, Tone(2100, 3000, 8000, 450)});
        default:  // nobody
            return Noise(4).Make(5000, 60);
    }
}

const char* const kNames[] = {"machine", "live", "fax", "quiet"};

void BM_DetectorsPerPacket(benchmark::State& state) {
    bench::StartProcessLogging();
    const Samples audio = Fixture(static_cast<int>(state.range(0)));
    const size_t kPacket = 160;
    const size_t packets = audio.size() / kPacket;
    NullListener listener;
    const CPAConfig config = Config();
    std::unique_ptr<CAMDManager> amd;
    std::unique_ptr<CFaxToneDetector> fax;
    size_t at = packets;
    for (auto _ : state) {
        if (at == packets) {
            amd = std::make_unique<CAMDManager>();
            amd->Configure(&listener, config);
            fax = std::make_unique<CFaxToneDetector>();
            fax->SetListener(&listener);
            at = 0;
        }
        const int16_t* p = audio.data() + at * kPacket;
        amd->Feed(static_cast<int32_t>(kPacket), p);
        fax->Feed(static_cast<int32_t>(kPacket), p);
        ++at;
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectorsPerPacket)->DenseRange(0, 3);

// Each detector alone on the greeting.
void BM_AnswerDetectorPerPacket(benchmark::State& state) {
    bench::StartProcessLogging();
    const Samples audio = Fixture(0);
    const size_t packets = audio.size() / 160;
    NullListener listener;
    std::unique_ptr<CAMDManager> amd;
    size_t at = packets;
    for (auto _ : state) {
        if (at == packets) {
            amd = std::make_unique<CAMDManager>();
            amd->Configure(&listener, Config());
            at = 0;
        }
        amd->Feed(160, audio.data() + at * 160);
        ++at;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerDetectorPerPacket);

// The fax-tone detector alone, on the greeting (0) and on a steady tone
// after the line's noise (1): with the tone above its floor every block
// runs all eight filters.
void BM_FaxDetectorPerPacket(benchmark::State& state) {
    bench::StartProcessLogging();
    const bool tone = state.range(0) == 1;
    const Samples audio = tone ? Tone(2100, 3000, 8000, 450) : Fixture(0);
    const size_t packets = audio.size() / 160;
    NullListener listener;
    CFaxToneDetector fax;
    fax.SetListener(&listener);
    if (tone) {
        const Samples line = Noise(1).Make(300, 8);
        for (size_t at = 0; at + 160 <= line.size(); at += 160) fax.Feed(160, line.data() + at);
    }
    size_t at = 0;
    for (auto _ : state) {
        fax.Feed(160, audio.data() + at * 160);
        if (++at == packets) at = 0;
    }
    state.SetLabel(tone ? "tone" : "greeting");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FaxDetectorPerPacket)->Arg(0)->Arg(1);

// The yardstick: a plain sum of a packet's squares.
void BM_SumOfSquaresPerPacket(benchmark::State& state) {
    const Samples audio = Tone(2100, 3000, 8000, 450);
    const size_t packets = audio.size() / 160;
    size_t at = 0;
    for (auto _ : state) {
        const int16_t* p = audio.data() + at * 160;
        double sum = 0;
        for (int i = 0; i < 160; ++i) sum += static_cast<double>(p[i]) * p[i];
        benchmark::DoNotOptimize(sum);
        if (++at == packets) at = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SumOfSquaresPerPacket);

}  // namespace
