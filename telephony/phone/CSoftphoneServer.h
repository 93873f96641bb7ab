// The phone back-end's telephony server: its configuration values by key,
// one channel per softphone port, and on Start the back-end's threads (the
// softphone dispatch thread, the call-rate manager, the station socket
// reader) and one station client per channel. Telephony events of the
// station clients reach the dialer core's listeners through FireEvent.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "telephony/TelephonyServices.h"
#include "telephony/phone/CSoftphoneChannelMap.h"
#include "telephony/phone/IWispClient.h"
#include "telephony/phone/SoftphoneMessages.h"

class CallRateManager;
class CThread;
class CSoftPhoneDispatch;
class CWispSocketReader;

enum SoftphoneBoolKey : int {
#define BOOL_KEY(id, key, def, settable) id,
#define LONG_KEY(id, key, def, gettable)
#define STRING_KEY(id, key)
#include "telephony/phone/SoftphoneKeys.def"
#undef BOOL_KEY
#undef LONG_KEY
#undef STRING_KEY
    SPB_COUNT
};
enum SoftphoneLongKey : int {
#define BOOL_KEY(id, key, def, settable)
#define LONG_KEY(id, key, def, gettable) id,
#define STRING_KEY(id, key)
#include "telephony/phone/SoftphoneKeys.def"
#undef BOOL_KEY
#undef LONG_KEY
#undef STRING_KEY
    SPL_COUNT
};
enum SoftphoneStringKey : int {
#define BOOL_KEY(id, key, def, settable)
#define LONG_KEY(id, key, def, gettable)
#define STRING_KEY(id, key) id,
#include "telephony/phone/SoftphoneKeys.def"
#undef BOOL_KEY
#undef LONG_KEY
#undef STRING_KEY
    SPS_COUNT
};

class CSoftphoneServer : public CTelephonyServer, public ISoftphonePoster {
public:
    // The process's server, created on first use together with its adapter.
    static CSoftphoneServer* Instance();

    CSoftphoneServer();
    ~CSoftphoneServer() override;

    bool IsStarted() override { return m_bStarted.load(); }
    bool Start() override;
    // Stops the back-end; the process's server then destroys itself.
    bool Stop() override;
    CTelephonyChannel* GetChannel(int32_t index) override;
    int32_t GetChannelCount() override { return m_longs[SPL_NUM_CHANNELS].load(); }

    bool SetBoolValue(const char* key, bool value) override;
    bool SetLongValue(const char* key, int32_t value) override;
    bool SetStringValue(const char* key, const char* value) override;
    bool GetBoolValue(const char* key, bool& out) override;
    bool GetLongValue(const char* key, int32_t& out) override;
    bool GetStringValue(const char* key, char* buffer, size_t size) override;

    void SetChannelRecordingName(int32_t index, uint32_t number) override;
    void SetPortThrottle(double callsPerSecond) override;
    void StorePortThrottle(double callsPerSecond) override {
        m_dPortThrottle.store(callsPerSecond);
    }
    double GetPortThrottle() const { return m_dPortThrottle.load(); }

    // ISoftphonePoster: to the dispatch thread while the back-end runs.
    bool Post(int32_t id, const void* data, int32_t length) override;

    // The station clients of Start; set before Start.
    void SetClientFactory(WispClientFactory make);
    // The dialer's instance number, part of every device name.
    void SetInstanceNumber(int32_t number) { m_nInstanceNumber = number; }
    // Typed views of the values (no key lookup).
    bool GetBool(SoftphoneBoolKey key) const { return m_bools[key].load(); }
    int32_t GetLong(SoftphoneLongKey key) const { return m_longs[key].load(); }
    std::string GetString(SoftphoneStringKey key) const;

    CSoftphoneChannel* GetSoftphoneChannel(int32_t index);
    CSoftphoneChannelMap& Channels() { return m_channels; }
    // Null before Start and after Stop.
    CallRateManager* GetCallRateManager() { return m_pCallRateManager.get(); }
    CWispSocketReader* GetSocketReader() { return m_pSocketReader.get(); }
    bool HasDispatchThread();
    // The thread the station clients' timers go to; null when not running.
    CThread* GetDispatchThread();

private:
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bChannelsInitialised{false};
    std::array<std::atomic<bool>, SPB_COUNT> m_bools;
    std::array<std::atomic<int32_t>, SPL_COUNT> m_longs;
    mutable std::mutex m_stringLock;
    std::array<std::string, SPS_COUNT> m_strings;
    std::atomic<double> m_dPortThrottle{5.0};
    int32_t m_nInstanceNumber = 0;
    WispClientFactory m_makeClient;

    CSoftphoneChannelMap m_channels;
    std::mutex m_postLock;  // the dispatch thread's pointer
    std::unique_ptr<CSoftPhoneDispatch> m_pDispatch;
    std::unique_ptr<CallRateManager> m_pCallRateManager;
    std::unique_ptr<CWispSocketReader> m_pSocketReader;
};
