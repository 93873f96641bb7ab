// Personal callbacks: on every dispatch tick the due records of the
// callback skill group are taken one by one; a record outside its window
// (or, in maintenance, one whose agent is not already on a callback) goes
// back to the campaign manager with its result, the others get a pair of
// ports and are handed to the distributor to be run. While the cache is
// small, more callback records are asked for every TimeToCheckForRecs
// ticks. Dispatch thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dialer/base/DialerComponents.h"

class CCustomer;
class CCustomerManager;
class CPort;
class CPortManager;
class CSkillGroup;

// The callback configuration (message 500) as the campaign manager sends it.
struct PersonalCallbackConfig {
    static constexpr size_t kSize = 28;
    int32_t values[7] = {};
    int32_t ReserveRetryTime() const { return values[3]; }
    int32_t TimeToCheckForRecs() const { return values[4]; }
    int32_t PersonalCallbackEnabled() const { return values[6]; }
};

class CPersonalCallback : public IPersonalCallback {
public:
    static constexpr int32_t kDefaultTimeToCheckForRecs = 300;
    // Enough callback records cached: no more are asked for.
    static constexpr int32_t kEnoughRecords = 5000;

    // The port manager is the process's unless a test gives its own.
    explicit CPersonalCallback(DialerComponents* components = &GetDialerComponents(),
                               CPortManager* ports = nullptr);

    // IPersonalCallback: the tick, the link-down switch-off and message 500.
    void WakeUp() override { OnThreadWakeup(); }
    void SetEnabled(bool enabled) override;
    void Configure(const uint8_t* message, size_t length) override;

    void OnThreadWakeup();
    bool ReservePorts();
    void RequestCallback();

    int32_t GetTickCounter() const { return m_nTicks; }
    bool IsEnabled() const { return m_config.PersonalCallbackEnabled() != 0; }

private:
    // Closes a record that is not served: it leaves the group and goes
    // back with its result.
    void Close(CCustomer* record, int32_t result);
    void RequestRecords();

    PersonalCallbackConfig m_config;
    int32_t m_nTicks = kDefaultTimeToCheckForRecs;
    CCustomer* m_pCurrent = nullptr;
    CSkillGroup* m_pSkillGroup = nullptr;
    CCustomerManager* m_pCustManager = nullptr;
    CPortManager* m_pPortManager = nullptr;
    DialerComponents* m_pComponents;
    CPort* m_pReservationPort = nullptr;  // owner 1025
    CPort* m_pDialerPort = nullptr;       // owner 1045
};
