/*
 * Puts a connection's QoS into effect and keeps it up to date. HuxApplyQos either sets the
 * socket's TOS from the send DSCP by hand or calls HuxReserveQos, which runs a TcpQoS reservation
 * on the global pool. The reservation callback starts a status query after a success. On failure,
 * either callback breaks the connection unless both flows allow continuing. A block reference is
 * taken before each operation and dropped in its callback. HuxQosCheck measures a window's byte
 * rates, raises the reservation within the allowed increments and reschedules itself.
 * HuxQosFromConnection rebuilds a HUX_QOS from the flows, and HuxApplyPolicyRule mirrors the send
 * DSCP into a policy rule.
 */
#include "hux/HuxQosLink.h"

#include <arpa/inet.h>

#include <atomic>

#include "hux/HuxConnTable.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"
#include "hux/PYX_QoS_Policies.h"
#include "platform/Clock.h"

namespace hux {

namespace {

const char* KindName(uint32_t kind) {
    return kind == HUX_QOS_KIND_RESERVE ? "Reserve" : "Query";
}

// NO_QOS on either direction is enough to skip QoS for the whole connection.
bool NoQos(const HuxControlBlock* cb) {
    return (cb->m_sendFlow.flags & HUX_QOS_NO_QOS) || (cb->m_recvFlow.flags & HUX_QOS_NO_QOS);
}

// Failures are ignored only when both directions carry CONTINUE_ON_FAILURE.
bool BothContinue(const HuxControlBlock* cb) {
    return (cb->m_sendFlow.flags & HUX_QOS_CONTINUE_ON_FAILURE) &&
           (cb->m_recvFlow.flags & HUX_QOS_CONTINUE_ON_FAILURE);
}

// Ensures the policy initialisation trace appears once per process, whichever thread reaches it
// first.
std::atomic<bool> g_policyInitFailureTraced{false};

}  // namespace

// ---- TcpQoS

TcpQoS::TcpQoS(uint32_t kind, uint32_t handle, int socket, Callback callback)
    : m_kind(kind), m_handle(handle), m_socket(socket), m_callback(std::move(callback)) {}

uint32_t TcpQoS::Start(const HuxQosRequest* request) {
    HuxGlobalState& g = HuxGlobal();
    std::shared_ptr<IHuxQosProvider> provider = g.qosProvider;
    // Each start resets the done event, the timing and the result, so the object can be started
    // again after it has finished.
    m_hDone.Reset();
    m_startTick = GetTickCount();
    m_pending = true;
    m_result = 0;
    m_bytesReturned = 0;
    HuxQosRequest req = request ? *request : HuxQosRequest{};
    // The completion key carries 1 in bit 32 and the handle below it.
    const uintptr_t key = (uintptr_t{1} << 32) | m_handle;
    uint32_t rc = HUX_WSAEOPNOTSUPP;
    if (provider) {
        // The task captures the provider and a copy of the request, so both stay valid after Start
        // returns. The provider's result and byte count go to the pool's completion together with
        // this object.
        rc = g.pool.QueueOrdered([this, provider, req, key] {
            uint32_t bytes = 0;
            uint32_t r = m_kind == HUX_QOS_KIND_RESERVE
                             ? provider->SetQos(m_socket, req)
                             : provider->GetQos(m_socket, m_buffer, sizeof m_buffer, &bytes);
            CIOPortThreadPool::Complete(key, this, bytes, r);
        });
    }
    // Without a provider the result stays HUX_WSAEOPNOTSUPP. A failure here finishes at once and
    // runs the callback before Start returns, so nothing after this point may touch members.
    if (rc != 0) {
        m_pending = false;
        Finish(rc);
    }
    return rc;
}

void TcpQoS::OnSuccess(uintptr_t, uint32_t bytes) {
    m_bytesReturned = bytes;
    // Adds the ticks since the latest Start, and only while an operation was pending.
    if (m_pending) m_pendingTime += GetTickCount() - m_startTick;
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: QoS %s completed with success after pending, time %d [ms]",
             m_handle, KindName(m_kind), static_cast<int>(m_pendingTime));
    Finish(0);
}

void TcpQoS::OnFailure(uintptr_t, uint32_t error) {
    if (m_pending) m_pendingTime += GetTickCount() - m_startTick;
    HuxTrace(HUX_TRACE_INFO, "HUX %d: QoS %s failure after pending, error=%d, time %d [ms]",
             m_handle, KindName(m_kind), static_cast<int>(error), static_cast<int>(m_pendingTime));
    Finish(error);
}

void TcpQoS::Finish(uint32_t result) {
    m_result = result;
    m_pending = false;
    if (m_callback) {
        // The callback is copied first because it may delete this object, and with it m_callback,
        // while it runs.
        Callback cb = m_callback;
        cb(this);  // may delete the item
    } else {
        // Without a callback, a waiter learns of completion through m_hDone; m_result is set
        // before the event is signalled.
        m_hDone.Set();
    }
}

// ---- marking and reservation

uint32_t HuxApplyQos(HuxControlBlock* cb) {
    if (NoQos(cb)) return 0;
    HuxGlobalState& g = HuxGlobal();
    // Marking is done by hand when there is no provider or either flow asks for it.
    // m_manualMarking also stops HuxQosCheck from re-allocating.
    const bool manual = !g.qosProvider || (cb->m_sendFlow.flags & HUX_QOS_MANUAL_MARKING) ||
                        (cb->m_recvFlow.flags & HUX_QOS_MANUAL_MARKING);
    if (manual) {
        cb->m_manualMarking = true;
        const uint32_t dscp = cb->m_sendFlow.dscp;
        // Only the send flow's DSCP is applied on this path.
        uint32_t rc = HuxSetSocketTos(cb->m_tcpSocket, dscp);
        if (rc != 0) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Error %d to manually set TOS for connection.",
                     cb->m_handle, static_cast<int>(rc));
            return rc;
        }
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Manualy set TOS for socket to %d, from DSCP %d",
                 cb->m_handle, static_cast<int>((dscp & 0x3F) * 4), static_cast<int>(dscp));
        return 0;
    }
    return HuxReserveQos(cb);
}

uint32_t HuxReserveQos(HuxControlBlock* cb) {
    HuxQosRequest req;
    req.send = cb->m_sendFlow;
    req.recv = cb->m_recvFlow;
    // The shape/discard-mode object is attached only when the send rate is specified.
    req.shapeDiscardMode = cb->m_sendFlow.tokenRate != HUX_QOS_NOT_SPECIFIED;
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Begin Reserve QoS request...", cb->m_handle);
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Send Flow: TokenRate=%u, PeakBandwidth=%u [bps]",
             cb->m_handle, cb->m_sendFlow.tokenRate * 8u, cb->m_sendFlow.peakBandwidth * 8u);
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Recv Flow: TokenRate=%u, PeakBandwidth=%u [bps]",
             cb->m_handle, cb->m_recvFlow.tokenRate * 8u, cb->m_recvFlow.peakBandwidth * 8u);
    // The reference and the start flag are set before Start, because Start may run the callback
    // synchronously, and the callback drops the reference and reads the flag.
    HuxAddReference(cb);
    cb->m_reservationStarted = true;
    auto* ctx = new TcpQoSContext(HUX_QOS_KIND_RESERVE, cb->m_handle, cb->m_tcpSocket,
                                  TCPQoSReservCallBack);
    uint32_t rc = ctx->Start(&req);  // on failure the callback has run and freed the context
    if (rc != 0)
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Set QoS failure, winsock error = %d.", cb->m_handle,
                 static_cast<int>(rc));
    // Only a failure reported synchronously returns here; a later failure arrives in
    // TCPQoSReservCallBack.
    return rc;
}

void TCPQoSReservCallBack(TcpQoS* context) {
    // Ownership is taken first so the context is freed on every return path.
    std::unique_ptr<TcpQoS> owned(context);
    // The block is looked up by handle because it may have closed while the operation was pending.
    HuxBlockLock b = HuxFindBlock(context->m_handle);
    if (!b) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: No HUX block found, for TCPQoSReservCallBack() ",
                 context->m_handle);
        return;
    }
    HuxControlBlock* cb = b.get();
    // Balances the reference taken in HuxReserveQos.
    HuxDropReference(cb);
    if (!cb->IsConnected()) return;
    const uint32_t error = context->m_result;
    if (error != 0) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: QoS reservation failed: %d", cb->m_handle,
                 static_cast<int>(error));
        HuxTraceStatus(HUX_TRACE_INFO, error, "HUX %d: QoS reservation request error=%d",
                       cb->m_handle, static_cast<int>(error));
        if (!BothContinue(cb)) HuxBreakConnection(cb, error);
        return;
    }
    // Each HuxReserveQos sets the flag. The first success after it clears the flag and starts the
    // query; a later success with the flag clear does nothing more.
    if (!cb->m_reservationStarted) return;
    // First success: ask for the reservation's status.
    cb->m_reservationStarted = false;
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Begin QoS Query...", cb->m_handle);
    HuxAddReference(cb);
    auto* query =
        new TcpQoSContext(HUX_QOS_KIND_QUERY, cb->m_handle, cb->m_tcpSocket, TCPQoSQueryCallBack);
    // A failed start has already run TCPQoSQueryCallBack, which dropped the reference taken above,
    // so only the trace remains.
    uint32_t rc = query->Start(nullptr);
    if (rc != 0) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Get QoS status failure, winsock error = %d.",
                 cb->m_handle, static_cast<int>(rc));
    }
}

void TCPQoSQueryCallBack(TcpQoS* context) {
    std::unique_ptr<TcpQoS> owned(context);
    HuxBlockLock b = HuxFindBlock(context->m_handle);
    if (!b) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: No HUX block found, for TCPQoSQueryCallBack()",
                 context->m_handle);
        return;
    }
    HuxControlBlock* cb = b.get();
    HuxDropReference(cb);
    // A successful query ends silently. A failed one follows the same continue rule as the
    // reservation.
    if (!cb->IsConnected() || context->m_result == 0) return;
    const uint32_t error = context->m_result;
    HuxTrace(HUX_TRACE_INFO, "HUX %d: QoS status query failed: %d", cb->m_handle,
             static_cast<int>(error));
    HuxTraceStatus(HUX_TRACE_INFO, error, "HUX %d: QoS status query error=%d", cb->m_handle,
                   static_cast<int>(error));
    if (!BothContinue(cb)) HuxBreakConnection(cb, error);
}

// ---- re-allocation check

void HuxQosCheck(HuxControlBlock* cb) {
    // Links marked by hand hold no reservation that could be re-allocated.
    if (NoQos(cb) || cb->m_sendFlow.tokenRate == HUX_QOS_NOT_SPECIFIED || cb->m_manualMarking)
        return;
    const uint64_t now = GetSystemTimeAsFileTime();
    // The window is in FILETIME units, converted to whole seconds. A clock that did not move
    // forward gives 0.
    const uint64_t elapsed =
        now > cb->m_windowStart ? (now - cb->m_windowStart) / kFileTimeUnitsPerSecond : 0;
    // With less than one second elapsed no rates are judged, but the window is still restarted
    // below.
    if (elapsed != 0) {
        const uint64_t sendRate = cb->m_stats.ullWindowBytesSent / elapsed;
        const uint64_t recvRate = cb->m_stats.ullWindowBytesRecv / elapsed;
        HuxFlowSpec& send = cb->m_sendFlow;
        HuxFlowSpec& recv = cb->m_recvFlow;
        // Rates in bytes per second are compared with the token rate plus the exceed threshold.
        // Example: a rate of 4096 with threshold 25 gives a limit of 5120. 61440 bytes in 10 s is
        // 6144 per second, which triggers a re-allocation.
        const uint64_t sendLimit =
            uint64_t{send.tokenRate} + uint64_t{send.tokenRate} * send.exceededThreshold / 100;
        if (sendRate > sendLimit) {
            // The larger of the two maximum increments limits re-allocations for the whole
            // connection. A maximum of 0, as in the built-in low priority, allows none.
            const uint32_t maxIncrements = std::max(send.maxIncrements, recv.maxIncrements);
            if (cb->m_stats.dwQosReallocations < maxIncrements) {
                cb->m_stats.dwQosReallocations++;
                HuxTrace(HUX_TRACE_INFO, "HUX %d: QoS res. exceeded, will reallocate.",
                         cb->m_handle);
                const uint32_t newSend = HuxAddPercent(send.tokenRate, send.increment);
                HuxTrace(
                    HUX_TRACE_DETAIL, "HUX %d: Current Send BW=%u, new Send BW=%u [bps]",
                    cb->m_handle,
                    static_cast<uint32_t>(
                        std::min<uint64_t>(uint64_t{send.tokenRate} * 8, UINT32_MAX)),
                    static_cast<uint32_t>(std::min<uint64_t>(uint64_t{newSend} * 8, UINT32_MAX)));
                uint32_t newRecv = recv.tokenRate;
                const uint64_t recvLimit = uint64_t{recv.tokenRate} +
                                           uint64_t{recv.tokenRate} * recv.exceededThreshold / 100;
                // The receive rate is raised only when it is specified and has exceeded its own
                // limit.
                if (recv.tokenRate != HUX_QOS_NOT_SPECIFIED && recvRate > recvLimit) {
                    newRecv = HuxAddPercent(recv.tokenRate, recv.increment);
                    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Current Recv BW=%u, new Recv BW=%u [bps]",
                             cb->m_handle,
                             static_cast<uint32_t>(
                                 std::min<uint64_t>(uint64_t{recv.tokenRate} * 8, UINT32_MAX)),
                             static_cast<uint32_t>(
                                 std::min<uint64_t>(uint64_t{newRecv} * 8, UINT32_MAX)));
                }
                const HuxFlowSpec oldSend = send;
                const HuxFlowSpec oldRecv = recv;
                send.tokenRate = newSend;
                // The peak is set 1024 above the new rate. When the rate is within 1025 of the
                // 32-bit limit, the peak equals the rate.
                send.peakBandwidth = newSend <= UINT32_MAX - 1025 ? newSend + 1024 : newSend;
                if (recv.tokenRate != HUX_QOS_NOT_SPECIFIED) {
                    recv.tokenRate = newRecv;
                    recv.peakBandwidth = newRecv <= UINT32_MAX - 1025 ? newRecv + 1024 : newRecv;
                }
                // Only a failure reported by Start restores the previous flows. A later
                // asynchronous failure goes through TCPQoSReservCallBack and leaves the raised
                // rates in place.
                if (uint32_t rc = HuxReserveQos(cb); rc != 0) {
                    send = oldSend;
                    recv = oldRecv;
                    if (BothContinue(cb)) {
                        HuxTrace(HUX_TRACE_INFO,
                                 "HUX %d: Unable to reallocate QoS res., ignoring as configured.",
                                 cb->m_handle);
                    } else {
                        HuxTrace(HUX_TRACE_INFO,
                                 "HUX %d: Unable to reallocate QoS res., break conection.",
                                 cb->m_handle);
                        HuxBreakConnection(cb, rc);
                    }
                }
            } else {
                HuxTrace(
                    HUX_TRACE_INFO,
                    "HUX %d: QoS res. exceeded, will not reallocate, max reallocations reached.",
                    cb->m_handle);
                HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Current Send BW=%u [bps]", cb->m_handle,
                         send.tokenRate * 8u);
                HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Current Recv BW=%u [bps]", cb->m_handle,
                         recv.tokenRate * 8u);
            }
        }
    }
    // The counters and the window restart on every call, even when nothing was judged. The next
    // check is scheduled after the send flow's exceed time.
    cb->m_stats.ullWindowBytesSent = 0;
    cb->m_stats.ullWindowBytesRecv = 0;
    cb->m_windowStart = now;
    HuxScheduleTimer(cb, HUX_TIMER_QOS_CHECK, cb->m_sendFlow.exceededTime);
}

void HuxQosFromConnection(const HuxControlBlock* cb, HUX_QOS* out) {
    const HuxFlowSpec& s = cb->m_sendFlow;
    const HuxFlowSpec& r = cb->m_recvFlow;
    HUX_QOS q{};
    // The flags come from the send flow alone.
    q.dwFlags = s.flags;
    q.dwSendBandwidth = s.tokenRate;
    q.dwSendLatency = s.latency;
    q.dwSendBWThreashold = s.exceededThreshold;
    q.dwSendBWThreasholdExceedTime = s.exceededTime;
    q.dwSendBWIncrement = s.increment;
    q.dwSendMaxBWIncrement = s.maxIncrements;
    q.dwSendDSCP = s.dscp;
    q.dwSend802_1p_CoS = s.cos8021p;
    q.dwRecvBandwidth = r.tokenRate;
    q.dwRecvLatency = r.latency;
    q.dwRecvBWThreashold = r.exceededThreshold;
    q.dwRecvBWThreasholdExceedTime = r.exceededTime;
    q.dwRecvBWIncrement = r.increment;
    q.dwRecvMaxBWIncrement = r.maxIncrements;
    q.dwRecvDSCP = r.dscp;
    q.dwRecv802_1p_CoS = r.cos8021p;
    // The probe and heartbeat fields come from the connection itself, not from the flows.
    q.dwPingInterval = cb->m_probeInterval;
    q.dwPingHistorySize = cb->m_probeHistorySize;
    q.usHeartbeatInterval = cb->m_hbInterval;
    q.ucHeartbeatCount = static_cast<uint8_t>(cb->HeartbeatCount());
    q.ucPriority = cb->m_priority;
    // The policy id goes back into dwReserved1, the field HuxBuildFlowSpec took it from.
    q.dwReserved1 = s.policyId;
    *out = q;
}

// ---- policy rule

void HuxApplyPolicyRule(HuxControlBlock* cb, bool acceptingSide) {
    // Both the application's opt-in and platform support are needed; otherwise no rule is touched.
    if (!HuxGlobal().appSupportsPolicyQos || !PYX_QoS_Policies::IsSupported()) return;
    PYX_QoS_Policies policies;
    // A non-empty error text right after construction means the policy object failed to
    // initialise, and nothing more is done for this connection.
    if (!policies.GetErrorText().empty()) {
        if (!g_policyInitFailureTraced.exchange(true)) {
            OVLTraceMessage(
                "PYX_QoS_Policies failed to initialize [%s], OS may not support MS eQoS, legacy "
                "QoS will "
                "be used if possible",
                policies.GetErrorText().c_str());
        }
        return;
    }
    const uint8_t id = static_cast<uint8_t>(cb->m_qos.dwReserved1 & 0xFF);
    // Ports are converted to host order. The remote address is passed as its four bytes in network
    // order.
    const uint16_t remotePort = ntohs(cb->m_remoteAddr.sin_port);
    const uint16_t localPort = ntohs(cb->m_localAddr.sin_port);
    const uint8_t* remoteIp = reinterpret_cast<const uint8_t*>(&cb->m_remoteAddr.sin_addr.s_addr);
    const uint32_t dscp = cb->m_sendFlow.dscp;
    // The rule is deleted when QoS is off for the connection, the send flow is NO_QOS or its DSCP
    // is 0. Otherwise it is updated to the send DSCP.
    if (cb->m_qosEnabled == 0 || (cb->m_sendFlow.flags & HUX_QOS_NO_QOS) || dscp == 0) {
        if (policies.DeletePolicy(id, remotePort, localPort, remoteIp, acceptingSide)) {
            HuxTrace(HUX_TRACE_INFO, "PYX_QoS_Policies::DeletePolicy(%s) succeeded",
                     policies.GetPolicyName().c_str());
        } else {
            HuxTrace(HUX_TRACE_INFO, "PYX_QoS_Policies::DeletePolicy failed [%s]",
                     policies.GetErrorText().c_str());
        }
        return;
    }
    if (policies.UpdatePolicy(id, remotePort, localPort, remoteIp, acceptingSide, dscp)) {
        HuxTrace(HUX_TRACE_INFO, "PYX_QoS_Policies::UpdatePolicy(%s[dscp:%d]) succeeded",
                 policies.GetPolicyName().c_str(), static_cast<int>(dscp));
    } else {
        HuxTrace(HUX_TRACE_INFO, "PYX_QoS_Policies::UpdatePolicy failed [%s]",
                 policies.GetErrorText().c_str());
    }
}

}  // namespace hux
