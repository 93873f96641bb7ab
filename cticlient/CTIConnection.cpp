/*
 * Ends the proxy connection: closes both sessions, stops reconnecting, detaches the listener, then
 * releases the shared proxy.
 */
#include "cticlient/CTIConnection.h"

#include "logging/OVL.h"

void CCTIProxyConnection::Shutdown() {
    m_proxy->CloseCTIConnections();
    OVLTraceMessage("CCallManager:: Closed CTI connections,Stopping Reconnect Thread");
    m_proxy->StopReconnectThread();
    m_proxy->SetListener(nullptr);
    CCTIProxy::Release();
    m_proxy = nullptr;
}
