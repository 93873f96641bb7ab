/*
 * Builds the CTI client's call manager and request builder for the dialer core, and puts both
 * factories into the core's function pointers during static initialization. The call manager is
 * created on the process-wide proxy and started before it is returned. The request builder is made
 * only for a manager created here and sends through that manager's own connection.
 */
#include "cticlient/CTIClientFactories.h"

#include <cstdio>
#include <memory>

#include "cticlient/CCTIRequestBuilder.h"
#include "cticlient/CCallMgrSIP.h"
#include "logging/OVL.h"

namespace {

// Reads the dialer type and owner when it is called, not when it is registered, so the core must
// set both globals before it calls the factory.
CCallManager* MakeCallManager(uint32_t peripheralId, const char* instanceName) {
    return CreateCallManager(g_nCallManagerDialerType.load(), g_pCallManagerOwner.load(),
                             peripheralId, instanceName);
}

// Runs during static initialization whenever this translation unit is linked in, so the factories
// are set before main.
[[maybe_unused]] const bool g_registered = [] {
    CTIClientRegisterFactories();
    return true;
}();

}  // namespace

CCallManager* CreateCallManager(int32_t dialerType, CCallManagerOwner* owner, uint32_t peripheralId,
                                const char* instanceName) {
    if (dialerType != 2 && dialerType != 3)
        OVLFailMessage("(CLMGR)\tCreateCallManager(): Unknown dialer type: [%d].", dialerType);
    // The peripheral id is cut to 16 bits, and the proxy and the connection both use that value.
    const uint16_t pid = static_cast<uint16_t>(peripheralId);
    CCTIProxy* proxy = CCTIProxy::Instance(pid, instanceName);
    auto connection = std::make_unique<CCTIProxyConnection>(proxy, pid);
    // Type 2 gives the IP manager, and every other type gives the SIP manager.
    CCallMgrBase* calls = dialerType == 2
                              ? static_cast<CCallMgrBase*>(new CCallMgrIP(owner, std::move(connection)))
                              : new CCallMgrSIP(owner, std::move(connection));
    calls->Start();
    return calls;
}

CCTIAdapter* CreateCTIAdapter(CCallManager* callManager) {
    // Only managers made by CreateCallManager pass this cast; any other manager, or null, gets a
    // null builder.
    auto* calls = dynamic_cast<CCallMgrBase*>(callManager);
    if (calls == nullptr) return nullptr;
    return new CCTIRequestBuilder(calls, &calls->Connection());
}

extern "C" void CTIClientRegisterFactories() {
    g_pfnCreateCallManager.store(&MakeCallManager);
    g_pfnCreateCTIAdapter.store(&CreateCTIAdapter);
}
