/*
 * Builds, parses and checks the library's binary event records and formats their times. A record
 * holds a 4-byte length, the fixed fields from the version byte on, and a variable part of
 * zero-terminated texts: process name, computer name, number texts, then string texts. Raw data
 * follows at a 4-byte boundary, then padding to a multiple of 4, and finally the length again in
 * the last 4 bytes. OVLEncodeRecord writes this layout through VariableWriter. OVLParseRecord
 * takes a pointer at the version byte, so ovlrec offsets are shifted by 4 there. OVLCheckRecord
 * validates a whole record, and OVLConvertV5Record rewrites the older version-5 layout into the
 * current one.
 */
#include "logging/OVLEventRecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "logging/OVL.h"
#include "platform/Clock.h"

namespace {

constexpr size_t AlignUp4(size_t v) {
    // Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
    return (v + 3) & ~size_t{3};
}

class VariableWriter {
public:
    explicit VariableWriter(uint8_t* record) : m_record(record) {}

    // Writes one zero-terminated text of at most maxChars characters; the
    // terminator may sit at the last variable byte but no further.
    void PutText(const char* text, size_t maxChars) {
        if (m_pos > kOVLLastVariableByte) return;
        size_t len = strnlen(text, maxChars);
        // Cutting to the distance from m_pos to kOVLLastVariableByte keeps the terminator at or
        // before the last variable byte. Texts written after the part is full are dropped whole.
        len = std::min(len, size_t{kOVLLastVariableByte} - m_pos);
        std::memcpy(m_record + m_pos, text, len);
        m_record[m_pos + len] = 0;
        m_pos += len + 1;
    }

    // Pads to a multiple of 4 and stores as much raw data as fits.
    uint16_t PutRaw(const void* data, uint16_t length) {
        const size_t aligned = AlignUp4(m_pos);  // never beyond 2084: m_pos <= 2084 before
        std::memset(m_record + m_pos, 0, aligned - m_pos);
        m_pos = aligned;
        // Raw data may fill up to and including the last variable byte. A null data pointer stores
        // nothing but still pads.
        size_t room = kOVLLastVariableByte + 1 - m_pos;
        size_t stored = data ? std::min<size_t>(length, room) : 0;
        if (stored) std::memcpy(m_record + m_pos, data, stored);
        m_pos += stored;
        return static_cast<uint16_t>(stored);
    }

    size_t Pos() const { return m_pos; }

private:
    uint8_t* m_record;
    // Writing starts right after the fixed part. The fixed fields are filled in by OVLEncodeRecord
    // afterwards.
    size_t m_pos = kOVLFixedPart;
};

}  // namespace

uint32_t OVLEncodeRecord(const OVLRecordFields& f, uint8_t* out) {
    // Only the record's own bytes are written, its padding zeroed: a trace
    // line is some 300 bytes of a 2088-byte buffer, and clearing the rest
    // touched memory (and faulted pages in) for nothing.
    int numbers = std::clamp(f.numberCount, 0, kOVLMaxArgs);
    int strings = std::clamp(f.stringCount, 0, kOVLMaxArgs - numbers);

    VariableWriter w(out);
    w.PutText(f.processName ? f.processName : "", kOVLMaxNameChars);
    w.PutText(f.computerName ? f.computerName : "", kOVLMaxNameChars);
    for (int i = 0; i < numbers; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%ld", static_cast<long>(f.numbers[i]));
        w.PutText(text, sizeof text);
    }
    for (int i = 0; i < strings; ++i)
        w.PutText(f.strings[i] ? f.strings[i] : "", kOVLMaxStringChars);
    uint16_t rawStored = w.PutRaw(f.rawData, f.rawLength);

    size_t variableSize = w.Pos() - kOVLFixedPart;
    // The total adds the trailing length word to the aligned end. If writing ended at offset 301,
    // padding runs to 304 and the total is 308, with the length repeated at 304.
    uint32_t total = static_cast<uint32_t>(AlignUp4(w.Pos()) + 4);
    std::memset(out + w.Pos(), 0, total - 4 - w.Pos());

    using namespace ovlrec;
    OVLPutU32(out + kLength, total);
    out[kVersion] = kOVLRecordVersion;
    out[kSystemType] = f.systemType;
    out[kSystemId] = f.systemId;
    out[kStatusType] = f.statusType;
    OVLPutU32(out + kStatusCode, f.statusCode);
    OVLPutU32(out + kReserved, 0);
    OVLPutU32(out + kMessageId, f.messageId);
    OVLPutU64(out + kTime, f.fileTime);
    // The variable size counts texts, padding and raw data, but not the alignment padding after
    // it.
    OVLPutU16(out + kVarSize, static_cast<uint16_t>(variableSize));
    OVLPutU16(out + kRawLength, rawStored);
    out[kNumberCount] = static_cast<uint8_t>(numbers);
    out[kStringCount] = static_cast<uint8_t>(strings);
    out[kSide] = static_cast<uint8_t>(f.side);
    out[kFlags] = f.flags;
    OVLPutU32(out + total - 4, total);
    return total;
}

bool OVLParseRecord(const void* recordFromVersion, size_t available, OVLParsedRecord* out) {
    *out = OVLParsedRecord{};
    constexpr size_t kFixedFromVersion = kOVLFixedPart - 4;
    // Anything shorter than the fixed fields is rejected. The variable size is then capped by the
    // layout and by the bytes actually available, so reading stays inside both.
    if (!recordFromVersion || available < kFixedFromVersion) return false;
    const uint8_t* base = static_cast<const uint8_t*>(recordFromVersion);
    auto at = [&](size_t recordOffset) { return base + recordOffset - 4; };

    size_t varSize = OVLGetU16(at(ovlrec::kVarSize));
    varSize = std::min({varSize, size_t{kOVLMaxVariablePart}, available - kFixedFromVersion});
    const uint8_t* var = at(ovlrec::kVariable);
    const uint8_t* end = var + varSize;
    const uint8_t* p = var;

    // A text without a terminator, or a read past the end, yields kOVLTruncatedArg. Every later
    // argument then also becomes kOVLTruncatedArg, so the count of arguments is kept.
    auto next = [&]() -> const char* {
        if (p >= end) return kOVLTruncatedArg;
        const void* zero = std::memchr(p, 0, size_t(end - p));
        if (!zero) {
            p = end;
            return kOVLTruncatedArg;
        }
        const char* text = reinterpret_cast<const char*>(p);
        p = static_cast<const uint8_t*>(zero) + 1;
        return text;
    };

    out->processName = next();
    out->computerName = next();
    int count = *at(ovlrec::kNumberCount) + *at(ovlrec::kStringCount);
    out->argCount = std::min(count, kOVLMaxArgs);
    for (int i = 0; i < out->argCount; ++i) out->args[i] = next();

    uint16_t rawLength = OVLGetU16(at(ovlrec::kRawLength));
    if (rawLength) {
        // Raw data starts at the next multiple of 4 counted from the record start.
        size_t offset = AlignUp4(size_t(p - base) + 4) - 4;
        const uint8_t* raw = base + offset;
        if (raw < end) {
            out->raw = raw;
            out->rawLength = static_cast<uint16_t>(std::min<size_t>(rawLength, size_t(end - raw)));
        }
    }
    return true;
}

bool OVLCheckRecord(const void* record, size_t available, std::string* why) {
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    // The checks run in order and the first failure sets why. Passing null for why still reports
    // false.
    if (!record || available < kOVLMinRecord) return fail("record shorter than its fixed part");
    const uint8_t* r = static_cast<const uint8_t*>(record);
    uint32_t length = OVLGetU32(r);
    if (length < kOVLMinRecord || length > kOVLMaxRecord) return fail("length out of range");
    if (length > available) return fail("length beyond the data");
    if (length % 4 != 0) return fail("length not a multiple of 4");
    if (r[ovlrec::kVersion] != kOVLRecordVersion) return fail("wrong version");
    if (OVLGetU32(r + length - 4) != length) return fail("trailing length differs");
    uint32_t varSize = OVLGetU16(r + ovlrec::kVarSize);
    if (kOVLFixedPart + varSize > length - 4) return fail("variable part beyond the record");
    if (OVLGetU16(r + ovlrec::kRawLength) > varSize)
        return fail("raw data beyond the variable part");
    int n = r[ovlrec::kNumberCount], s = r[ovlrec::kStringCount];
    if (n > kOVLMaxArgs || s > kOVLMaxArgs || n + s > kOVLMaxArgs)
        return fail("too many arguments");
    return true;
}

// Checks only the length bound and the version, tracing each failure. Both failures are traced
// when both apply.
int OVLValidateRecord(const void* record) {
    if (!record) return 0;
    const uint8_t* r = static_cast<const uint8_t*>(record);
    int ok = 1;
    uint32_t length = OVLGetU32(r);
    if (length > kOVLMaxRecord) {
        OVLTraceMessage("Size %d of event message > max size %d", static_cast<int>(length),
                        static_cast<int>(kOVLMaxRecord));
        ok = 0;
    }
    if (r[ovlrec::kVersion] != kOVLRecordVersion) {
        OVLTraceMessage("Version %d of event message does not match current version %d.",
                        r[ovlrec::kVersion], kOVLRecordVersion);
        ok = 0;
    }
    return ok;
}

// Both records are taken from the version byte. The old fixed part is 28 bytes and the new one 32.
// Bad pointers, short buffers or a version other than 5 return 0 without writing.
size_t OVLConvertV5Record(const void* v5, size_t v5Length, void* v6, size_t v6Capacity) {
    constexpr size_t kV5Fixed = 28, kV6Fixed = 32;
    if (!v5 || !v6 || v5Length < kV5Fixed || v6Capacity < kV6Fixed) return 0;
    const uint8_t* in = static_cast<const uint8_t*>(v5);
    uint8_t* out = static_cast<uint8_t*>(v6);
    if (in[0] != 5) return 0;

    // Copy no more than the input holds, the layout allows and the output takes;
    // the size field then tells readers exactly what is there.
    size_t copy = std::min({size_t{OVLGetU16(in + 20)}, size_t{kOVLMaxVariablePart},
                            v5Length - kV5Fixed, v6Capacity - kV6Fixed});
    std::memset(out, 0, kV6Fixed);
    out[0] = kOVLRecordVersion;
    out[1] = in[1];
    out[2] = in[2];
    out[3] = in[3];
    OVLPutU32(out + 4, OVLGetU32(in + 4));
    OVLPutU32(out + 8, OVLGetU32(in + 8));
    // Bytes 16 and 12 of the old layout swap places: the 32-bit value at 12 is signed seconds,
    // written at 16 as a 64-bit file time.
    OVLPutU32(out + 12, OVLGetU32(in + 16));
    int32_t seconds = static_cast<int32_t>(OVLGetU32(in + 12));
    OVLPutU64(out + 16, FileTimeFromUnix(seconds));
    OVLPutU16(out + 24, static_cast<uint16_t>(copy));
    OVLPutU16(out + 26, OVLGetU16(in + 22));
    std::memcpy(out + 28, in + 24, 4);
    std::memcpy(out + kV6Fixed, in + kV5Fixed, copy);
    // Returns the bytes written: the new fixed part plus the copied variable part.
    return kV6Fixed + copy;
}

namespace {

// Produces month-day-year hour:minute:second:milliseconds in UTC with no zero padding. It returns
// 0, rather than a partial length, when the text would not fit.
int FormatUtc(int64_t seconds, int millis, char* text, size_t size) {
    if (!text || size == 0) return 0;
    time_t t = static_cast<time_t>(seconds);
    tm utc{};
    if (!gmtime_r(&t, &utc)) {
        text[0] = 0;
        return 0;
    }
    int n = std::snprintf(text, size, "%d-%d-%d %d:%d:%d:%d", utc.tm_mon + 1, utc.tm_mday,
                          utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return (n < 0 || size_t(n) >= size) ? 0 : n;
}

}  // namespace

int OVLFormatTimeT(time_t time, char* text, size_t size) {
    return FormatUtc(time, 0, text, size);
}

int OVLFormatFileTime(uint64_t fileTime, char* text, size_t size) {
    int64_t seconds = UnixSecondsFromFileTime(fileTime);
    // The remainder past whole seconds is in file-time units of 100 ns, so dividing by 10000 gives
    // milliseconds.
    uint64_t units = fileTime - FileTimeFromUnix(seconds);
    return FormatUtc(seconds, static_cast<int>(units / 10000), text, size);
}
