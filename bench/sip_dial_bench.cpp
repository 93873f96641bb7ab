// The dial path as the dialer core drives it: dial requests to the SIP
// dispatch thread, the throttle, the port and the user agent, against SIPp
// as the gateway on loopback.
//  - calls per second with the throttle lifted, beside SIPp calling SIPp;
//  - the spacing of the INVITEs at throttles of 0.5, 15 and 60 calls/s,
//    taken from SIPp's message log (the time each INVITE was read);
//  - answer to transfer: from the 200 leaving SIPp to our REFER reaching it,
//    with 500 calls up at once; and the same from the UPDATE that carries
//    the gateway's live-voice verdict.
// Trace lines go to a log file through the write thread, as in the dialer.
#include <benchmark/benchmark.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLogging.h"
#include "events/CTelephonyEvent.h"
#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUAReader.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/tests/SipFakes.h"
#include "testing/peers/SippRunner.h"

namespace {

constexpr int kCalls = 5000;  // as the user-agent benchmark, for the same comparison
constexpr int kWindow = 20;   // ports, so calls in progress at once
// Lifted: far above what the calls reach, so the throttle only adds its tick.
constexpr double kLiftedThrottle = 10000.0;

std::string Scenario(const char* name) {
    return std::string(PYX_BENCH_SIPP_DIR) + "/" + name;
}

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The dialer core as far as these runs need it: every event goes to a
// callback, on the thread that posts it.
struct Core : ISipEventPoster {
    void PostTelephonyEvent(const CTelephonyEvent& e) override {
        const int32_t port = e.GetChannel() ? e.GetChannel()->GetPortIndex() : -1;
        if (on) on(port, e.GetEventCode(), e.GetConnectionState());
    }
    std::function<void(int32_t port, int32_t code, int32_t result)> on;
};

// The port manager learns of each dial the throttle releases: the times of
// those calls are the throttle's own spacing, before the user agent.
struct ReleaseClock : siptest::FakePortManager {
    void RemoveThrottlePort(int32_t) override {
        std::lock_guard<std::mutex> l(lock);
        released.push_back(std::chrono::steady_clock::now());
    }
    std::vector<double> SecondsFromFirst() {
        std::lock_guard<std::mutex> l(lock);
        std::vector<double> out;
        for (auto t : released)
            out.push_back(std::chrono::duration<double>(t - released.front()).count());
        return out;
    }
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> released;
};

// The SIP server with its dispatch thread and throttle and `portCount`
// ports (ids 1..portCount), calling SIPp on `sippPort`.
class SipSide {
public:
    bool Start(int sippPort, bool tcp, double throttle, int portCount) {
        m_server = CSipUATelephonyServer::Instance();
        m_dispatch = std::make_unique<CSipDispatch>(m_server);
        m_server->SetCoreServices(&ports, &core, nullptr);
        m_server->SetWorkers(m_dispatch.get());
        m_server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
        m_server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", sippPort);
        m_server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(tcp));
        m_server->SetLongValue("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", tcp ? 2 : 1);
        m_server->SetLongValue("L_CONFIG_DIAL_TONE_DELAY", 30);
        m_server->SetPortThrottle(throttle);
        m_server->UpdateCapacityCheckInterval(throttle);
        if (!m_server->Start()) return false;
        m_started = true;
        std::vector<std::pair<int32_t, std::string>> entries;
        char name[20];
        for (int i = 1; i <= portCount; ++i) {
            std::snprintf(name, sizeof name, "Station%04d", i);
            entries.emplace_back(i, name);
        }
        auto map = siptest::PortMap(entries);
        m_server->Init(map.data(), map.size());
        return true;
    }
    bool Dial(int32_t port) {
        return m_dispatch->DialChannel(0, port, "7001", "5551234", 30, false);
    }
    CSipDispatch* Dispatch() { return m_dispatch.get(); }
    // Waits until the user agent holds no session (every BYE answered).
    bool WaitQuiet(int timeoutMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        CSipUAReader* ua = m_server->GetReader();
        while (std::chrono::steady_clock::now() < end) {
            if (!ua || ua->GetSessionCount() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    ~SipSide() {
        // The server deletes itself on Stop; a fresh one is made next time.
        if (m_started) m_server->Stop();
    }

    Core core;
    ReleaseClock ports;

private:
    CSipUATelephonyServer* m_server = nullptr;
    std::unique_ptr<CSipDispatch> m_dispatch;
    bool m_started = false;
};

// Counts final results and wakes the waiter when `target` have arrived.
class Tally {
public:
    explicit Tally(int target) : m_target(target) {}
    // True for the result that completes the run.
    void Add(bool ok) {
        std::lock_guard<std::mutex> l(m_lock);
        ++(ok ? m_ok : m_failed);
        if (m_ok + m_failed >= m_target) m_cv.notify_all();
    }
    bool Wait(int seconds) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_cv.wait_for(l, std::chrono::seconds(seconds),
                             [&] { return m_ok + m_failed >= m_target; });
    }
    int Failed() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_failed;
    }

private:
    int m_target;
    int m_ok = 0;
    int m_failed = 0;
    std::mutex m_lock;
    std::condition_variable m_cv;
};

bool IsFinal(int32_t result) {
    return result != CPR_CADENCE_BREAK;
}

// ---- calls per second through the dial path ----

void BM_DialPathInviteRate(benchmark::State& state) {
    const bool tcp = state.range(0) != 0;
    if (!bench::StartProcessLogging()) {
        state.SkipWithError("logging did not start");
        return;
    }
    for (auto _ : state) {
        peers::SippRunner sipp;
        peers::SippOptions o;
        o.scenario = Scenario("uas_basic.xml");
        o.tcp = tcp;
        o.quiet = true;
        if (!sipp.Start(o) || !sipp.WaitReady(5000)) {
            state.SkipWithError("sipp did not start");
            return;
        }
        SipSide side;
        if (!side.Start(sipp.Port(), tcp, kLiftedThrottle, kWindow)) {
            state.SkipWithError("the SIP server did not start");
            return;
        }
        Tally tally(kCalls);
        std::atomic<int> placed{kWindow};
        side.core.on = [&](int32_t port, int32_t code, int32_t result) {
            if (code != TEL_EVENT_CONNECTION || !IsFinal(result)) return;
            // What the dialer core does with an answered customer it has no
            // use for: hang up, then the port takes the next record.
            side.Dispatch()->Hangup(0, port);
            if (placed.fetch_add(1) < kCalls) side.Dial(port);
            tally.Add(result == CPR_VOICE);
        };
        const double cpu0 = CpuSeconds(RUSAGE_SELF);
        const auto t0 = std::chrono::steady_clock::now();
        for (int p = 1; p <= kWindow; ++p) side.Dial(p);
        const bool done = tally.Wait(120) && side.WaitQuiet(10000);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
        if (!done) {
            state.SkipWithError("calls did not complete");
            return;
        }
        const double rate = kCalls / seconds;
        state.counters["calls_per_s"] = rate;
        state.counters["failed"] = tally.Failed();
        state.counters["cores_per_1000cps"] = (cpu / seconds) / (rate / 1000.0);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_DialPathInviteRate)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_SippToSippInviteRate(benchmark::State& state) {
    const bool tcp = state.range(0) != 0;
    for (auto _ : state) {
        peers::SippRunner uas, uac;
        peers::SippOptions s;
        s.scenario = Scenario("uas_basic.xml");
        s.tcp = tcp;
        s.quiet = true;
        if (!uas.Start(s) || !uas.WaitReady(5000)) {
            state.SkipWithError("sipp server did not start");
            return;
        }
        peers::SippOptions c;
        c.builtin = "uac";
        c.tcp = tcp;
        c.quiet = true;
        c.remote = "127.0.0.1:" + std::to_string(uas.Port());
        c.args = {"-m", std::to_string(kCalls), "-r", "100000", "-l", std::to_string(kWindow)};
        const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
        const auto t0 = std::chrono::steady_clock::now();
        if (!uac.Start(c) || !uac.Wait(120000)) {
            state.SkipWithError("sipp client did not finish");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;  // the client's own CPU
        const double rate = kCalls / seconds;
        state.counters["calls_per_s"] = rate;
        state.counters["failed"] = static_cast<double>(uac.StatisticValue("FailedCall(C)"));
        state.counters["cores_per_1000cps"] = (cpu / seconds) / (rate / 1000.0);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_SippToSippInviteRate)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- SIPp's message log ----

struct LoggedMessage {
    double t;  // seconds of the day, microsecond resolution
    bool received;
    std::string firstLine;
    std::string callId;
    std::string cseqMethod;
};

// Each message in SIPp's log starts with a line of dashes and its time,
// then "UDP message received [n] bytes :" or "UDP message sent (n bytes):".
std::vector<LoggedMessage> ParseSippLog(const std::string& log) {
    std::vector<LoggedMessage> out;
    std::istringstream in(log);
    std::string line;
    LoggedMessage* cur = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("-----", 0) == 0) {
            int hh = 0, mm = 0;
            double ss = 0;
            const size_t sp = line.rfind(' ');
            if (sp == std::string::npos ||
                std::sscanf(line.c_str() + sp + 1, "%d:%d:%lf", &hh, &mm, &ss) != 3) {
                cur = nullptr;
                continue;
            }
            out.push_back({hh * 3600.0 + mm * 60.0 + ss, false, {}, {}, {}});
            cur = &out.back();
            continue;
        }
        if (!cur || line.empty()) continue;
        if (line.find(" message received ") != std::string::npos) {
            cur->received = true;
        } else if (line.find(" message sent ") != std::string::npos) {
            cur->received = false;
        } else if (cur->firstLine.empty()) {
            cur->firstLine = line;
        } else if (cur->callId.empty() && strncasecmp(line.c_str(), "Call-ID:", 8) == 0) {
            size_t b = line.find_first_not_of(' ', 8);
            cur->callId = b == std::string::npos ? "" : line.substr(b);
        } else if (cur->cseqMethod.empty() && strncasecmp(line.c_str(), "CSeq:", 5) == 0) {
            size_t e = line.find_last_not_of(' ');
            size_t b = line.find_last_of(' ', e);
            cur->cseqMethod = line.substr(b + 1, e - b);
        }
    }
    return out;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// ---- INVITE spacing ----

void Spacing(benchmark::State& state, const std::string& prefix, const std::vector<double>& at,
             double wantMs) {
    double sum = 0, sumErr = 0, maxErr = 0, minGap = 1e9;
    for (size_t i = 1; i < at.size(); ++i) {
        const double gap = (at[i] - at[i - 1]) * 1000.0;
        sum += gap;
        sumErr += std::abs(gap - wantMs);
        maxErr = std::max(maxErr, std::abs(gap - wantMs));
        minGap = std::min(minGap, gap);
    }
    // Most INVITEs within any one second.
    int most = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        int n = 0;
        for (size_t j = i; j < at.size() && at[j] - at[i] < 1.0; ++j) ++n;
        most = std::max(most, n);
    }
    const double gaps = static_cast<double>(at.size() - 1);
    state.counters[prefix + "mean_ms"] = sum / gaps;
    state.counters[prefix + "mean_err_ms"] = sumErr / gaps;
    state.counters[prefix + "max_err_ms"] = maxErr;
    state.counters[prefix + "min_ms"] = minGap;
    state.counters[prefix + "most_in_1s"] = most;
}

// Arguments: throttle in tenths of calls per second; 1 when the throttle
// is changed to it from 15 while the server runs (the operator's command),
// 0 when the server starts with it.
void BM_DialThrottleSpacing(benchmark::State& state) {
    const double throttle = state.range(0) / 10.0;
    const bool changedWhileRunning = state.range(1) != 0;
    // About two seconds of dials, and at least five intervals.
    const int invites = std::max(6, static_cast<int>(throttle * 2) + 1);
    if (!bench::StartProcessLogging()) {
        state.SkipWithError("logging did not start");
        return;
    }
    for (auto _ : state) {
        peers::SippRunner sipp;
        peers::SippOptions o;
        o.scenario = Scenario("uas_basic.xml");
        o.args = {"-m", std::to_string(invites)};
        if (!sipp.Start(o) || !sipp.WaitReady(5000)) {
            state.SkipWithError("sipp did not start");
            return;
        }
        SipSide side;
        if (!side.Start(sipp.Port(), false, changedWhileRunning ? 15.0 : throttle, invites)) {
            state.SkipWithError("the SIP server did not start");
            return;
        }
        if (changedWhileRunning) {
            side.Dispatch()->PostPortThrottle(throttle, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        Tally tally(invites);
        side.core.on = [&](int32_t port, int32_t code, int32_t result) {
            if (code != TEL_EVENT_CONNECTION || !IsFinal(result)) return;
            side.Dispatch()->Hangup(0, port);
            tally.Add(result == CPR_VOICE);
        };
        // Every port asks at once; the throttle spreads them.
        for (int p = 1; p <= invites; ++p) side.Dial(p);
        const int bound = static_cast<int>(invites / throttle) + 10;
        if (!tally.Wait(bound) || !sipp.Wait(10000)) {
            state.SkipWithError("calls did not complete");
            return;
        }
        std::vector<double> at;
        for (const LoggedMessage& m : ParseSippLog(sipp.MessageLog()))
            if (m.received && m.firstLine.rfind("INVITE ", 0) == 0) at.push_back(m.t);
        const std::vector<double> released = side.ports.SecondsFromFirst();
        if (static_cast<int>(at.size()) != invites ||
            static_cast<int>(released.size()) != invites) {
            state.SkipWithError("not every INVITE was seen");
            return;
        }
        const double want = 1000.0 / throttle;
        state.counters["want_ms"] = want;
        // On the wire (as SIPp read them) and as the throttle released them.
        Spacing(state, "", at, want);
        Spacing(state, "rel_", released, want);
        state.counters["failed"] = tally.Failed();
        state.SetIterationTime((at.back() - at.front()));
    }
}
BENCHMARK(BM_DialThrottleSpacing)
    ->Args({5, 0})
    ->Args({150, 0})
    ->Args({600, 0})
    ->Args({5, 1})
    ->Args({600, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- answer to transfer ----

// 500 calls up at once at the highest throttle the operator can set: the
// gateway rings each for 5 to 11 s, so about 60 answers arrive per second.
constexpr int kTransferPorts = 500;
constexpr int kTransferCalls = 1500;
constexpr double kTransferThrottle = 60.0;

// range(0): TCP; range(1): the verdict comes in an UPDATE after the 200.
void BM_AnswerToTransferLatency(benchmark::State& state) {
    const bool tcp = state.range(0) != 0;
    const bool verdictUpdate = state.range(1) != 0;
    if (!bench::StartProcessLogging()) {
        state.SkipWithError("logging did not start");
        return;
    }
    for (auto _ : state) {
        peers::SippRunner sipp;
        peers::SippOptions o;
        o.scenario = Scenario(verdictUpdate ? "uas_ring_answer_verdict_refer.xml"
                                            : "uas_ring_answer_refer.xml");
        o.tcp = tcp;
        // A gateway's socket takes a burst of 500 INVITEs without dropping.
        o.args = {"-m", std::to_string(kTransferCalls), "-buff_size", "4194304"};
        if (verdictUpdate) o.args.insert(o.args.end(), {"-key", "verdict", "LS"});
        if (!sipp.Start(o) || !sipp.WaitReady(5000)) {
            state.SkipWithError("sipp did not start");
            return;
        }
        SipSide side;
        if (!side.Start(sipp.Port(), tcp, kTransferThrottle, kTransferPorts)) {
            state.SkipWithError("the SIP server did not start");
            return;
        }
        Tally tally(kTransferCalls);
        std::atomic<int> placed{kTransferPorts};
        side.core.on = [&](int32_t port, int32_t code, int32_t result) {
            if (code == TEL_EVENT_CONNECTION && result == CPR_VOICE) {
                // A reserved agent waits: the customer goes straight to it.
                side.Dispatch()->Transfer(0, port, "8000");
                return;
            }
            const bool transferred = code == TEL_EVENT_TRANSFER_COMPLETE;
            if (!transferred && (code != TEL_EVENT_CONNECTION || !IsFinal(result))) return;
            if (!transferred) side.Dispatch()->Hangup(0, port);
            if (placed.fetch_add(1) < kTransferCalls) side.Dial(port);
            tally.Add(transferred);
        };
        const auto t0 = std::chrono::steady_clock::now();
        for (int p = 1; p <= kTransferPorts; ++p) side.Dial(p);
        if (!tally.Wait(55) || !sipp.Wait(20000)) {
            state.SkipWithError("calls did not complete");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The first 200 or UPDATE of each call, not a retransmission.
        std::map<std::string, double> answered;
        std::vector<double> latency;
        for (const LoggedMessage& m : ParseSippLog(sipp.MessageLog())) {
            const bool trigger =
                verdictUpdate ? m.firstLine.rfind("UPDATE ", 0) == 0
                              : m.firstLine.rfind("SIP/2.0 200", 0) == 0 && m.cseqMethod == "INVITE";
            if (!m.received && trigger)
                answered.emplace(m.callId, m.t);
            else if (m.received && m.firstLine.rfind("REFER ", 0) == 0) {
                auto it = answered.find(m.callId);
                if (it != answered.end()) latency.push_back((m.t - it->second) * 1000.0);
            }
        }
        if (latency.empty()) {
            state.SkipWithError("no REFER in sipp's log");
            return;
        }
        state.counters["transfers"] = static_cast<double>(latency.size());
        state.counters["failed"] = tally.Failed();
        state.counters["p50_ms"] = Percentile(latency, 0.50);
        state.counters["p99_ms"] = Percentile(latency, 0.99);
        state.counters["max_ms"] = Percentile(latency, 1.0);
        state.counters["calls_per_s"] = kTransferCalls / seconds;
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_AnswerToTransferLatency)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
