// The three listener kinds through which producers on their own threads hand
// events to a consumer's worker thread. Each OnEvent forwards to the kind's
// own operation, which only queues a copy of the event.
#pragma once

#include "events/CEventDistributor.h"
#include "events/CTelephonyEvent.h"

struct HuxEventRecord;  // a campaign-manager packet or link up/down record
class CCall;            // the CTI call manager's call record

class CHUXListener : public CEventListener {
public:
    // Registers with the campaign-manager socket; never undone here (the
    // side switch moves listeners between sockets itself).
    explicit CHUXListener(CEventDistributor* socket);
    bool OnEvent(void* data) override;
    virtual void OnHUXEvent(HuxEventRecord* record) = 0;
};

class CCallListener : public CEventListener {
public:
    CCallListener() = default;
    // Delivers inside the process-wide call-listener mutex, so call records
    // from both CTI sides' threads reach the dispatch thread one at a time.
    bool OnEvent(void* data) override;
    virtual void OnCallEvent(CCall* call) = 0;

    // "Global\CCallListener<pid>", created on first use; failures are fatal.
    static void Lock();
    static void Unlock();
};

class CTelephonyListener : public CEventListener {
public:
    // Registers with the process's telephony server (null: no registration).
    explicit CTelephonyListener(CEventDistributor* telephonyServer);
    bool OnEvent(void* data) override;
    virtual void OnTelephonyEvent(CTelephonyEvent* event) = 0;
};
