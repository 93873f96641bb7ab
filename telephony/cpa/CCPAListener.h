// What the call-progress analysis reports and who hears it: the result
// codes, the result record and the listener interface, plus the seams the
// analysis manager feeds (the detectors and the wave recorder).
#pragma once

#include <cstdint>
#include <string>

#include "telephony/sip/SipMediaAnalysis.h"

// Result codes of the local analysis; a set of their own, apart from the
// call-progress results of the telephony events.
enum : int32_t {
    CPA_ANSWERING_MACHINE = 1,
    CPA_VOICE = 2,
    CPA_LOW_VOICE = 3,
    CPA_FAX_DETECT = 4,
    CPA_TERMINATING_TONE_DETECT = 5,
    CPA_START_DETECTION = 6,
    CPA_NO_DETECTION = 7,
};

// The names used in log lines; "" for 0 and for codes outside the set.
const char* CPAResultName(int32_t code);

// One verdict: the code and the analysis time-tick it was found at (blocks
// of the reporting detector; 0 for time-outs).
struct CPAResult {
    int32_t code = 0;
    int32_t timeTick = 0;
};

class CCPAListener {
public:
    virtual ~CCPAListener() = default;
    virtual void HandleCPAMessage(const CPAResult& result) = 0;
};

// The analysis configuration the owner fills before the call's analysis.
using CPAConfig = SipCPAConfig;

// The answering-machine and terminating-tone detector: fed 16-bit samples
// of every played packet, reports to its listener from inside Feed.
class ICPAAnswerDetector {
public:
    virtual ~ICPAAnswerDetector() = default;
    virtual void Configure(CCPAListener* listener, const CPAConfig& config) = 0;
    virtual void Feed(int32_t count, const int16_t* samples) = 0;
};

// The fax-tone detector.
class ICPAFaxDetector {
public:
    virtual ~ICPAFaxDetector() = default;
    virtual void SetListener(CCPAListener* listener) = 0;
    virtual void Feed(int32_t count, const int16_t* samples) = 0;
};

// The call's wave file.
class ICPAWaveRecorder {
public:
    virtual ~ICPAWaveRecorder() = default;
    // Makes the file's name from the configuration; the name for the log.
    virtual std::string MakeName(const CPAConfig& config) = 0;
    virtual bool Open() = 0;
    virtual void Append(int32_t count, const int16_t* samples) = 0;
    virtual void Close() = 0;
    // Data bytes written so far.
    virtual int64_t BytesWritten() const = 0;
};
