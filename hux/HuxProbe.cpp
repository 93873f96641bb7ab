/*
 * Keeps round-trip probes flowing on a connection's TCP link. HuxFillProbe builds an outgoing
 * probe from the probe state word, and HuxProcessProbe takes a peer probe, updating that word, the
 * link state and the two sample lists. HuxPiggyBackProbe, HuxProbeTimer and HuxAckTimer all send
 * through HuxFillProbe. A received timestamp makes an echo owed, and a received echo makes a
 * report owed; each fill that carries one sets its bit again. The timer's credit is refilled to 3
 * by every received probe and limits how many probes go out without an answer.
 */
#include "hux/HuxProbe.h"

#include <time.h>

#include <mutex>
#include <vector>

#include "hux/HuxConnTable.h"
#include "hux/HuxControlBlock.h"
#include "hux/HuxTcpLink.h"
#include "platform/Clock.h"

namespace hux {

namespace {

std::mutex g_clockLock;
// When set, HuxProbeNowUs uses this instead of the monotonic clock.
HuxMicroClock g_clock;

uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 2 s and 500000 ns give 2000000 + 500 = 2000500 µs.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void SetCredit(HuxControlBlock* cb, uint32_t credit) {
    // Only bits 2-5 change: credit 3 becomes 0xC, and a credit above 15 loses its high bits to the
    // mask.
    cb->m_probeState = (cb->m_probeState & ~HUX_PROBE_CREDIT_MASK) |
                       ((credit << HUX_PROBE_CREDIT_SHIFT) & HUX_PROBE_CREDIT_MASK);
}

}  // namespace

void HuxSetProbeClock(HuxMicroClock clock) {
    std::lock_guard<std::mutex> l(g_clockLock);
    g_clock = std::move(clock);
}

uint64_t HuxProbeNowUs() {
    {
        // The installed clock is called with the lock held, so it must not call HuxSetProbeClock.
        std::lock_guard<std::mutex> l(g_clockLock);
        if (g_clock) return g_clock();
    }
    return MonotonicUs();
}

uint32_t HuxProbeCredit(const HuxControlBlock* cb) {
    return (cb->m_probeState & HUX_PROBE_CREDIT_MASK) >> HUX_PROBE_CREDIT_SHIFT;
}

void HuxAppendSample(std::vector<uint32_t>& list, uint32_t sample, uint32_t historySize) {
    // A historySize of 0 never trims. With 10, appending to 9 entries makes 10, and the loop then
    // drops the oldest.
    list.push_back(sample);
    // The list keeps fewer than historySize entries.
    while (historySize != 0 && list.size() >= historySize) list.erase(list.begin());
}

bool HuxFillProbe(HuxControlBlock* cb, HuxRttProbe* probe, bool withTimestamp) {
    *probe = HuxRttProbe{};
    HuxTcpLinkState* st = cb->m_tcp.get();
    if (st == nullptr) return false;
    // A clear bit means the peer's last timestamp is still waiting for its echo.
    const bool echoOwed = (cb->m_probeState & HUX_PROBE_NO_ECHO_OWED) == 0;
    if (!withTimestamp && !echoOwed) return false;
    const uint64_t now = HuxProbeNowUs();
    if (echoOwed) {
        // The hold time is how long the peer's timestamp waited here; the peer subtracts it from
        // its measured interval.
        const uint64_t hold = now - st->lastProbeRecvUs;
        // Returning here leaves both owed bits untouched, so the echo and the report stay owed for
        // a later fill.
        if (hold > UINT32_MAX) return false;
        cb->m_probeState |= HUX_PROBE_NO_ECHO_OWED;
        probe->flags |= HUX_PROBE_ECHO;
        probe->echoed = st->lastProbe.timestamp;
        probe->holdTime = static_cast<uint32_t>(hold);
    }
    if ((cb->m_probeState & HUX_PROBE_NO_REPORT_OWED) == 0) {
        cb->m_probeState |= HUX_PROBE_NO_REPORT_OWED;
        probe->flags |= HUX_PROBE_REPORT;
        probe->rtt = st->localRtt;
        // The sequence number lets the peer skip a report it has already taken.
        probe->reportSeq = ++st->reportSeq;
    }
    if (withTimestamp) {
        probe->flags |= HUX_PROBE_TIMESTAMP;
        // Only the low 32 bits go out. The peer echoes them back, and the unsigned subtraction in
        // HuxProcessProbe still works across a wrap.
        probe->timestamp = static_cast<uint32_t>(now);
        // Restarts the interval that HuxProbeIntervalPassed measures.
        cb->m_lastProbeTick = GetTickCount();
    }
    return true;
}

void HuxProcessProbe(HuxControlBlock* cb, const HuxRttProbe& probe) {
    HuxTcpLinkState* st = cb->m_tcp.get();
    if (st == nullptr) return;
    const uint64_t now = HuxProbeNowUs();
    // Any probe from the peer counts as an answer and refills the timer credit.
    SetCredit(cb, 3);
    if (probe.flags & HUX_PROBE_ECHO) {
        cb->m_probeState &= ~HUX_PROBE_NO_REPORT_OWED;
        // Both values are low 32 bits of microseconds. Example: echoed 1000, now 6000 and hold
        // 1500 give elapsed 5000 and RTT 3500. A hold larger than elapsed gives 0.
        const uint32_t elapsed = static_cast<uint32_t>(now) - probe.echoed;
        st->localRtt = probe.holdTime > elapsed ? 0 : elapsed - probe.holdTime;
        HuxAppendSample(cb->m_localRtt, st->localRtt, cb->m_probeHistorySize);
    }
    if (probe.flags & HUX_PROBE_TIMESTAMP) {
        // An echo is now owed. The stored probe and its arrival time supply the echo and hold time
        // of the next fill.
        cb->m_probeState &= ~HUX_PROBE_NO_ECHO_OWED;
        st->lastProbe = probe;
        st->lastProbeRecvUs = now;
    }
    // The first report is always taken. After that, a repeated sequence number is skipped, so a
    // report resent in several probes is sampled once.
    if ((probe.flags & HUX_PROBE_REPORT) &&
        (!st->haveRemoteSeq || probe.reportSeq != st->remoteSeq)) {
        HuxAppendSample(cb->m_remoteRtt, probe.rtt, cb->m_probeHistorySize);
        st->remoteSeq = probe.reportSeq;
        st->haveRemoteSeq = true;
    }
}

uint32_t HuxProcessProbeByHandle(uint32_t handle, const uint8_t body[HUX_PROBE_BODY_SIZE]) {
    HuxBlockLock b = HuxFindBlock(handle);
    if (!b) return HUX_E_UNKNOWN_HANDLE;
    HuxProcessProbe(b.get(), DecodeProbeBody(body));
    return 0;
}

bool HuxProbeIntervalPassed(const HuxControlBlock* cb) {
    // The interval is multiplied by 1000 to compare with the tick difference. The unsigned
    // subtraction still works when the tick counter wraps.
    return GetTickCount() - cb->m_lastProbeTick > cb->m_probeInterval * 1000u;
}

bool HuxPiggyBackProbe(HuxControlBlock* cb, uint8_t out[HUX_PROBE_PACKET_SIZE]) {
    if (!cb->IsQosLink() || (cb->m_options & HUX_OPT_FRAGMENT) || !cb->m_tcp) return false;
    const bool due = HuxProbeIntervalPassed(cb);
    const bool echoOwed = (cb->m_probeState & HUX_PROBE_NO_ECHO_OWED) == 0;
    if (!due && !echoOwed) return false;
    HuxRttProbe p;
    // The timestamp is included only when the interval has passed; otherwise the probe carries
    // just the owed echo.
    if (!HuxFillProbe(cb, &p, due)) return false;
    EncodeProbePacket(p, out);
    return true;
}

void HuxProbeTimer(HuxControlBlock* cb) {
    HuxTcpLinkState* st = cb->m_tcp.get();
    if (st == nullptr || (cb->m_options & HUX_OPT_FRAGMENT)) return;
    const uint32_t credit = HuxProbeCredit(cb);
    // Credit 0 means three timer probes went out with no probe back, and the timer stays silent
    // until one arrives. probeSendBusy guards probeBuf while an earlier send is in flight.
    if (credit == 0 || st->probeSendBusy.load() || !HuxProbeIntervalPassed(cb)) return;
    HuxRttProbe p;
    if (!HuxFillProbe(cb, &p, true)) return;
    // Credit is spent only after a successful fill.
    SetCredit(cb, credit - 1);
    EncodeProbePacket(p, st->probeBuf);
    TcpSendProbeAsync(cb, st->probeBuf, &st->probeSendBusy);
}

void HuxAckTimer(HuxControlBlock* cb) {
    HuxTcpLinkState* st = cb->m_tcp.get();
    if (st == nullptr || (cb->m_options & HUX_OPT_FRAGMENT) || st->ackSendBusy.load()) return;
    // This timer only answers: with no echo owed it sends nothing.
    if (cb->m_probeState & HUX_PROBE_NO_ECHO_OWED) return;
    if (HuxProbeNowUs() - st->lastProbeRecvUs <= uint64_t{cb->m_ackInterval} * 1000000u) return;
    HuxRttProbe p;
    if (!HuxFillProbe(cb, &p, HuxProbeIntervalPassed(cb))) return;
    EncodeProbePacket(p, st->ackBuf);
    // ackBuf and ackSendBusy are separate from the probe timer's, so both sends can be in flight
    // at once.
    TcpSendProbeAsync(cb, st->ackBuf, &st->ackSendBusy);
}

}  // namespace hux
