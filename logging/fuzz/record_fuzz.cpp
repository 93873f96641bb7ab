// libFuzzer target for event records read from log files and the event
// stream. The bytes go through the same steps a file reader takes (check,
// parse, texts of the message id), are parsed raw as a record given from its
// version byte, and are converted as a version-5 image whose result is
// parsed again. Each step works on a copy of exactly the bytes it was given,
// so a read past them is caught.
// Run it with scripts/fuzz.sh (or by hand: logging_record_fuzz -close_fd_mask=3 DIR).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logging/OVL.h"
#include "logging/OVLEventRecord.h"
#include "logging/OVLFormat.h"

namespace {

// Every text a parse hands out must end inside the bytes it was given (or
// be the truncation marker).
void CheckParsed(const OVLParsedRecord& p, const uint8_t* begin, size_t size) {
    auto inside = [&](const char* text) {
        if (text == nullptr) std::abort();
        const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
        if (t >= begin && t < begin + size) {
            if (std::memchr(t, 0, size_t(begin + size - t)) == nullptr) std::abort();
        } else if (std::strcmp(text, kOVLTruncatedArg) != 0) {
            // The marker's address may differ between objects; its text may not.
            std::abort();
        }
    };
    inside(p.processName);
    inside(p.computerName);
    if (p.argCount < 0 || p.argCount > kOVLMaxArgs) std::abort();
    for (int i = 0; i < p.argCount; ++i) inside(p.args[i]);
    if (p.raw && (p.raw < begin || p.raw + p.rawLength > begin + size)) std::abort();
}

void AsFromFile(const uint8_t* data, size_t size) {
    std::vector<uint8_t> record(data, data + size);
    std::string why;
    if (!OVLCheckRecord(record.data(), record.size(), &why)) {
        if (why.empty()) std::abort();  // a refusal always says why
        return;
    }
    if (!OVLValidateRecord(record.data())) return;
    const uint32_t length = OVLGetU32(record.data());
    OVLParsedRecord parsed;
    if (!OVLParseRecord(record.data() + 4, length - 4, &parsed)) std::abort();
    CheckParsed(parsed, record.data() + 4, length - 4);

    const char* args[kOVLMaxArgs] = {};
    for (int i = 0; i < parsed.argCount; ++i) args[i] = parsed.args[i];
    const uint32_t id = OVLGetU32(record.data() + ovlrec::kMessageId);
    char* text = nullptr;
    OVLFormatMessageText(id, 0, args, &text);
    std::free(text);
    text = nullptr;
    OVLFormatSeverity(id, 0, &text);
    std::free(text);
    text = nullptr;
    OVLFormatMessage(record.data(), &text, 0);
    std::free(text);
}

void AsFromVersion(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    OVLParsedRecord parsed;
    if (OVLParseRecord(bytes.data(), bytes.size(), &parsed))
        CheckParsed(parsed, bytes.data(), bytes.size());
}

void AsVersion5(const uint8_t* data, size_t size) {
    std::vector<uint8_t> v5(data, data + size);
    // Output room from the first byte: also too small and just enough.
    const size_t capacity = size > 0 ? (data[size - 1] & 1 ? 32 + 2048 : 32 + data[size - 1]) : 32;
    std::vector<uint8_t> v6(capacity);
    size_t n = OVLConvertV5Record(v5.data(), v5.size(), v6.data(), v6.size());
    if (n == 0) return;
    if (n > v6.size() || v6[0] != kOVLRecordVersion) std::abort();
    v6.resize(n);
    OVLParsedRecord parsed;
    if (!OVLParseRecord(v6.data(), v6.size(), &parsed)) std::abort();
    CheckParsed(parsed, v6.data(), v6.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Notes about bad records must not flood the console.
    OVLSetDisplayOverride(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 3 * kOVLMaxRecord) return 0;
    AsFromFile(data, size);
    AsFromVersion(data, size);
    AsVersion5(data, size);
    return 0;
}
