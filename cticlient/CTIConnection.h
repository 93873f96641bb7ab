// What the call manager and the request builder need of the connection to
// the CTI server: the send path, the maintenance exchange and the end of the
// sessions. The process-wide proxy serves it (CCTIProxyConnection); tests
// give a fake that captures the frames.
#pragma once

#include <cstdint>

#include "cticlient/CTIProxy.h"

class BaseMSG;

class ICTIConnection {
public:
    virtual ~ICTIConnection() = default;
    // The one receiver of every valid decoded message; null to stop.
    virtual void SetListener(ICTIProxyListener* listener) = 0;
    // Validates, encodes and writes the message: session messages to the
    // side given (-1: the active one), everything else to the active side.
    virtual bool ProcessCommand(BaseMSG& message, int side) = 0;
    // Types 277, 278 and 280; true when the message was one of them.
    virtual bool HandleMaintenanceMessage(BaseMSG& message) = 0;
    // The peripheral every request names.
    virtual uint16_t PeripheralID() const = 0;
    // Closes both sessions and stops reconnecting; the listener is gone after.
    virtual void Shutdown() = 0;
    // Sessions opened so far on either side; each event is stamped with it.
    virtual uint32_t SessionNumber() const { return 0; }
};

// The connection through the process-wide proxy.
class CCTIProxyConnection final : public ICTIConnection {
public:
    CCTIProxyConnection(CCTIProxy* proxy, uint16_t peripheralId)
        : m_proxy(proxy), m_peripheralId(peripheralId) {}

    void SetListener(ICTIProxyListener* listener) override { m_proxy->SetListener(listener); }
    bool ProcessCommand(BaseMSG& message, int side) override {
        return m_proxy->ProcessCommand(message, side);
    }
    bool HandleMaintenanceMessage(BaseMSG& message) override {
        return m_proxy->HandleMaintenanceMessage(message);
    }
    uint16_t PeripheralID() const override { return m_peripheralId; }
    void Shutdown() override;
    uint32_t SessionNumber() const override {
        return m_proxy != nullptr ? m_proxy->SessionNumber() : 0;
    }

private:
    CCTIProxy* m_proxy;
    uint16_t m_peripheralId;
};
