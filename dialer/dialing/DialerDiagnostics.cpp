/*
 * Runs a per-port check of the station map against the CTI server, driven by OnTick on each timer
 * tick. The first tick that finds configured ports only resets the outstanding map and marks the
 * check initialized. Later ticks walk the ports in order: a port in PORT_SEND_QUERY_DEVICE_REQ
 * gets a device query, and a port in PORT_WAIT_FOR_QUERY_DEVICE is put back to be queried once it
 * has waited kQueryTimeoutSeconds. OnQueryDeviceInfoConf ends a port's check by setting it IDLE.
 * m_outstanding maps each waiting port's id to its request's invoke id and feeds
 * ReportOutstanding.
 */
#include "dialer/dialing/DialerDiagnostics.h"

#include "cticlient/CTIClientServices.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"

namespace {

constexpr uint16_t kClass = TRACE_CLASS_PORT;  // 8192

}  // namespace

DialerDiagnostics::DialerDiagnostics(CPortManager* ports, std::function<bool()> isPeripheralOnline)
    : m_pPortManager(ports), m_isPeripheralOnline(std::move(isPeripheralOnline)) {
    if (m_pPortManager == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pPortManager != NULL",
                       "DialerDiagnostics", 60);
    m_outstanding.reserve(100);
}

void DialerDiagnostics::OnTick() {
    // Nothing is queried until the port manager reports at least one configured port; while it
    // reports zero or less, every tick returns here.
    if (!m_bInitialized) {
        const int32_t configured = m_pPortManager->GetConfiguredPorts();
        if (configured <= 0) return;
        // Any entries already in the map are dropped, so the report counts only this check's
        // requests.
        m_outstanding.clear();
        m_outstanding.reserve(100);
        m_bInitialized = 1;
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, 0,
                       "(PMC)\tPort map self-check initialized; [%d] ports configured.",
                       configured);
        // The initializing tick sends no query; the first queries go out on the next tick.
        return;
    }
    const int64_t now = PortNow();
    for (CPort* port : m_pPortManager->PortsInOrder()) {
        if (port->m_State == PortState::PORT_SEND_QUERY_DEVICE_REQ) {
            port->SetState(PortState::IDLE);
            // SendQuery moves the port on to PORT_WAIT_FOR_QUERY_DEVICE and records its invoke id
            // only when the request goes out.
            SendQuery(port);
        } else if (port->m_State == PortState::PORT_WAIT_FOR_QUERY_DEVICE) {
            // Example: a state entered at 100 with now at 112 gives age 12, which is at least 10,
            // so the port is marked to be queried again on the next tick; with now at 105 it keeps
            // waiting.
            const int64_t age = now - port->m_StateTime;
            if (age < kQueryTimeoutSeconds) continue;
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, port->m_PortID,
                           "(PMC)\tDid not received QueryDeviceInfoConfMSG for port: [%03d], in: "
                           "[%d] seconds.",
                           port->m_PortID, static_cast<int>(age));
            port->SetState(PortState::PORT_SEND_QUERY_DEVICE_REQ);
            // The stale invoke id is dropped; a confirmation that comes later finds the port no
            // longer waiting and is ignored.
            m_outstanding.erase(port->m_PortID);
        }
    }
}

void DialerDiagnostics::SendQuery(CPort* port) {
    CCTIAdapter* cti = g_pCTIAdapter.load();
    if (cti == nullptr) {
        OVLTraceMessage("(PMC)\tUnexpected error: [g_pCTIAdapter == NULL].");
        return;
    }
    // An empty callback counts as offline, so nothing is sent and the port keeps its current
    // state.
    if (!m_isPeripheralOnline || !m_isPeripheralOnline()) return;
    const uint32_t invoke = cti->QueryDeviceInfoReq(port->m_Station, port->m_PortID);
    // A zero invoke id means the request was not sent; the port is left as it was and nothing is
    // recorded as outstanding.
    if (invoke == 0) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, port->m_PortID,
                       "(PMC)\tFailed to send QueryDeviceInfoReqMSG for port: [%03d].",
                       port->m_PortID);
        return;
    }
    port->SetState(PortState::PORT_WAIT_FOR_QUERY_DEVICE);
    m_outstanding[port->m_PortID] = invoke;
}

void DialerDiagnostics::OnQueryDeviceInfoConf(const CCall& event) {
    CPort* port = m_pPortManager->GetPort(event.m_nPortNumber);
    // Confirmations for unknown ports, or for ports that are not waiting (for example after a
    // timeout), change nothing.
    if (port == nullptr || port->m_State != PortState::PORT_WAIT_FOR_QUERY_DEVICE) return;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC5, port->m_PortID,
                   "(PMC)\tReceived QueryDeviceInfoConfMSG for port: [%03d], station: [%s].",
                   port->m_PortID, port->m_Station);
    port->SetState(PortState::IDLE);
    m_outstanding.erase(port->m_PortID);
}

void DialerDiagnostics::ReportOutstanding() {
    OVLTraceMessage("(PMC)\tNumber of ports configured: [%d].",
                    m_pPortManager->GetConfiguredPorts());
    OVLTraceMessage("(PMC)\tNumber of outstanding query device info requests: [%d].",
                    static_cast<int>(m_outstanding.size()));
    for (const auto& [port, invoke] : m_outstanding)
        OVLTraceMessage("(PMC)\tRequest outstanding for port: [%03d], ID: [%d].", port,
                        static_cast<int>(invoke));
}

int32_t DialerDiagnostics::GetRegisteredPortCount() {
    int32_t count = 0;
    // Counts every port in any state other than the two check states, including ports that are out
    // of use for other reasons.
    for (CPort* port : m_pPortManager->PortsInOrder())
        if (port->m_State != PortState::PORT_SEND_QUERY_DEVICE_REQ &&
            port->m_State != PortState::PORT_WAIT_FOR_QUERY_DEVICE)
            ++count;
    return count;
}
