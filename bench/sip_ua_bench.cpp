// INVITE transactions per second through the user agent against SIPp as
// the answering gateway on loopback, beside SIPp calling SIPp on the same
// machine. Each call is answered, acknowledged and ended with BYE.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "telephony/sip/CSipUAReader.h"
#include "telephony/sip/DialerAppDialogSet.h"
#include "testing/peers/SippRunner.h"

namespace {

// Measures how many calls per second the user agent completes against a SIPp answering scenario,
// and how many SIPp's own client completes against the same scenario. CallLoop keeps up to kWindow
// calls in flight. Each terminated session counts one finished call and places the next, until
// kCalls have been placed, while the benchmark thread waits on CallLoop's condition variable.
// Report turns elapsed time and CPU time into calls per second and cores busy per 1000 calls per
// second. The user agent gets its handler, then Initialize, then its reader thread, before any
// call is placed.
constexpr int kCalls = 5000;
constexpr int kWindow = 20;  // calls in progress at once

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_CHILDREN only includes children that have ended and been waited for, so the SIPp client's
// CPU shows up only after uac.Wait returns.
double ChildCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Ends each answered session at once and refills the window from onTerminated, so calls are placed
// back to back.
class CallLoop : public InviteSessionHandler {
public:
    CallLoop(CSipUAReader* ua, std::string target) : m_ua(ua), m_target(std::move(target)) {}

    void PlaceNext() {
        // Once kCalls are placed, further terminations start nothing and the window drains to
        // zero.
        if (m_placed >= kCalls) return;
        ++m_placed;
        SipInviteRequest r;
        r.target = m_target;
        r.contentType = "application/sdp";
        r.body =
            "v=0\r\no=dialer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            "m=audio 19994 RTP/AVP 0\r\n";
        // A refused INVITE still counts toward m_done, but with next false it starts no
        // replacement, so the window shrinks by one.
        if (!m_ua->MakeInviteSession(r, std::make_unique<DialerAppDialogSet>(nullptr)))
            Finish(false);
    }
    void onNewSession(SipInviteSession*, const SipMsg&) override {}
    void onProvisional(SipInviteSession*, const SipMsg&) override {}
    void onConnected(SipInviteSession* s, const SipMsg&) override { s->End(); }
    // Only counts the failure; m_done advances only in Finish, reached from onTerminated or a
    // refused INVITE.
    void onFailure(SipInviteSession*, const SipMsg&) override { ++m_failed; }
    void onTerminated(SipInviteSession*, SipTerminatedReason, const SipMsg*) override {
        Finish(true);
    }
    void onUpdate(SipInviteSession*, const SipMsg&) override {}
    void onSendAck(SipInviteSession*, const SipMsg&) override {}

    bool Wait(int seconds) {
        std::unique_lock<std::mutex> l(m_lock);
        // The predicate is checked under the lock, so a Finish that lands before the wait begins
        // is not missed.
        return m_cv.wait_for(l, std::chrono::seconds(seconds), [&] { return m_done >= kCalls; });
    }
    int Failed() const { return m_failed; }

private:
    void Finish(bool next) {
        {
            std::lock_guard<std::mutex> l(m_lock);
            ++m_done;
        }
        // Notifies after the lock is released so the woken waiter does not block on it straight
        // away.
        m_cv.notify_all();
        if (next) PlaceNext();
    }
    CSipUAReader* m_ua;
    std::string m_target;
    int m_placed = 0;
    int m_failed = 0;
    int m_done = 0;
    std::mutex m_lock;
    std::condition_variable m_cv;
};

// Reads the VmRSS line in kB; returns 0 when the file cannot be opened or has no such line.
long RssKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

void Report(benchmark::State& state, double seconds, double cpu, int failed) {
    double rate = kCalls / seconds;
    state.counters["calls_per_s"] = rate;
    state.counters["failed"] = failed;
    // Cores busy per 1000 calls per second.
    state.counters["cores_per_1000cps"] = (cpu / seconds) / (rate / 1000.0);
    state.SetIterationTime(seconds);
}

void BM_UserAgentInviteRate(benchmark::State& state) {
    const bool tcp = state.range(0) != 0;
    for (auto _ : state) {
        peers::SippRunner sipp;
        peers::SippOptions o;
        o.scenario = std::string(PYX_BENCH_SIPP_DIR) + "/uas_basic.xml";
        o.tcp = tcp;
        o.quiet = true;
        if (!sipp.Start(o) || !sipp.WaitReady(5000)) {
            state.SkipWithError("sipp did not start");
            return;
        }
        SipUAConfig c;
        c.localAddress = "127.0.0.1";
        c.localPort = peers::FindFreeLoopbackPort(tcp);
        c.transportType = tcp ? 2 : 1;
        c.gatewayAddress = "127.0.0.1";
        CSipUAReader ua(c);
        CallLoop loop(&ua, "sip:5551234@127.0.0.1:" + std::to_string(sipp.Port()));
        ua.SetInviteSessionHandler(&loop);
        ua.Initialize();
        if (!ua.StartReaderThread()) {
            state.SkipWithError("user agent did not start");
            return;
        }
        double cpu0 = CpuSeconds();
        long rss0 = RssKb();
        auto t0 = std::chrono::steady_clock::now();
        // Only the first kWindow calls are placed here; every later call is placed from the
        // handler callbacks.
        ua.Run([&] {
            for (int i = 0; i < kWindow; ++i) loop.PlaceNext();
        });
        bool done = loop.Wait(120);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = CpuSeconds() - cpu0;
        // Taken before the reader thread stops, while the user agent still holds its state.
        state.counters["rss_growth_kb"] = static_cast<double>(RssKb() - rss0);
        ua.StopReaderThread();
        if (!done) {
            state.SkipWithError("calls did not complete");
            return;
        }
        Report(state, seconds, cpu, loop.Failed());
    }
}
BENCHMARK(BM_UserAgentInviteRate)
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
        s.scenario = std::string(PYX_BENCH_SIPP_DIR) + "/uas_basic.xml";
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
        // The rate of 100000 calls per second is far above what is reached, so only -l kWindow
        // limits the client, matching CallLoop's window.
        c.args = {"-m", std::to_string(kCalls), "-r", "100000", "-l", std::to_string(kWindow)};
        double cpu0 = ChildCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        if (!uac.Start(c) || !uac.Wait(120000)) {
            state.SkipWithError("sipp client did not finish");
            return;
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = ChildCpuSeconds() - cpu0;  // the client's own CPU
        Report(state, seconds, cpu, static_cast<int>(uac.StatisticValue("FailedCall(C)")));
    }
}
BENCHMARK(BM_SippToSippInviteRate)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
