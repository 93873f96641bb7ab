/*
 * Edits one process's four-byte trace mask under its registry key. Open comes first; ReadMask
 * loads the bits and value type, SetProcBit or SetTraceBits change them in memory only, and
 * WriteMask stores them back. Reopening and the destructor close the held key.
 */
#include "logging/QM_TraceHelper.h"

#include <cstdio>

QM_TraceHelper::QM_TraceHelper() : m_dwValueType(0), m_dwTraceBits(0), m_hKey(nullptr) {}

QM_TraceHelper::~QM_TraceHelper() { Close(); }

void QM_TraceHelper::Open(const char* node, const char* process, const char* instance) {
    // Closing first means the object never holds more than one key.
    Close();
    char path[1024];
    std::snprintf(path, sizeof path,
                  "Software\\Quorvex Systems, Inc.\\PYX\\%s\\%s\\OVL\\CurrentVersion\\Library\\Processes\\%s",
                  instance ? instance : "", node ? node : "", process ? process : "");
    reg::HKEY key = nullptr;
    if (reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, path, 0, reg::KEY_READ | reg::KEY_SET_VALUE, &key) ==
        reg::ERROR_SUCCESS)
        m_hKey = key;
}

bool QM_TraceHelper::ReadMask() {
    if (!m_hKey) return false;
    uint8_t b[4];
    uint32_t type = 0, size = sizeof b;
    // A value of any other size is refused and leaves the held bits and type as they were.
    if (reg::RegQueryValueEx(m_hKey, "OVLTraceMask", &type, b, &size) != reg::ERROR_SUCCESS || size != 4)
        return false;
    m_dwValueType = type;
    // Bytes are read little-endian: 01 02 00 00 gives 0x201.
    m_dwTraceBits = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return true;
}

bool QM_TraceHelper::WriteMask() {
    if (!m_hKey) return false;
    const uint8_t b[4] = {uint8_t(m_dwTraceBits), uint8_t(m_dwTraceBits >> 8), uint8_t(m_dwTraceBits >> 16),
                          uint8_t(m_dwTraceBits >> 24)};
    // Without a successful read there is no type to keep; the logging library
    // only takes the mask as a DWORD.
    uint32_t type = m_dwValueType ? m_dwValueType : reg::REG_DWORD;
    return reg::RegSetValueEx(m_hKey, "OVLTraceMask", type, b, sizeof b) == reg::ERROR_SUCCESS;
}

void QM_TraceHelper::Close() {
    if (m_hKey) reg::RegCloseKey(m_hKey);
    m_hKey = nullptr;
}

void QM_TraceHelper::SetProcBit(int n, bool all, bool on) {
    uint32_t bits = 0;
    // n=3 gives bit 2 (0x4); n=0 or n=9 adds nothing unless all is set. Bits above 0xFF are never
    // changed here.
    if (n >= 1 && n <= 8) bits |= 1u << (n - 1);
    if (all) bits |= 0xFFu;
    if (on)
        m_dwTraceBits |= bits;
    else
        m_dwTraceBits &= ~bits;
}

void QM_TraceHelper::FormatSettings(std::string& text) const {
    text = "Current trace settings = ";
    for (int i = 0; i < 8; ++i)
        if (m_dwTraceBits & (1u << i)) text += "PROC" + std::to_string(i + 1) + " ";
    text += "\n";
}
