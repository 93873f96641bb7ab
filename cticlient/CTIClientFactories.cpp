#include "cticlient/CTIClientFactories.h"

#include <cstdio>
#include <memory>

#include "cticlient/CCTIRequestBuilder.h"
#include "cticlient/CCallMgrSIP.h"
#include "logging/OVL.h"
#include "platform/Registry.h"
#include "runtime/RegistryKey.h"

namespace {

std::string ReadString(RegistryKey& key, const char* name) {
    char buffer[256] = {};
    char* p = buffer;
    uint32_t length = sizeof buffer;
    if (!key.GetSZ(name, p, length)) {
        OVLTraceMessage("(CTIProxyCfg)\tGetRegistryString(): Cannot find registry key: [%s].",
                        name);
        return {};
    }
    return std::string(buffer).substr(0, 31);
}

uint32_t ReadNumber(RegistryKey& key, const char* name) {
    uint32_t value = 0;
    if (!key.GetDWORD(name, value)) {
        OVLTraceMessage("(CTIProxyCfg)\tGetRegistryDWORD(): Cannot find registry key: [%s].", name);
        return 0;
    }
    return value;
}

// The connection's settings under the instance's "Dialer" key.
CTIProxyCfg ReadProxyConfig(const char* instanceName) {
    char path[400];
    std::snprintf(path, sizeof path, "%s\\%s\\%.254s\\Dialer", "Software\\Quorvex Systems, Inc.",
                  "PYX", instanceName != nullptr ? instanceName : "");
    RegistryKey key;
    if (!key.Open(path, reg::KEY_READ, reg::HKEY_LOCAL_MACHINE)) {
        OVLTraceMessage("(CTIProxyCfg)\tParseRegistry(): Cannot open registry key: [%s].", path);
        OVLFailMessage("(CTIProxy)\tCTI registry entry is invalid.");
    }
    CTIProxyCfg cfg;
    cfg.hostA = ReadString(key, "CTIServerA");
    cfg.hostB = ReadString(key, "CTIServerB");
    cfg.portA = ReadNumber(key, "CTIServerPortA");
    cfg.portB = ReadNumber(key, "CTIServerPortB");
    cfg.secured = ReadNumber(key, "CTISecurity") == 1;
    key.Close();
    return cfg;
}

CCallManager* MakeCallManager(uint32_t peripheralId, const char* instanceName) {
    return CreateCallManager(g_nCallManagerDialerType.load(), g_pCallManagerOwner.load(),
                             peripheralId, instanceName);
}

[[maybe_unused]] const bool g_registered = [] {
    CTIClientRegisterFactories();
    return true;
}();

}  // namespace

CCallManager* CreateCallManager(int32_t dialerType, CCallManagerOwner* owner, uint32_t peripheralId,
                                const char* instanceName) {
    if (dialerType != 2 && dialerType != 3)
        OVLFailMessage("(CLMGR)\tCreateCallManager(): Unknown dialer type: [%d].", dialerType);
    const uint16_t pid = static_cast<uint16_t>(peripheralId);
    CCTIProxy* proxy = CCTIProxy::Instance(pid, ReadProxyConfig(instanceName));
    auto connection = std::make_unique<CCTIProxyConnection>(proxy, pid);
    if (dialerType == 2) return new CCallMgrIP(owner, std::move(connection));
    return new CCallMgrSIP(owner, std::move(connection));
}

CCTIAdapter* CreateCTIAdapter(CCallManager* callManager) {
    auto* calls = dynamic_cast<CCallMgrBase*>(callManager);
    if (calls == nullptr) return nullptr;
    return new CCTIRequestBuilder(calls, &calls->Connection());
}

extern "C" void CTIClientRegisterFactories() {
    g_pfnCreateCallManager.store(&MakeCallManager);
    g_pfnCreateCTIAdapter.store(&CreateCTIAdapter);
}
