// The analysis managers the SIP server makes for calls whose media the
// dialer terminates or records.
#pragma once

#include "telephony/sip/SipMediaAnalysis.h"

// Each manager reports its verdict to its port (which only logs it) and
// takes its RTP ports from the process-wide allocator.
SipCPAManagerFactory MakeSipCPAManagerFactory();
