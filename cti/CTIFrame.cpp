/*
 * Looks up per-version frame limits, and writes and reads the tag-and-length headers of floating
 * fields. The header width depends only on the version, and in the narrow form tag 74 gets a
 * two-byte length.
 */
#include "cti/CTIFrame.h"

#include "cti/CTIWire.h"

namespace ctiframe {

namespace {
struct LimitRow {
    int version;
    VersionLimits limits;
};
constexpr LimitRow kLimits[] = {
    {2, {2061, 31, 47}},     {3, {4329, 92, 75}},     {5, {6843, 104, 81}},
    {6, {6843, 115, 84}},    {7, {6843, 117, 84}},    {8, {6843, 150, 96}},
    {9, {6843, 210, 122}},   {10, {6843, 244, 206}},  {11, {6860, 246, 217}},
    {12, {6860, 246, 217}},  {13, {6860, 247, 218}},  {14, {8620, 247, 234}},
    {15, {8620, 250, 235}},  {16, {12000, 251, 244}}, {17, {12000, 251, 245}},
    {18, {12000, 253, 254}}, {19, {12000, 282, 255}},
};
constexpr VersionLimits kNewest{12500, 282, 311};
}  // namespace

VersionLimits LimitsFor(int version) {
    // A linear search of the listed versions; any unlisted version, such as 4 or 20, falls through
    // to the newest limits.
    for (const LimitRow& row : kLimits) {
        if (row.version == version) return row.limits;
    }
    return kNewest;
}

int PutFloatingHeader(uint8_t* p, int version, int tag, int length) {
    if (!TagFits(version, tag)) return -1;
    if (WideHeaders(version)) {
        ctiwire::PutU16(p, static_cast<uint16_t>(tag));
        ctiwire::PutU16(p + 2, static_cast<uint16_t>(length));
        return 4;
    }
    // Narrow form: one tag byte, then for tag 74 a 2-byte length (3 bytes in all), and for other
    // tags a 1-byte length (2 bytes).
    p[0] = static_cast<uint8_t>(tag);
    if (tag == kDataStructureTag) {
        ctiwire::PutU16(p + 1, static_cast<uint16_t>(length));
        return 3;
    }
    p[1] = static_cast<uint8_t>(length);
    return 2;
}

int GetFloatingHeader(const uint8_t* p, int left, int version, int* tag, int* length) {
    if (WideHeaders(version)) {
        // The wide form needs all 4 bytes before anything is read.
        if (left < 4) return 0;
        *tag = ctiwire::GetU16(p);
        *length = ctiwire::GetU16(p + 2);
        return 4;
    }
    if (left < 2) return 0;
    *tag = p[0];
    if (*tag == kDataStructureTag) {
        if (left < 3) return 0;
        *length = ctiwire::GetU16(p + 1);
        return 3;
    }
    *length = p[1];
    return 2;
}

}  // namespace ctiframe
