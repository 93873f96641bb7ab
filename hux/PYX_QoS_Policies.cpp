/*
 * Keeps named QoS policy entries as subkeys of one policy key in the registry-style store, each
 * entry holding the DSCP value and the ports and remote address it applies to. An instance is an
 * edit scope. When support is on, construction takes the machine-wide named mutex, waiting 1000 ms
 * at most, then opens or creates the policy key. Any failure leaves the key null, so every later
 * edit returns false and GetErrorText explains why. Updates compare each value before writing it,
 * so they mark the scope dirty only on a real change. Commit flushes only a dirty scope, and the
 * destructor commits before it closes the key and releases the mutex.
 */
#include "hux/PYX_QoS_Policies.h"

#include <atomic>
#include <cstring>

#include "platform/NamedMutex.h"

namespace hux {

namespace {

// Process-wide and shared by every instance; it is read at construction, so changing it affects
// only scopes built afterwards.
std::atomic<bool> g_supported{false};

// Port 0 stands for any port and becomes "*", the same wildcard that new policies store for unset
// values; 5000 gives "5000".
std::string PortText(uint16_t port) {
    return port == 0 ? "*" : std::to_string(port);
}

std::string DottedAddress(const uint8_t* a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// Fixed texts for a handful of status codes; any other code yields null, and SetError then writes
// its fallback text with the number instead.
const char* SystemText(uint32_t code) {
    switch (code) {
        case 2:
            return "The system cannot find the file specified.";
        case 5:
            return "Access is denied.";
        case 6:
            return "The handle is invalid.";
        case 14:
            return "Not enough memory resources are available to complete this operation.";
        case 87:
            return "The parameter is incorrect.";
        case 170:
            return "The requested resource is in use.";
        case 258:
            return "The wait operation timed out.";
        case 1009:
            return "The configuration registry database is corrupt.";
        case 1018:
            return "Illegal operation attempted on a registry key that has been marked for "
                   "deletion.";
        case 1460:
            return "This operation returned because the timeout period expired.";
        default:
            return nullptr;
    }
}

}  // namespace

bool PYX_QoS_Policies::IsSupported() {
    return g_supported.load();
}
void PYX_QoS_Policies::SetSupported(bool supported) {
    g_supported.store(supported);
}

// Replaces any earlier text rather than appending to it, so GetErrorText shows only the latest
// failure, with its code's text in brackets.
void PYX_QoS_Policies::SetError(const std::string& message, uint32_t code) {
    m_errorText = message;
    if (const char* text = SystemText(code)) {
        m_errorText += std::string(" [") + text + "]";
    } else {
        m_errorText += " [FormatMessage(err=" + std::to_string(code) + ") failed";
    }
}

PYX_QoS_Policies::PYX_QoS_Policies() {
    // With support off no mutex is taken and m_qosKey stays null, so every later Update, Delete
    // and Commit returns false at once.
    if (!IsSupported()) {
        m_errorText = "Legacy QoS supported, not required";
        return;
    }
    m_mutex = std::make_unique<NamedMutex>(kMutexName);
    if (!m_mutex->IsValid()) {
        SetError("PYX_QoS_Policies CreateMutex(Global\\Quorvex-PYX-eQOS-Mutex) FAILED",
                 static_cast<uint32_t>(m_mutex->OpenError()));
        return;
    }
    // Only an acquired lock sets m_mutexTaken, which the destructor checks before unlocking; a
    // timeout or a failure returns with the key still null.
    switch (m_mutex->Lock(kMutexWaitMs)) {
        case NamedMutex::WaitResult::Acquired:
            m_mutexTaken = true;
            break;
        case NamedMutex::WaitResult::TimedOut:
            m_errorText = "PYX_QoS_Policies WaitForSingleObject(h, " +
                          std::to_string(kMutexWaitMs) + ") timed out";
            return;
        default:
            // The failure code handed to SetError is errno as it stands after the wait.
            SetError("PYX_QoS_Policies WaitForSingleObject() failed", static_cast<uint32_t>(errno));
            return;
    }
    // The store stands in for the machine's policy object: its key is
    // opened directly.
    reg::LSTATUS rc = reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, kPolicyKey, 0,
                                          reg::KEY_ALL_ACCESS, &m_qosKey, nullptr);
    if (rc != reg::ERROR_SUCCESS) {
        // Null marks the scope as unusable for all later edits.
        m_qosKey = nullptr;
        SetError(
            "PYX_QoS_Policies RegCreateKeyEx(Software\\Policies\\Microsoft\\Windows\\QoS) failed",
            static_cast<uint32_t>(rc));
    }
}

PYX_QoS_Policies::~PYX_QoS_Policies() {
    // Commit runs before the key is closed and the mutex released, so pending changes are flushed
    // while this scope still holds the machine-wide mutex.
    Commit();
    if (m_qosKey != nullptr) reg::RegCloseKey(m_qosKey);
    if (m_mutexTaken) m_mutex->Unlock();
}

std::string PYX_QoS_Policies::PolicyName(uint8_t id, const std::string& remotePort,
                                         const std::string& localPort, const uint8_t* remoteAddr,
                                         bool keyedByLocalPort) {
    std::string name = "QUORVEX-PYX-QOS-";
    if (id != 0) name += "ID-" + std::to_string(id) + "-";
    name += keyedByLocalPort ? "LPORT-" + localPort : "RPORT-" + remotePort;
    if (remoteAddr != nullptr) name += "-RIP" + DottedAddress(remoteAddr);
    return name;
}

bool PYX_QoS_Policies::WriteValue(reg::HKEY key, const char* name, const std::string& text,
                                  bool compare) {
    // A matching REG_SZ value, terminator included, is left alone and does not mark the scope
    // dirty. A value that differs, has another type or cannot be read into the 100-byte buffer is
    // rewritten.
    if (compare) {
        char current[100];
        uint32_t type = 0;
        uint32_t size = sizeof current;
        if (reg::RegQueryValueEx(key, name, &type, reinterpret_cast<uint8_t*>(current), &size) ==
                reg::ERROR_SUCCESS &&
            type == reg::REG_SZ && size == text.size() + 1 &&
            std::memcmp(current, text.c_str(), size) == 0) {
            return true;
        }
    }
    // Set before the write, so even a failed write leaves the scope dirty.
    m_dirty = true;
    reg::LSTATUS rc =
        reg::RegSetValueEx(key, name, reg::REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                           static_cast<uint32_t>(text.size() + 1));
    if (rc != reg::ERROR_SUCCESS) {
        SetError("PYX_QoS_Policies::WriteValue[" + m_policyName + "] (" + name + ", " + text +
                     ", " + (compare ? "verify=TRUE" : "verify=FALSE") + ") failed",
                 static_cast<uint32_t>(rc));
        // The key is closed here on failure, so callers return at once without closing it again.
        reg::RegCloseKey(key);
        return false;
    }
    return true;
}

bool PYX_QoS_Policies::UpdatePolicy(uint8_t id, uint16_t remotePort, uint16_t localPort,
                                    const uint8_t* remoteAddr, bool keyedByLocalPort,
                                    uint32_t dscp) {
    return UpdatePolicy(id, PortText(remotePort), PortText(localPort), remoteAddr, keyedByLocalPort,
                        std::to_string(dscp));
}

bool PYX_QoS_Policies::UpdatePolicy(uint8_t id, const std::string& remotePort,
                                    const std::string& localPort, const uint8_t* remoteAddr,
                                    bool keyedByLocalPort, const std::string& dscp) {
    // Fails quietly when construction did not open the policy key; GetErrorText then holds the
    // reason.
    if (m_qosKey == nullptr) return false;
    // Kept in the member so that later error texts and GetPolicyName name this policy.
    m_policyName = PolicyName(id, remotePort, localPort, remoteAddr, keyedByLocalPort);
    reg::HKEY key = nullptr;
    uint32_t disposition = 0;
    reg::LSTATUS rc = reg::RegCreateKeyEx(m_qosKey, m_policyName.c_str(), 0, reg::KEY_ALL_ACCESS,
                                          &key, &disposition);
    if (rc != reg::ERROR_SUCCESS) {
        SetError("PYX_QoS_Policies::UpdatePolicy RegCreateKeyEx(" + m_policyName + ") failed",
                 static_cast<uint32_t>(rc));
        return false;
    }
    // Only a freshly created key gets the full default set; an existing policy keeps its other
    // values.
    if (disposition == reg::REG_CREATED_NEW_KEY) {
        static const char* const kCreation[][2] = {
            {"Version", "1.0"},      {"Application Name", "*"}, {"Protocol", "TCP"},
            {"Local Port", "*"},     {"Local IP", "*"},         {"Local IP Prefix Length", "*"},
            {"Remote Port", "*"},    {"Remote IP", "*"},        {"Remote IP Prefix Length", "*"},
            {"Throttle Rate", "-1"},
        };
        for (const auto& v : kCreation) {
            if (!WriteValue(key, v[0], v[1], false)) return false;
        }
    }
    const std::string remoteIp = remoteAddr ? DottedAddress(remoteAddr) : "*";
    const std::string prefix = remoteAddr ? "32" : "*";
    // Each write compares first, so applying the same settings again dirties nothing and the
    // Commit below flushes nothing.
    if (!WriteValue(key, "DSCP Value", dscp, true) ||
        !WriteValue(key, "Local Port", localPort, true) ||
        !WriteValue(key, "Remote Port", remotePort, true) ||
        !WriteValue(key, "Remote IP", remoteIp, true) ||
        !WriteValue(key, "Remote IP Prefix Length", prefix, true)) {
        return false;
    }
    reg::RegCloseKey(key);
    return Commit();
}

bool PYX_QoS_Policies::DeletePolicy(uint8_t id, uint16_t remotePort, uint16_t localPort,
                                    const uint8_t* remoteAddr, bool keyedByLocalPort) {
    return DeletePolicy(id, PortText(remotePort), PortText(localPort), remoteAddr,
                        keyedByLocalPort);
}

bool PYX_QoS_Policies::DeletePolicy(uint8_t id, const std::string& remotePort,
                                    const std::string& localPort, const uint8_t* remoteAddr,
                                    bool keyedByLocalPort) {
    if (m_qosKey == nullptr) return false;
    m_policyName = PolicyName(id, remotePort, localPort, remoteAddr, keyedByLocalPort);
    reg::HKEY key = nullptr;
    // The key is opened only to test that it exists; a missing policy counts as success and marks
    // nothing dirty.
    if (reg::RegOpenKeyEx(m_qosKey, m_policyName.c_str(), 0, reg::KEY_READ, &key) !=
        reg::ERROR_SUCCESS) {
        return true;  // nothing to delete
    }
    reg::RegCloseKey(key);
    reg::LSTATUS rc = reg::RegDeleteTree(m_qosKey, m_policyName.c_str());
    if (rc != reg::ERROR_SUCCESS) {
        SetError("PYX_QoS_Policies::DeletePolicy(" + m_policyName + ") failed",
                 static_cast<uint32_t>(rc));
        return false;
    }
    m_dirty = true;
    return Commit();
}

bool PYX_QoS_Policies::Commit() {
    if (m_qosKey == nullptr) return false;
    // A clean scope returns true without flushing and without counting a commit.
    if (!m_dirty) return true;
    reg::LSTATUS rc = reg::RegFlushKey(m_qosKey);
    if (rc != reg::ERROR_SUCCESS) {
        SetError("PYX_QoS_Policies::Commit(REGISTRY_EXTENSION_GUID) failed",
                 static_cast<uint32_t>(rc));
        return false;
    }
    m_dirty = false;
    ++m_commits;
    return true;
}

}  // namespace hux
