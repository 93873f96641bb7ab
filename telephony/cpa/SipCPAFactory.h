// The analysis managers the SIP server makes for calls whose media the
// dialer terminates or records.
#pragma once

#include "telephony/sip/SipMediaAnalysis.h"

class CSipUATelephonyServer;

// Each manager has its own answering-machine and fax-tone detectors, fresh
// for the call, and reports their verdict to its port (which only logs it).
// It takes its RTP ports from the process-wide allocator and records into
// the server's working folder, one file never larger than the recording quota.
SipCPAManagerFactory MakeSipCPAManagerFactory(CSipUATelephonyServer* server);
