// The dialer's campaign-manager side switch: on a link loss it moves to the
// other side when there is one, carries the listeners over, and retries on
// every tick until a connection stands.
#pragma once

#include <memory>

#include "dialer/cmlink/CHUXRecover.h"

class CHUXSocket;
class CHUXClient;
class CHUXListener;

// The process-wide current link: every sender to the campaign manager uses
// this socket and this client's connection. Null before start-up and after
// shut-down.
CHUXSocket* GetCurrentHUXSocket();
CHUXClient* GetCurrentHUXClient();
void SetCurrentHUXLink(CHUXSocket* socket, CHUXClient* client);

// What the side switch needs of the rest of the dialer; the dialer gives it
// once its dispatch thread exists.
class CHUXSwitchHooks {
public:
    virtual ~CHUXSwitchHooks() = default;
    // The dispatch thread's listener, moved to the new side with ours.
    virtual CHUXListener* DispatchListener() = 0;
    // Called after a switch when the dialer is configured: the pacing monitor
    // and the customer manager send on the new link.
    virtual void OnLinkSwitched(CHUXSocket* socket, CHUXClient* client) = 0;
};

class CDialerHUXRecover : public CHUXRecover {
public:
    // Side B may be empty. Starts the thread and makes the first connection
    // on side A, which becomes the current link.
    CDialerHUXRecover(std::shared_ptr<CHUXSocket> socketA, std::shared_ptr<CHUXClient> clientA,
                      std::shared_ptr<CHUXSocket> socketB, std::shared_ptr<CHUXClient> clientB,
                      CHUXSwitchHooks* hooks = nullptr, int32_t tickMs = kHUXRecoverTickMs);
    ~CDialerHUXRecover() override;

    void SetHooks(CHUXSwitchHooks* hooks) { m_pHooks.store(hooks); }

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    // "A" or "B" for the current side while no reconnection is pending, else "X".
    const char* GetCurrentSide() const;
    void HandleHUXDisconnect();

private:
    std::shared_ptr<CHUXSocket> m_pSocketA;
    std::shared_ptr<CHUXClient> m_pClientA;
    std::shared_ptr<CHUXSocket> m_pSocketB;
    std::shared_ptr<CHUXClient> m_pClientB;
    std::atomic<CHUXSwitchHooks*> m_pHooks;
};
