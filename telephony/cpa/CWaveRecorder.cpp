/*
 * Records a call's 16-bit samples into a wave file named from the port, the configured name part
 * and the local time. MakeName must run before Open, which truncates the file and writes a header
 * with zero sizes. Append writes little-endian samples until a write fails or the byte cap is
 * reached, and after that recording stops for the call. Close patches the RIFF and data sizes in
 * place and releases the descriptor.
 */
#include "telephony/cpa/CWaveRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/OVL.h"
#include "telephony/sip/SipMediaAnalysis.h"

namespace {

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Loops over partial writes and retries on EINTR; a zero-length or failed write answers false.
bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool PatchLe32(int fd, off_t offset, uint32_t value) {
    uint8_t b[4];
    PutLe32(b, value);
    // pwrite leaves the file offset where it was, so patching does not disturb appending.
    return ::pwrite(fd, b, sizeof b, offset) == static_cast<ssize_t>(sizeof b);
}

std::tm LocalNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// A copy fit for a log line: control bytes shown as '?'.
std::string Printable(const std::string& s) {
    // Cut to 64 bytes; any byte outside printable ASCII becomes '?'.
    std::string out = s.substr(0, 64);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return out;
}

}  // namespace

void BuildWaveHeader(uint8_t (&out)[WAVE_HEADER_SIZE], uint32_t dataBytes) {
    std::memcpy(out + 0, "RIFF", 4);
    // Zero for a header written before any data, as Open writes it.
    PutLe32(out + 4, dataBytes == 0 ? 0 : dataBytes + 36);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    PutLe32(out + 16, 16);
    PutLe16(out + 20, 1);  // PCM
    PutLe16(out + 22, 1);  // mono
    PutLe32(out + 24, 8000);
    // The byte rate is 8000 samples times 2 bytes, followed by a block align of 2 and 16 bits per
    // sample.
    PutLe32(out + 28, 16000);
    PutLe16(out + 32, 2);
    PutLe16(out + 34, 16);
    std::memcpy(out + 36, "data", 4);
    PutLe32(out + 40, dataBytes);
}

bool IsSafeWaveNamePart(const std::string& part) {
    if (part.size() > SIP_CPA_NAME_MAX) return false;
    if (part.find("..") != std::string::npos) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        // isalnum is used only on ASCII, so the locale cannot admit other letters.
        return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '_' || c == '.' || c == '+';
    });
}

// Clamped, then rounded down to even so the cap holds whole samples: 1001 becomes 1000.
CWaveRecorder::CWaveRecorder(std::string folder, int64_t maxDataBytes, LocalTime localTime)
    : m_folder(std::move(folder)),
      m_maxDataBytes(std::clamp<int64_t>(maxDataBytes, 0, WAVE_MAX_DATA_BYTES) & ~int64_t{1}),
      m_localTime(localTime ? std::move(localTime) : LocalTime(LocalNow)) {}

CWaveRecorder::~CWaveRecorder() {
    Close();
}

std::string CWaveRecorder::MakeName(const CPAConfig& config) {
    m_port = config.portNumber;
    // Cleared first, so a refused or overlong name leaves "" and Open fails.
    m_name.clear();
    if (!IsSafeWaveNamePart(config.name)) {
        OVLTraceMessage(
            "(CPA)\tMakeName(): Port: [%03d]: Unsafe wave file name part refused: [%s].", m_port,
            Printable(config.name).c_str());
        return m_name;
    }
    const std::tm t = m_localTime();
    char name[WAVE_NAME_MAX + 1];
    const int n = std::snprintf(name, sizeof name, "Port%03d_%s_%02d%02d%04d_%02d%02d%02d.wav",
                                m_port, config.name.c_str(), t.tm_mon + 1, t.tm_mday,
                                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    // snprintf answers the length it wanted, so a name that did not fit is dropped rather than
    // used cut short.
    if (n > 0 && static_cast<size_t>(n) <= WAVE_NAME_MAX) m_name = name;
    return m_name;
}

std::string CWaveRecorder::GetPath() const {
    return m_folder.empty() ? m_name : m_folder + "/" + m_name;
}

bool CWaveRecorder::Open() {
    // Closing first patches the sizes of any file still open.
    Close();
    m_dataBytes = 0;
    m_full = false;
    if (!m_name.empty()) {
        // No following a link planted under the recording's name.
        m_fd =
            ::open(GetPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    uint8_t header[WAVE_HEADER_SIZE];
    BuildWaveHeader(header, 0);
    if (m_fd >= 0 && !WriteAll(m_fd, header, sizeof header)) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Covers an empty name, a failed open and a failed header write.
    if (m_fd < 0) {
        OVLTraceMessage(
            "%s: Port: [%03d]: Wave file creation error. Unable to open wave file: [%s].",
            "(CPA)\tOpenWaveFile()", m_port, m_name.c_str());
        return false;
    }
    return true;
}

void CWaveRecorder::Stop(const char* why) {
    if (m_full) return;
    m_full = true;
    OVLTraceMessage(
        "(CPA)\tWriteWaveData(): Port: [%03d]: %s after [%lld] data bytes: the rest "
        "of the call is not recorded.",
        m_port, why, static_cast<long long>(m_dataBytes));
}

void CWaveRecorder::Append(int32_t count, const int16_t* samples) {
    if (m_fd < 0 || m_full || count <= 0 || samples == nullptr) return;
    // The room left, counted in samples; it is exact because the cap and every write are whole
    // samples. Example: with a cap of 1000 bytes, 900 written and 160 samples offered, room is 50,
    // so 100 bytes are written and the limit stops recording.
    const int64_t room = (m_maxDataBytes - m_dataBytes) / 2;
    const int64_t n = std::min<int64_t>(count, room);
    uint8_t buf[2048];
    int64_t done = 0;
    while (done < n) {
        // At most 1024 samples per write, the size of buf.
        const int64_t chunk = std::min<int64_t>(n - done, sizeof buf / 2);
        for (int64_t i = 0; i < chunk; ++i)
            PutLe16(buf + 2 * i, static_cast<uint16_t>(samples[done + i]));
        if (!WriteAll(m_fd, buf, static_cast<size_t>(chunk * 2))) {
            // Whatever part of the chunk reached the file is cut off on close.
            if (::ftruncate(m_fd, static_cast<off_t>(WAVE_HEADER_SIZE + m_dataBytes)) == 0)
                ::lseek(m_fd, 0, SEEK_END);
            Stop("Wave file write error");
            return;
        }
        m_dataBytes += chunk * 2;
        done += chunk;
    }
    if (n < count) Stop("Wave file size limit reached");
}

void CWaveRecorder::Close() {
    if (m_fd < 0) return;
    // The cap keeps data + 36 within 32 bits. After a failed write the file is cut back to match
    // m_dataBytes, so the patched sizes still describe it.
    const auto data = static_cast<uint32_t>(m_dataBytes);
    if (!PatchLe32(m_fd, 4, data + 36) || !PatchLe32(m_fd, 40, data))
        OVLTraceMessage(
            "(CPA)\tCloseWaveFile(): Port: [%03d]: Could not write the sizes of wave "
            "file: [%s].",
            m_port, m_name.c_str());
    ::close(m_fd);
    m_fd = -1;
}
