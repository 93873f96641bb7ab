/*
 * Turns the distributor's untyped pointer into each listener kind's typed call. HUX and telephony
 * listeners register themselves when given a producer. Call events are serialized by one named
 * mutex per process, built on first use with the pid in its name.
 */
#include "events/CEventListeners.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "logging/OVL.h"
#include "platform/LastError.h"
#include "platform/NamedMutex.h"

CHUXListener::CHUXListener(CEventDistributor* socket) {
    if (socket != nullptr) socket->AddListener(this);
}

bool CHUXListener::OnEvent(void* data) {
    OnHUXEvent(static_cast<HuxEventRecord*>(data));
    return true;
}

namespace {

std::once_flag g_callListenerOnce;
std::unique_ptr<NamedMutex> g_callListenerMutex;

NamedMutex& CallListenerMutex() {
    // call_once makes exactly one thread create the mutex, even if both CTI sides deliver their
    // first call together. A creation failure is logged through the fatal path.
    std::call_once(g_callListenerOnce, [] {
        char name[40];
        snprintf(name, sizeof name, "Global\\CCallListener%d", static_cast<int>(getpid()));
        OVLTraceMessage("(CallListener)\tLock(): Creating mutex: [%s].", name);
        auto mutex = std::make_unique<NamedMutex>(name);
        if (!mutex->IsValid()) {
            PlatformSetLastError(static_cast<uint32_t>(mutex->OpenError()));
            OVLFailMessageLastError("(CallListener)\tLock(): Unable to create mutex: [%s].", name);
        }
        g_callListenerMutex = std::move(mutex);
    });
    return *g_callListenerMutex;
}

}  // namespace

void CCallListener::Lock() {
    if (CallListenerMutex().Lock(0xFFFFFFFF) != NamedMutex::WaitResult::Acquired) {
        OVLFailMessage("(CallListener)\tLock: Unable to lock mutex.");
    }
}

void CCallListener::Unlock() {
    if (!CallListenerMutex().Unlock()) {
        OVLFailMessageLastError("(CallListener)\tUnlock: Unable to release mutex.");
    }
}

// The result is always true, and FireEvent ignores it anyway.
bool CCallListener::OnEvent(void* data) {
    Lock();
    OnCallEvent(static_cast<CCall*>(data));
    Unlock();
    return true;
}

// A null server leaves the listener unregistered.
CTelephonyListener::CTelephonyListener(CEventDistributor* telephonyServer) {
    if (telephonyServer != nullptr) telephonyServer->AddListener(this);
}

bool CTelephonyListener::OnEvent(void* data) {
    OnTelephonyEvent(static_cast<CTelephonyEvent*>(data));
    return true;
}
