// The dialer of type 2: its calls go through the phone back-end's stations
// instead of the SIP side. Selected by the store's "DialerType" at start-up,
// the back-end's adapter and dial path become the process's; at the port map
// the softphone server is configured and started, and its telephony events
// reach the dispatch thread as the SIP side's do.
#pragma once

#include <cstdint>
#include <functional>

class CDispatchBase;
class CSoftphoneServer;

// Before the port manager is made: it keeps the adapter it finds.
void SelectSoftphoneBackEnd(CDispatchBase* dispatch);
bool SoftphoneBackEndSelected();

// The server's values are set; this adds the station clients and starts it.
// blindTransfer: the dialer core's blind-transfer setting. tftpPort: where the
// call-control server serves station files.
bool StartSoftphoneBackEnd(CSoftphoneServer* server, std::function<bool()> blindTransfer,
                           uint16_t tftpPort);
void StopSoftphoneBackEnd();

// The telephony state of the status line: active once the back-end runs.
int32_t SoftphoneTelephonyState();
