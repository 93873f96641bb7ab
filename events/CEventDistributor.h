// Fan-out of one producer's events to its listeners. Producers (the
// campaign-manager sockets, the CTI call manager, the telephony servers)
// derive from or hold a distributor; consumers implement a listener whose
// event operation only copies the event onto their own worker thread.
#pragma once

#include <vector>

#include "runtime/CCritSecLock.h"

class CEventListener {
public:
    virtual ~CEventListener() = default;
    // The producer's record is only valid during the call: copy what you keep.
    virtual bool OnEvent(void* data) = 0;
    // No listener of this system uses it.
    virtual void OnText(const char* /*text*/) {}

protected:
    // A listener registered with several producers is called from their
    // threads concurrently and guards its own state with this.
    CriticalSection m_csListener;
};

class CEventDistributor {
public:
    CEventDistributor() = default;
    virtual ~CEventDistributor() = default;  // listeners belong to their owners
    CEventDistributor(const CEventDistributor&) = delete;
    CEventDistributor& operator=(const CEventDistributor&) = delete;

    // A listener is in the list at most once; adding it again does nothing.
    void AddListener(CEventListener* listener);
    // Does nothing for a listener that is not registered.
    void RemoveListener(CEventListener* listener);
    // Calls every listener in registration order under the lock, so adding or
    // removing a listener waits for a fan-out in progress. Always true.
    virtual bool FireEvent(void* data);

    size_t ListenerCount() const;

private:
    mutable CriticalSection m_cs;
    std::vector<CEventListener*> m_listeners;
};
