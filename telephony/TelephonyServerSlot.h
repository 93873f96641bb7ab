// The type rule of the process-wide telephony server, apart from the process
// so tests can run it on their own slot: the first non-zero type asked for
// is kept as the process's telephony type, and a request for the
// phone-protocol type creates that server once, whatever type was kept.
#pragma once

#include <functional>
#include <mutex>

class CTelephonyServer;

class CTelephonyServerSlot {
public:
    using Factory = std::function<CTelephonyServer*()>;
    explicit CTelephonyServerSlot(Factory make) : m_make(std::move(make)) {}

    CTelephonyServer* Instance(int type);
    int Type();
    // The server is being destroyed: later calls must not hand it out.
    void Release(CTelephonyServer* server);

private:
    std::mutex m_lock;
    Factory m_make;
    int m_type = 0;
    CTelephonyServer* m_server = nullptr;
};

// The slot behind CTelephonyServer::Instance.
CTelephonyServerSlot& ProcessTelephonyServerSlot();
