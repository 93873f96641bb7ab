// The campaign-manager link as the rest of the dialer sees it: sends on the
// current side, the side the status line shows, and the registration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dialer/base/DialerComponents.h"

class CDialerHUXRecover;

// One message on the current link (socket and client as the side switch
// left them); false when there is no link or the transport refused it.
bool SendOnCurrentLink(const uint8_t* message, size_t length);

class CCampaignManagerLink : public ICampaignManagerSender, public ICampaignManagerSideSwitch {
public:
    // The recover object may be null (no side configured): nothing is sent.
    explicit CCampaignManagerLink(CDialerHUXRecover* recover) : m_pRecover(recover) {}

    bool SendToCampaignManager(const uint8_t* message, size_t length) override {
        return SendOnCurrentLink(message, length);
    }
    char GetCurrentSide() override;
    bool SendRegistration(uint16_t dialerType, const char* dialerName,
                          int32_t dialerState) override;

private:
    CDialerHUXRecover* m_pRecover;
};
