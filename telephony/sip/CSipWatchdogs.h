// The watch-dogs that run beside the SIP dispatch thread: the SIP server
// heartbeat, the gateway capacity check and the static routes with their
// re-pinging. The dispatch thread owns them and hands them its ticks and
// timers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "telephony/sip/CSipCapacityCheck.h"
#include "telephony/sip/CSipHeartbeat.h"
#include "telephony/sip/CStaticRouteManager.h"

class CSipUATelephonyServer;
class CThread;

class CSipWatchdogs : private ISipHeartbeatLink {
public:
    // thread receives the heartbeat's timers; applyThrottle sets a lowered
    // port throttle everywhere it is kept.
    CSipWatchdogs(CSipUATelephonyServer* server, CThread* thread,
                  std::function<void(double)> applyThrottle);
    ~CSipWatchdogs() override;

    CSipHeartbeat& Heartbeat() { return m_heartbeat; }
    CSipCapacityCheck& Capacity() { return m_capacity; }

    // Loads the route file unless the SIP server carries transfers itself,
    // and re-pings unanswered routes from then on.
    void LoadStaticRoutes();
    void Stop();
    // Tests take the heartbeat's timers instead of the timer thread.
    void SetTimerHook(std::function<void(uint32_t, int32_t)> hook) {
        m_timerHook = std::move(hook);
    }

private:
    void SetTimer(uint32_t intervalMs, int32_t parameter) override;
    void SendOptions(const std::string& from, const std::string& target) override;

    CSipUATelephonyServer* m_pServer;
    CThread* m_pThread;
    CSipHeartbeat m_heartbeat;
    CSipCapacityCheck m_capacity;
    std::unique_ptr<CStaticRoutePinger> m_pRoutePinger;
    std::function<void(uint32_t, int32_t)> m_timerHook;
};
