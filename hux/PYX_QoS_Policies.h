// Edit scope on the machine's QoS policies: one policy per connection end,
// named after its port (and optionally the remote address), each holding the
// DSCP to mark with. Construction takes the machine-wide mutex and opens the
// policy key of the store; destruction commits and releases the mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Registry.h"

class NamedMutex;

namespace hux {

class PYX_QoS_Policies {
public:
    // Whether the machine applies QoS policies. On this platform it is a
    // setting (off by default); the transport asks before it edits policies.
    static bool IsSupported();
    static void SetSupported(bool supported);

    static constexpr const char* kMutexName = "Global\\Quorvex-PYX-eQOS-Mutex";
    static constexpr const char* kPolicyKey = "Software\\Policies\\Microsoft\\Windows\\QoS";
    static constexpr uint32_t kMutexWaitMs = 1000;

    PYX_QoS_Policies();
    ~PYX_QoS_Policies();
    PYX_QoS_Policies(const PYX_QoS_Policies&) = delete;
    PYX_QoS_Policies& operator=(const PYX_QoS_Policies&) = delete;

    // remoteAddr: IPv4 address as its four bytes in memory order, or null.
    bool UpdatePolicy(uint8_t id, uint16_t remotePort, uint16_t localPort,
                      const uint8_t* remoteAddr, bool keyedByLocalPort, uint32_t dscp);
    bool UpdatePolicy(uint8_t id, const std::string& remotePort, const std::string& localPort,
                      const uint8_t* remoteAddr, bool keyedByLocalPort, const std::string& dscp);
    bool DeletePolicy(uint8_t id, uint16_t remotePort, uint16_t localPort,
                      const uint8_t* remoteAddr, bool keyedByLocalPort);
    bool DeletePolicy(uint8_t id, const std::string& remotePort, const std::string& localPort,
                      const uint8_t* remoteAddr, bool keyedByLocalPort);
    bool Commit();

    const std::string& GetErrorText() const { return m_errorText; }
    const std::string& GetPolicyName() const { return m_policyName; }
    // Commits that wrote something (a clean scope commits nothing).
    uint32_t GetCommitCount() const { return m_commits; }

    static std::string PolicyName(uint8_t id, const std::string& remotePort,
                                  const std::string& localPort, const uint8_t* remoteAddr,
                                  bool keyedByLocalPort);

private:
    void SetError(const std::string& message, uint32_t code);
    bool WriteValue(reg::HKEY key, const char* name, const std::string& text, bool compare);

    std::string m_errorText;
    std::string m_policyName;
    bool m_dirty = false;
    bool m_mutexTaken = false;
    reg::HKEY m_qosKey = nullptr;
    uint32_t m_commits = 0;
    std::unique_ptr<NamedMutex> m_mutex;
};

}  // namespace hux
