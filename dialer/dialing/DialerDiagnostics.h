// The port-map self-check: after the campaign manager confirms our ports,
// every port's station is asked about at the CTI server (QUERY_DEVICE_INFO)
// and the port stays out of use (240/250) until the server answers for it.
// A station the server does not know is asked again every 10 seconds and
// never comes into use. Dispatch thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

class CCall;
class CPort;
class CPortManager;

class DialerDiagnostics {
public:
    static constexpr int64_t kQueryTimeoutSeconds = 10;

    // isPeripheralOnline: the distributor's view of the CTI peripheral.
    // A null port manager is fatal.
    DialerDiagnostics(CPortManager* ports, std::function<bool()> isPeripheralOnline);

    void OnTick();
    void OnQueryDeviceInfoConf(const CCall& event);
    void SendQuery(CPort* port);
    void ReportOutstanding();

    bool IsInitialized() const { return m_bInitialized != 0; }
    size_t OutstandingCount() const { return m_outstanding.size(); }
    // Ports out of the check (neither due nor waiting for an answer).
    int32_t GetRegisteredPortCount();

private:
    uint8_t m_bInitialized = 0;
    CPortManager* m_pPortManager;
    std::unordered_map<int32_t, uint32_t> m_outstanding;  // port -> invoke id
    std::function<bool()> m_isPeripheralOnline;
};
