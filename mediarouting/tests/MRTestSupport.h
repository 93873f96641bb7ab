// Shared helpers of the media-routing tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "mediarouting/MRTrace.h"

// "00 00 00 27 6B 02" -> bytes.
inline std::vector<uint8_t> Hex(const std::string& text) {
    // Every character that is not a hex digit is skipped, so spaces and separators are optional.
    // Digits are read in pairs, and an odd last digit is dropped. For example, "00 2" gives one
    // byte, 0x00.
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Uppercase pairs joined by single spaces, with no leading or trailing space. The 4-byte buffer
// holds two digits and the terminator.
inline std::string ToHex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", p[i]);
        if (i) s += ' ';
        s += b;
    }
    return s;
}

inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Records every media-routing log line while it lives.
class MRTraceCapture {
public:
    // Installs an observer that copies each trace line into m_lines under the lock. The destructor
    // clears the observer again, so no line reaches a destroyed capture.
    MRTraceCapture() {
        MRSetTraceObserver([this](const std::string& line) {
            std::lock_guard<std::mutex> g(m_lock);
            m_lines.push_back(line);
        });
    }
    ~MRTraceCapture() { MRSetTraceObserver(nullptr); }
    bool Contains(const std::string& part) const {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    size_t Count(const std::string& part) const {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const auto& l : m_lines)
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }
    // Returns a copy taken under the lock, so callers can iterate without holding it.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }

private:
    // The lock is mutable so the const queries can take it while the observer appends.
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};
