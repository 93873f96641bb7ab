// Conditional trace of the dialer's components: a line is written only when
// the component's class bit is on in the user-data trace bits ("OVLUserData")
// and one of the line's level bits is on in the trace mask ("OVLTraceMask").
#pragma once

#include <cstdint>

// Class bits: user-data bit n is class bit 16 - n, so the class word is the
// first user-data byte shifted left by 8, or-ed with the second.
inline constexpr uint16_t TRACE_CLASS_DISTRIBUTOR = 0x8000;  // (DDist)
inline constexpr uint16_t TRACE_CLASS_SKILLGROUP = 0x4000;   // (SG), (Predictive)
inline constexpr uint16_t TRACE_CLASS_PORT = 0x2000;         // (CPORT), (PMC)
inline constexpr uint16_t TRACE_CLASS_UNUSED_4 = 0x1000;
inline constexpr uint16_t TRACE_CLASS_FAILOVER = 0x0800;   // (FAILOVER)
inline constexpr uint16_t TRACE_CLASS_TELEPHONY = 0x0400;  // (SIPDisp), (SIPThrottle), (CPA), ...
inline constexpr uint16_t TRACE_CLASS_CTICLIENT = 0x0200;  // (CLMGR...), (CTIADAPTER)
inline constexpr uint16_t TRACE_CLASS_SIPPORT = 0x0100;  // (SipPort), (SipISH), (SipCSH), (PortMgr)
inline constexpr uint16_t TRACE_CLASS_SGMONITOR = 0x0080;  // (SGMON)
inline constexpr uint16_t TRACE_CLASS_CALLBACK = 0x0040;   // (CB), callback dialer and reservation
inline constexpr uint16_t TRACE_CLASS_DESKTOP = 0x0020;    // (DM)
inline constexpr uint16_t TRACE_CLASS_CUSTOMER = 0x0010;   // (CUST), (CUSTMGR), (SF)
inline constexpr uint16_t TRACE_CLASS_PREVIEW_DIALER = 0x0008;
inline constexpr uint16_t TRACE_CLASS_PREDICTIVE_DIALER = 0x0004;  // predictive and IVR dialers
inline constexpr uint16_t TRACE_CLASS_PREVIEW_RESV =
    0x0002;  // preview and preview-direct reservations
inline constexpr uint16_t TRACE_CLASS_PREDICTIVE_RESV = 0x0001;
// Shared code of several dialing classes passes the union of their bits.
inline constexpr uint16_t TRACE_CLASS_RESERVATION_BASE = 0x0043;
inline constexpr uint16_t TRACE_CLASS_CUSTOMER_DIALER_BASE = 0x004C;

// Trace levels PROC1 to PROC8 (bit n - 1 for PROCn).
inline constexpr uint32_t TRACE_LEVEL_PROC1 = 0x01;
inline constexpr uint32_t TRACE_LEVEL_PROC2 = 0x02;
inline constexpr uint32_t TRACE_LEVEL_PROC3 = 0x04;
inline constexpr uint32_t TRACE_LEVEL_PROC4 = 0x08;
inline constexpr uint32_t TRACE_LEVEL_PROC5 = 0x10;
inline constexpr uint32_t TRACE_LEVEL_PROC6 = 0x20;
inline constexpr uint32_t TRACE_LEVEL_PROC7 = 0x40;
inline constexpr uint32_t TRACE_LEVEL_PROC8 = 0x80;

// Writes the line through OVLTraceMessageV when both tests pass; the
// arguments are not formatted otherwise. port names the port the line is
// about (0 for none) and is not used here.
void TraceIfEnabled(uint16_t classMask, uint32_t levelMask, int32_t port, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The two tests alone.
bool TraceEnabled(uint16_t classMask, uint32_t levelMask);
