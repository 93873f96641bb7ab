// A steady 2100 Hz tone (a fax or modem answer tone) by Goertzel filters
// over blocks of 202 samples. Fed the decoded samples of every played
// packet; reports to its listener from inside Feed.
#pragma once

#include <cstdint>

#include "telephony/cpa/CCPAListener.h"

class CFaxToneDetector : public ICPAFaxDetector {
public:
    static constexpr int32_t kBlockSamples = 202;
    static constexpr int32_t kDefaultSampleRate = 8000;

    // A sample rate that is not positive is taken as 8000.
    explicit CFaxToneDetector(int32_t sampleRate = kDefaultSampleRate);

    void SetListener(CCPAListener* listener) override { m_listener = listener; }
    void Feed(int32_t count, const int16_t* samples) override;

    // Goertzel power of n samples at the frequency; 0 for no samples or a
    // sample rate that is not positive.
    static double GoertzelPower(const int16_t* samples, int32_t n, double frequency,
                                int32_t sampleRate);
    // The Goertzel coefficient 2·cos(2πk/n) of the frequency's bin k.
    static double GoertzelCoefficient(int32_t n, double frequency, int32_t sampleRate);

    int32_t GetBlockCount() const { return m_blockCount; }
    int32_t GetProcessedCount() const { return m_processed; }
    int32_t GetConsecutiveCount() const { return m_consecutive; }
    double GetMinBlockPower() const { return m_minBlockPower; }
    double GetPowerThreshold() const { return m_powerThreshold; }

    // The tone's filter and the seven it is compared with.
    static constexpr int32_t kFilters = 8;
    // The Goertzel powers of one block of kBlockSamples at 2100, 2050, 2150,
    // 500, 750, 1000, 1250 and 1500 Hz, as a block is judged.
    void BlockPowers(const int16_t* block, double (&power)[kFilters]) const;

    // The filters of a block run four to a register with AVX, else two; the
    // processor decides. Tests run either pass: false, and no change, when
    // this processor cannot run it.
    enum class Pass { TwoWide, FourWide };
    bool UsePass(Pass pass);

private:
    void ProcessBlock(const int16_t* block);

    int32_t m_sampleRate;
    // Each filter's 2·cos(2πk/N) for a block, worked out once.
    double m_coefficients[kFilters] = {};
    // A block is filtered as two halves at once; the first half's end state
    // carries through the second's steps by these (the filter's response
    // to its state alone after m, m−1 and m−2 steps).
    double m_carry[3][kFilters] = {};
    void (*m_filterBlock)(const int16_t* block, const double* coefficients, const double* carry,
                          double* s1, double* s2) = nullptr;
    CCPAListener* m_listener = nullptr;
    double m_minBlockPower = 200000.0;
    double m_powerThreshold = 2000000000.0;
    int32_t m_blockCount = 0;
    int32_t m_processed = 0;
    int32_t m_consecutive = 0;
    int16_t m_buffer[kBlockSamples] = {};
    int32_t m_fill = 0;
};
