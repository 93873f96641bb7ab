/*
 * Sends on whichever socket and client the side switch last made current, and forwards side
 * queries and registration to the recover object. Without a recover object it falls back to 'X' or
 * false.
 */
#include "dialer/cmlink/CampaignManagerLink.h"

#include "dialer/cmlink/CDialerHUXRecover.h"
#include "dialer/cmlink/CHUXClient.h"
#include "dialer/cmlink/CHUXSocket.h"

bool SendOnCurrentLink(const uint8_t* message, size_t length) {
    CHUXSocket* socket = GetCurrentHUXSocket();
    CHUXClient* client = GetCurrentHUXClient();
    if (socket == nullptr || client == nullptr) return false;
    return socket->SendMessage(client->GetConnection(), message, static_cast<uint32_t>(length));
}

char CCampaignManagerLink::GetCurrentSide() {
    // The side is the first character of the recover object's side name.
    return m_pRecover != nullptr ? m_pRecover->GetCurrentSide()[0] : 'X';
}

bool CCampaignManagerLink::SendRegistration(uint16_t dialerType, const char* dialerName,
                                            int32_t dialerState) {
    return m_pRecover != nullptr &&
           m_pRecover->SendRegisterRequestMsg(dialerType, dialerName, dialerState);
}
