// Round-trip probes of version-1 TCP links: filling and processing the probe
// body, the piggy-back test of the send paths, the probe and
// acknowledgement timers and the two sample lists. All of it runs under the
// connection's bucket lock.
#pragma once

#include <cstdint>
#include <functional>

#include "hux/HuxPacket.h"

namespace hux {

class HuxControlBlock;

// Probe state word: bit 0 no echo owed, bit 1 no report owed, bits 2-5 the
// credit of timer probes without an answer.
constexpr uint32_t HUX_PROBE_NO_ECHO_OWED = 0x1;
constexpr uint32_t HUX_PROBE_NO_REPORT_OWED = 0x2;
constexpr uint32_t HUX_PROBE_CREDIT_SHIFT = 2;
constexpr uint32_t HUX_PROBE_CREDIT_MASK = 0x3C;
constexpr uint32_t HUX_PROBE_INITIAL_STATE = 0x0F;  // nothing owed, credit 3

uint32_t HuxProbeCredit(const HuxControlBlock* cb);

// Microseconds of a monotonic clock for timestamps and hold times; tests
// install their own (null restores the real one).
using HuxMicroClock = std::function<uint64_t()>;
void HuxSetProbeClock(HuxMicroClock clock);
uint64_t HuxProbeNowUs();

// Fills a probe; false when there is nothing to send.
bool HuxFillProbe(HuxControlBlock* cb, HuxRttProbe* probe, bool withTimestamp);
// Takes a probe received from the peer.
void HuxProcessProbe(HuxControlBlock* cb, const HuxRttProbe& probe);
// The by-handle form: finds the block, processes one body. 0 or 0xE1030003.
uint32_t HuxProcessProbeByHandle(uint32_t handle, const uint8_t body[HUX_PROBE_BODY_SIZE]);

// Before a user packet: true when a probe is to go first (then in out).
bool HuxPiggyBackProbe(HuxControlBlock* cb, uint8_t out[HUX_PROBE_PACKET_SIZE]);

// Whether more than the probe interval went by since the last probe sent.
bool HuxProbeIntervalPassed(const HuxControlBlock* cb);

// Timers 1 and 2; they send through the link's asynchronous probe sends.
void HuxProbeTimer(HuxControlBlock* cb);
void HuxAckTimer(HuxControlBlock* cb);

// Appends to a sample list that keeps fewer than historySize entries.
void HuxAppendSample(std::vector<uint32_t>& list, uint32_t sample, uint32_t historySize);

}  // namespace hux
