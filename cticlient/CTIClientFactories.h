// Making the CTI client's objects for the dialer core.
#pragma once

#include <cstdint>

#include "cticlient/CTIClientServices.h"

// The call manager of the dialer type (2 IP, 3 SIP; any other is a fatal
// report), connected through the process-wide proxy, whose settings come
// from the instance's "Dialer" key.
CCallManager* CreateCallManager(int32_t dialerType, CCallManagerOwner* owner, uint32_t peripheralId,
                                const char* instanceName);
// The request builder on a call manager made above; null for any other.
CCTIAdapter* CreateCTIAdapter(CCallManager* callManager);

// Sets g_pfnCreateCallManager and g_pfnCreateCTIAdapter. Runs by itself when
// this part of the library is linked in; a program that links the library
// pulls it in by calling it or with the linker option
// --undefined=CTIClientRegisterFactories.
extern "C" void CTIClientRegisterFactories();
