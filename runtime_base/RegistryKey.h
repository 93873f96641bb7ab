// One open key of the configuration store with typed access. Values named
// "SQLLogin", the media-routing link's TLS material ("MRTLSCertificateChain",
// "MRTLSPrivateKey", "MRTLSClientCA") and the CTI connection's
// ("CTITLSServerCA", "CTITLSClientCertificate", "CTITLSClientKey"), in any
// letter case, are stored protected and read back in clear.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Registry.h"

// Status codes of the class besides the store's own.
inline constexpr int32_t REGKEY_E_ALLOCATION = static_cast<int32_t>(0xE1150002u);  // memory allocation failed
inline constexpr int32_t REGKEY_E_NO_KEY = static_cast<int32_t>(0xE1150003u);      // no key is open

class RegistryKey {
public:
    RegistryKey();
    virtual ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Each operation sets the status and returns true when it is 0.
    bool Open(const char* path, reg::REGSAM access, reg::HKEY root);
    bool Open(const char* path, reg::REGSAM access, const RegistryKey& other);
    bool Create(const char* path, reg::REGSAM access, reg::HKEY root);
    bool Create(const char* path, reg::REGSAM access, const RegistryKey& other);
    // Remote stores answer "not supported"; the name still gets its "\\" prefix.
    bool Connect(const char* machine, reg::HKEY root);
    static std::string MachineName(const char* machine);

    bool Close();
    bool DeleteKey();
    bool DeleteValue(const char* name);
    bool Flush();
    // Blocks until the key's names or values change; `cancel` ends the wait.
    bool WaitForChange(bool watchSubtree, reg::RegWaitCancel* cancel = nullptr);
    bool QueryInfo();

    // `name` receives a new[] buffer the caller deletes (delete[]).
    bool EnumSubkey(bool& restart, char*& name);
    bool EnumValue(bool& restart, char*& name, uint32_t& type);

    bool GetDWORD(const char* name, uint32_t& value);
    bool GetDWORD(const char* name, int32_t& value);
    bool GetWORD(const char* name, uint16_t& value);
    bool GetBYTE(const char* name, uint8_t& value);
    // With buffer null, a new[] buffer of the value's size is returned; else
    // size is the buffer's capacity on entry. size becomes the bytes read.
    bool GetBinary(const char* name, uint8_t*& buffer, uint32_t& size);
    // length: capacity of a caller's buffer in bytes (room for the zero
    // included) on entry, text length without the zero on return.
    bool GetSZ(const char* name, char*& buffer, uint32_t& length);
    bool GetExpandSZ(const char* name, char*& buffer, uint32_t& length);

    bool SetDWORD(const char* name, uint32_t value);
    bool SetDWORD(const char* name, int32_t value);
    bool SetWORD(const char* name, uint16_t value);
    bool SetBYTE(const char* name, uint8_t value);
    bool SetBinary(const char* name, const uint8_t* data, uint32_t size);
    bool SetSZ(const char* name, const char* text);
    bool SetExpandSZ(const char* name, const char* text);
    // Any type, the bytes as given (protected names are still protected).
    bool SetValue(const char* name, uint32_t type, const uint8_t* data, uint32_t size);

    int32_t GetStatus() const { return m_lStatus; }
    reg::HKEY GetKey() const { return m_hKey; }
    const char* GetPath() const { return m_pszPath; }
    const char* GetClassName() const { return m_pszClass ? m_pszClass : ""; }
    uint32_t GetSubkeyCount() const { return m_dwSubkeys; }
    uint32_t GetValueCount() const { return m_dwValues; }
    uint32_t GetMaxSubkeyLen() const { return m_dwMaxSubkeyLen; }
    uint32_t GetMaxValueNameLen() const { return m_dwMaxValueNameLen; }

    // The protected value names above, in any letter case.
    static bool IsProtectedName(const char* name);

private:
    bool OpenOrCreate(bool create, const char* path, reg::REGSAM access, reg::HKEY parent, bool ownParent);
    bool ReadValue(const char* name, uint8_t*& buffer, uint32_t& size, uint32_t wantType1, uint32_t wantType2,
                   bool text);
    bool ReadFixed(const char* name, uint32_t& value);
    bool WriteValue(const char* name, uint32_t type, const uint8_t* data, uint32_t size);
    bool Fail(int32_t status) {
        m_lStatus = status;
        return false;
    }
    bool Done(int32_t status) {
        m_lStatus = status;
        return status == 0;
    }

    int32_t m_lStatus = 0;
    reg::HKEY m_hKey = nullptr;
    reg::HKEY m_hParent = nullptr;
    bool m_bOwnParent = false;  // m_hParent is a handle of our own
    char* m_pszClass = nullptr;
    uint32_t m_cchClass = 0;
    int32_t m_lSubkeyIndex = 0;
    uint32_t m_dwMaxSubkeyLen = 0;
    uint32_t m_dwMaxValueNameLen = 0;
    uint32_t m_dwSubkeys = 0;
    uint32_t m_dwValues = 0;
    reg::REGSAM m_samAccess = 0;
    char* m_pszPath = nullptr;
    int32_t m_lValueIndex = 0;
};
