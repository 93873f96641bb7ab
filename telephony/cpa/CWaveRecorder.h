// Writes one call's audio as a 16-bit mono 8 kHz PCM wave file in a folder.
// The RIFF and data sizes are written as 0 and patched when the file is
// closed, so a file cut short by a crash is still recognisable.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "telephony/cpa/CCPAListener.h"

inline constexpr size_t WAVE_HEADER_SIZE = 44;
inline constexpr size_t WAVE_NAME_MAX = 127;
// The RIFF size (data + 36) must fit its 32-bit field; kept even so the
// last sample is whole.
inline constexpr int64_t WAVE_MAX_DATA_BYTES = 0xFFFFFFFFLL - 36 - 1;

// The 44-byte header for dataBytes of samples, little-endian field by field.
void BuildWaveHeader(uint8_t (&out)[WAVE_HEADER_SIZE], uint32_t dataBytes);

// True when the name part cannot take the file out of its folder or make
// the name unusable: at most 32 of [A-Za-z0-9._+-], no "..".
bool IsSafeWaveNamePart(const std::string& part);

class CWaveRecorder : public ICPAWaveRecorder {
public:
    using LocalTime = std::function<std::tm()>;
    // maxDataBytes caps one file's samples (at most WAVE_MAX_DATA_BYTES);
    // localTime stamps the name (the local clock by default).
    explicit CWaveRecorder(std::string folder, int64_t maxDataBytes = WAVE_MAX_DATA_BYTES,
                           LocalTime localTime = {});
    ~CWaveRecorder() override;
    CWaveRecorder(const CWaveRecorder&) = delete;
    CWaveRecorder& operator=(const CWaveRecorder&) = delete;

    // "" when the configuration's name part is refused (Open then fails).
    std::string MakeName(const CPAConfig& config) override;
    bool Open() override;
    void Append(int32_t count, const int16_t* samples) override;
    void Close() override;
    int64_t BytesWritten() const override { return m_dataBytes; }

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& GetName() const { return m_name; }
    std::string GetPath() const;

private:
    void Stop(const char* why);

    std::string m_folder;
    int64_t m_maxDataBytes;
    LocalTime m_localTime;
    std::string m_name;
    int32_t m_port = 0;
    int m_fd = -1;
    int64_t m_dataBytes = 0;
    bool m_full = false;
};
