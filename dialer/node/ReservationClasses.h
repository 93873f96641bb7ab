// The dial-class factory of the process's distributor: the customer dialers
// as well as the desktop monitor and the reservations, built here, where both
// rooms are known. The dialer gives the links to its dispatch thread and
// configuration once at start-up.
#pragma once

#include <functional>
#include <string>

#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/reservations/CDesktopMonitor.h"
#include "dialer/reservations/CReservationBase.h"

class CStatisticFeed;
class CThread;

struct ReservationEnvironment {
    // The thread that receives the ports' timer expiries (the dispatch thread).
    CThread* timerOwner = nullptr;
    std::function<void(int32_t id, void* object)> post;
    std::function<void(uint32_t eventId, const char* a, const char* b, const char* c)> report;
    std::function<int32_t()> dialerState;
    // The desktop monitor's settings as they are now; asked on each use.
    std::function<DesktopMonitorConfig()> monitorConfig;
    // "CancelDialingCalls" and "EnableLowEnergyCallReporting" for the
    // predictive and IVR dialers.
    std::function<int32_t()> cancelDialingCalls;
    std::function<int32_t()> lowEnergyCallReporting;
    // The statistics feed; the process's when none is given.
    CStatisticFeed* feed = nullptr;
    // The callback reservation's "PersonalCallbackDN" and the dialer's peripheral.
    std::function<std::string()> personalCallbackDN;
    std::function<int32_t()> peripheralId;
};

void SetReservationEnvironment(ReservationEnvironment environment);

// The distributor's class factory (SetDialClassFactory). Without a call
// manager or CTI request builder (a build without the CTI client) it builds
// nothing.
DialClassSet MakeReservationClasses(CDialerDistributor& distributor);
