// The per-process trace mask ("OVLTraceMask" of a process's logging key) as a
// value to edit; used by the dialer's trace-level console command. A write
// is picked up at once by the running process's settings watch.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Registry.h"

class QM_TraceHelper {
public:
    QM_TraceHelper();
    ~QM_TraceHelper();
    QM_TraceHelper(const QM_TraceHelper&) = delete;
    QM_TraceHelper& operator=(const QM_TraceHelper&) = delete;

    // Opens the process key of instance/node/process for reading and setting
    // values. A failure is not reported; ReadMask and WriteMask then fail.
    void Open(const char* node, const char* process, const char* instance);
    bool ReadMask();
    bool WriteMask();
    void Close();

    // n from 1 to 8 is bit n-1 (PROCn); `all` covers bits 0-7. Others stay.
    void SetProcBit(int n, bool all, bool on);
    // "Current trace settings = PROC1 ... \n"
    void FormatSettings(std::string& text) const;

    uint32_t GetTraceBits() const { return m_dwTraceBits; }
    void SetTraceBits(uint32_t bits) { m_dwTraceBits = bits; }
    uint32_t GetValueType() const { return m_dwValueType; }

private:
    uint32_t m_dwValueType;
    uint32_t m_dwTraceBits;
    reg::HKEY m_hKey;
};
