// The campaign-manager recovery thread: listens to the current side's
// socket for the link-down record and reconnects on its two-second tick.
#pragma once

#include <atomic>
#include <cstdint>

#include "events/CEventListeners.h"
#include "runtime/CThread.h"

class CHUXSocket;
class CHUXClient;

inline constexpr int32_t kHUXRecoverTickMs = 2000;
inline constexpr int32_t kHUXRecoverMsgRecord = 140;

class CHUXRecover : public CThread, public CHUXListener {
public:
    // Nothing runs yet: the most derived class calls StartRecovery once it
    // is whole, since the thread calls its handler.
    CHUXRecover(CHUXSocket* socket, CHUXClient* client, int32_t clientType,
                int32_t tickMs = kHUXRecoverTickMs);
    // Stops the thread and leaves the current socket's listener list.
    ~CHUXRecover() override;

    // Registration (180) on the current socket and its client's connection.
    bool SendRegisterRequestMsg(uint16_t dialerType, const char* dialerName, int32_t dialerState);

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}
    // Queues a copy of the record (140) to this thread.
    void OnHUXEvent(HuxEventRecord* record) override;

    CHUXSocket* GetSocket() const { return m_pSocket.load(); }
    CHUXClient* GetClient() const { return m_pClient.load(); }
    bool ReconnectNeeded() const { return m_bReconnectNeeded.load(); }

protected:
    // Joins the socket's listeners, starts the thread (fatal when it cannot
    // start) and makes the first connection.
    void StartRecovery();
    // Stops the thread and leaves the socket; for the most derived
    // destructor, before its own members go.
    void StopRecovery();

    std::atomic<CHUXSocket*> m_pSocket;
    std::atomic<CHUXClient*> m_pClient;
    int32_t m_nClientType;
    std::atomic<bool> m_bReconnectNeeded{false};

private:
    int32_t m_nTickMs;
    bool m_bStopped = false;
};
