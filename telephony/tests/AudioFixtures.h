// Audio made by the tests themselves: tones, silence, noise and a speech-like
// babble synthesised here, speech spoken by espeak-ng and resampled by sox,
// and the G.711 encoders a gateway would apply before sending it as RTP.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace audiotest {

using Samples = std::vector<int16_t>;
constexpr int kRate = 8000;
constexpr double kPi = 3.14159265358979323846;

inline int16_t Clip(double v) {
    return static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
}

inline Samples Silence(int ms, int rate = kRate) {
    return Samples(static_cast<size_t>(ms) * rate / 1000, 0);
}

// A sine; with reversalMs the phase turns by 180 degrees every reversalMs.
inline Samples Tone(double hz, int ms, double amplitude, int reversalMs = 0, int rate = kRate) {
    Samples s(static_cast<size_t>(ms) * rate / 1000);
    const size_t every = static_cast<size_t>(reversalMs) * rate / 1000;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool flipped = every != 0 && (i / every) % 2 == 1;
        s[i] = Clip(amplitude * std::sin(2 * kPi * hz * i / rate + (flipped ? kPi : 0.0)));
    }
    return s;
}

// Deterministic noise, roughly Gaussian with the given RMS.
class Noise {
public:
    explicit Noise(uint32_t seed) : m_state(seed) {}
    double Next() {
        double sum = 0;
        for (int i = 0; i < 12; ++i) {
            m_state = m_state * 1664525u + 1013904223u;
            sum += (m_state >> 8) / 16777216.0;
        }
        return sum - 6.0;  // mean 0, variance 1
    }
    Samples Make(int ms, double rms, int rate = kRate) {
        Samples s(static_cast<size_t>(ms) * rate / 1000);
        for (auto& v : s) v = Clip(rms * Next());
        return s;
    }

private:
    uint32_t m_state;
};

// A talker-like babble: syllables of a few harmonics on a gliding pitch,
// each with its own length and loudness, separated by short gaps.
inline Samples Babble(int ms, uint32_t seed = 7, int rate = kRate) {
    Noise n(seed);
    Samples out;
    const size_t total = static_cast<size_t>(ms) * rate / 1000;
    double phase = 0;
    while (out.size() < total) {
        const int syllable = 120 + static_cast<int>(std::fabs(n.Next()) * 80);
        const double f0 = 110 + std::fabs(n.Next()) * 70;
        const double level = 3000 + std::fabs(n.Next()) * 3000;
        const size_t len = static_cast<size_t>(syllable) * rate / 1000;
        for (size_t i = 0; i < len; ++i) {
            const double t = static_cast<double>(i) / len;
            const double f = f0 * (1.0 + 0.3 * t);
            phase += 2 * kPi * f / rate;
            const double envelope = std::sin(kPi * t);
            double v = 0;
            for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
            out.push_back(Clip(level * envelope * (v + 0.2 * n.Next())));
        }
        const Samples gap = Silence(30 + static_cast<int>(std::fabs(n.Next()) * 40), rate);
        out.insert(out.end(), gap.begin(), gap.end());
    }
    out.resize(total);
    return out;
}

inline Samples Join(std::initializer_list<Samples> parts) {
    Samples out;
    for (const Samples& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// G.711 μ-law of a 16-bit sample (bias 0x84, clipped at 32635).
inline uint8_t MuLaw(int16_t sample) {
    int pcm = sample;
    const int sign = pcm < 0 ? 0x80 : 0;
    if (pcm < 0) pcm = -pcm;
    if (pcm > 32635) pcm = 32635;
    pcm += 0x84;
    int exponent = 7;
    for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; --exponent, mask >>= 1) {
    }
    const int mantissa = (pcm >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// G.711 A-law of a 16-bit sample (its top 13 bits).
inline uint8_t ALaw(int16_t sample) {
    int pcm = sample >> 3;
    int mask = 0xD5;
    if (pcm < 0) {
        mask = 0x55;
        pcm = -pcm - 1;
    }
    int segment = 0;
    while (segment < 8 && pcm > (0x1F << segment)) ++segment;
    if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    int value = segment << 4;
    value |= segment < 2 ? (pcm >> 1) & 0x0F : (pcm >> segment) & 0x0F;
    return static_cast<uint8_t>(value ^ mask);
}

inline std::vector<uint8_t> Encode(const Samples& s, bool alaw) {
    std::vector<uint8_t> out(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = alaw ? ALaw(s[i]) : MuLaw(s[i]);
    return out;
}

inline bool HaveProgram(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Why spoken fixtures cannot be made here, or "" when they can.
inline std::string SpeechUnavailable() {
    if (!HaveProgram("espeak-ng"))
        return "espeak-ng is not installed (scripts/deps.sh installs it)";
    if (!HaveProgram("sox")) return "sox is not installed (scripts/deps.sh installs it)";
    return {};
}

// The text spoken by espeak-ng, at 8000 samples a second; empty on failure.
// The text is the test's own: letters, spaces and punctuation only.
inline Samples Speak(const std::string& text, int rate = kRate) {
    char tmpl[] = "/tmp/pyxspeakXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {};
    const std::string dir = tmpl;
    const std::string wav = dir + "/speech.wav", raw = dir + "/speech.raw";
    const std::string speak = "espeak-ng -w '" + wav + "' '" + text + "' >/dev/null 2>&1";
    const std::string resample = "sox '" + wav + "' -r " + std::to_string(rate) +
                                 " -c 1 -b 16 -e signed-integer -L -t raw '" + raw +
                                 "' >/dev/null 2>&1";
    Samples out;
    if (std::system(speak.c_str()) == 0 && std::system(resample.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>()};
        out.resize(bytes.size() / 2);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                          (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

}  // namespace audiotest
