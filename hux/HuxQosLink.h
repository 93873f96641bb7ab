// QoS on a linked connection: marking or reservation, the reservation and
// status-query work items, the periodic re-allocation check and the
// policy-based QoS rule.
#pragma once

#include <cstdint>
#include <functional>

#include "hux/HuxControlBlock.h"
#include "hux/HuxQos.h"
#include "hux/HuxSync.h"
#include "hux/TcpWorkLoad.h"

namespace hux {

constexpr uint32_t HUX_QOS_KIND_RESERVE = 1;
constexpr uint32_t HUX_QOS_KIND_QUERY = 2;

// Reservation or status query, run by the provider on a completion-pool
// thread.
class TcpQoS : public TcpWorkLoad {
public:
    using Callback = std::function<void(TcpQoS*)>;
    TcpQoS(uint32_t kind, uint32_t handle, int socket, Callback callback = {});

    // 0 when issued; else the error, and the item has completed with it.
    uint32_t Start(const HuxQosRequest* request);
    void OnSuccess(uintptr_t key, uint32_t bytes) override;
    void OnFailure(uintptr_t key, uint32_t error) override;

    uint8_t m_buffer[4096] = {};
    HuxEvent m_hDone{true, true};
    uint32_t m_result = 0;
    uint32_t m_bytesReturned = 0;
    uint32_t m_kind;
    uint32_t m_handle;
    int m_socket;
    uint32_t m_startTick = 0;
    uint32_t m_pendingTime = 0;
    bool m_pending = false;

private:
    void Finish(uint32_t result);
    Callback m_callback;
};

// The reservation context: the callback looks the connection up by handle.
class TcpQoSContext : public TcpQoS {
public:
    TcpQoSContext(uint32_t kind, uint32_t handle, int socket, Callback callback)
        : TcpQoS(kind, handle, socket, std::move(callback)), m_connHandle(handle) {}
    uint32_t m_connHandle;
};

// Marking or reservation of a version-1 TCP link being linked (bucket lock
// held). 0, or the error of the manual marking.
uint32_t HuxApplyQos(HuxControlBlock* cb);
// Issues a reservation from the flow records (bucket lock held).
uint32_t HuxReserveQos(HuxControlBlock* cb);
void TCPQoSReservCallBack(TcpQoS* context);
void TCPQoSQueryCallBack(TcpQoS* context);

// Timer 3 (bucket lock held): re-allocates when the link sends more than
// reserved, and schedules itself again.
void HuxQosCheck(HuxControlBlock* cb);

// The connection's QoS as a parameter record (HUXGetQoS): flows, probe
// settings, heartbeat interval and count, priority (bucket lock held).
void HuxQosFromConnection(const HuxControlBlock* cb, HUX_QOS* out);

// After a TCP connection is ready, on both sides: keeps the machine's QoS
// policy for the connection in step with its DSCP.
void HuxApplyPolicyRule(HuxControlBlock* cb, bool acceptingSide);

}  // namespace hux
