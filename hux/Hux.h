// The public interface of the messaging transport: initialisation and
// clean-up, listen, accept, connect and close, packets in their synchronous,
// asynchronous and fragment forms, connection information and statistics,
// socket options, and the host-name and service helpers.
//
// Every operation returns 0 or an error code (HuxStatus.h) and also stores
// it as the calling thread's last error, except HUXGetStatus.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "hux/CIOPortThreadPool.h"
#include "hux/HuxConnTable.h"
#include "hux/HuxQos.h"
#include "hux/HuxSync.h"
#include "hux/HuxTcpLink.h"

using HUXHANDLE = int32_t;
constexpr HUXHANDLE HUX_NO_HANDLE = -1;

// The address record of HUXGetHostByName: family (2 or 23), the address at
// the next 4-byte boundary.
struct HUX_HOST_ADDRESS {
    uint16_t family = 0;
    uint8_t address[16] = {};
};

// Initialisation (reference-counted) and clean-up.
int HUXInitialize(hux::HuxStartStopCallback callback, uint32_t maxThreads,
                  uint32_t concurrentThreads, int appSupportsPolicyQos);
int HUXInitializeEx(const char* registryBase, hux::HuxStartStopCallback callback,
                    uint32_t maxThreads, uint32_t concurrentThreads, int appSupportsPolicyQos);
int HUXCleanup();

// Endpoints and connections. options: HUX_OPTION_TCP_ONLY,
// HUX_OPTION_PRE_QOS_CLIENT. heartbeat: 100 ms units, -1 none. timeoutMs:
// HUX_INFINITE waits without limit.
int HUXListen(const sockaddr_in* local, HUXHANDLE* out, uint32_t options, const hux::HUX_QOS* qos);
int HUXAccept(HUXHANDLE listen, hux::HuxEvent* userEvent, sockaddr_in* remote, HUXHANDLE* out);
int HUXListenAccept(hux::HuxEvent* userEvent, uint32_t timeoutMs, const sockaddr_in* local,
                    sockaddr_in* remote, HUXHANDLE* out, uint32_t options, const hux::HUX_QOS* qos);
int HUXConnect(const sockaddr_in* local, const sockaddr_in* remote, int heartbeat,
               hux::HuxEvent* userEvent, uint32_t timeoutMs, HUXHANDLE* out, uint32_t options,
               const hux::HUX_QOS* qos);
int HUXConnectEx(const sockaddr_in* local, const sockaddr_in* remote, int heartbeat,
                 hux::HuxEvent* userEvent, uint32_t timeoutMs, HUXHANDLE* out, uint32_t options,
                 const hux::HUX_QOS* qos);
int HUXConnectNoTimeout(const sockaddr_in* local, const sockaddr_in* remote, int heartbeat,
                        hux::HuxEvent* userEvent, HUXHANDLE* out, uint32_t options,
                        const hux::HUX_QOS* qos);
int HUXConnectTcp(const sockaddr_in* local, const sockaddr_in* remote, int heartbeat,
                  hux::HuxEvent* userEvent, uint32_t timeoutMs, HUXHANDLE* out, uint32_t options,
                  const hux::HUX_QOS* qos);
int HUXClose(HUXHANDLE handle);

// Packets: a 4-byte header (payload length little-endian, type, version)
// and the payload.
int HUXReceive(HUXHANDLE handle, void* buffer, uint32_t size);
int HUXReceiveAsync(HUXHANDLE handle, void* buffer, uint32_t size, hux::HuxRecvCallback callback,
                    uintptr_t user);
int HUXSend(HUXHANDLE handle, const void* packet);
int HUXSendLength(HUXHANDLE handle, const void* packet, uint32_t bytes);
int HUXSendAsync(HUXHANDLE handle, const void* packet, hux::HuxSendCallback callback,
                 uintptr_t user);
int HUXSendFragment(HUXHANDLE handle, const void* packet, uint32_t offset, uint32_t length);

// Information.
int HUXGetAddressStrings(HUXHANDLE handle, char* local, uint32_t* localSize, char* remote,
                         uint32_t* remoteSize);
int HUXGetQoS(HUXHANDLE handle, hux::HUX_QOS* out);
int HUXGetStatistics(HUXHANDLE handle, hux::HUX_STATS* out);
int HUXGetStatus(HUXHANDLE handle);
int HuxGetSockOption(HUXHANDLE handle, int level, int option, void* value, uint32_t* length);
int HuxSetSockOption(HUXHANDLE handle, int level, int option, const void* value, uint32_t length);

// Names and addresses. Host names ("localhost" and "." stand for this
// computer's name) are looked up in the hosts file first, then in DNS.
int HUXGetHostByName(const char* host, HUX_HOST_ADDRESS* out, int family);
int HUXResolveAddress(const char* host, uint16_t port, sockaddr_in* out);
int HUXResolveAddress(const char* host, const char* service, sockaddr_in* out);
uint16_t HuxDnsTypeForFamily(int family);
bool HuxHostAddressEqual(const HUX_HOST_ADDRESS& a, const HUX_HOST_ADDRESS& b);

// The library's reference count (0: not initialised).
int HuxReferenceCount();
