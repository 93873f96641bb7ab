/*
 * Produces reader texts for message ids, categories, severities and status codes from tables
 * compiled into the program. Before any lookup, a per-product "load" step checks only which table
 * file the product names. LoadTable keeps a loaded flag per product and table under the library
 * lock, so each table is resolved once until the reset, and PrintLoadFailure prints a failed load
 * once per kind. Public lookups hand results back through GiveText as malloc'd copies and return 1
 * or 0; on failure the copy describes the failure. StatusText serves both the status formatting
 * and the status printing calls.
 */
#include "logging/OVLFormat.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "logging/OVL.h"
#include "logging/OVLCatalog.h"
#include "logging/OVLLibrary.h"
#include "platform/LastError.h"
#include "platform/MessageInserts.h"
#include "platform/Registry.h"
#include "runtime_base/RegistryKey.h"

namespace {

constexpr const char* kMessageFile = "zulmsgs.dll";
constexpr const char* kCategoryFile = "zulcat.dll";
// Fills every one of the five insert slots that has no argument, so an insert past the supplied
// count expands to this marker instead of nothing.
constexpr const char* kMissingArg = "<OVL Arg Missing>";
// Bounds every Printf result: longer formatted text is cut to 259 characters plus the terminator.
constexpr size_t kMaxFailureText = 259;
// Category used when a message id's facility is zero; it has its own entry in kCategories.
constexpr uint32_t kNoCategory = 267;
// Severity ids are this base plus the two severity bits, so the four ids at offsets 0 to 3 name
// the severity texts.
constexpr uint32_t kSeverityBase = 0xF000;
// Set as the last error when a product names a table file other than the built-in one.
constexpr uint32_t kFileNotFound = 2;

// Category table of product 1: the facility's category and the severities.
struct CategoryText {
    uint32_t id;
    const char* text;
};
// CategoryTemplate searches this list linearly; an id missing from it makes the category or
// severity lookup fail.
constexpr CategoryText kCategories[] = {
    {1, "Logging"},
    {3, "Messaging transport"},
    {21, "Registry access"},
    {kNoCategory, "General"},
    {kSeverityBase + 0, "Success"},
    {kSeverityBase + 1, "Informational"},
    {kSeverityBase + 2, "Warning"},
    {kSeverityBase + 3, "Error"},
};

enum class Table { Message, Category };

// A loaded table: which built-in table a product's file name resolved to.
struct Tables {
    // Indexed by product index 0-15; LoadTable masks the product to four bits before indexing.
    bool messageLoaded[16] = {};
    bool categoryLoaded[16] = {};
};
Tables& Loaded() {
    // Allocated once and never deleted, so the flags stay valid even during static destruction.
    static Tables* t = new Tables;
    return *t;
}

// Each flag lets its kind of load failure print at most once until OVLFormatResetForTesting;
// OVLFormatCategory and OVLFormatSeverity share the category flag.
std::atomic<bool> g_messageLoadReported{false};
std::atomic<bool> g_categoryLoadReported{false};
std::atomic<bool> g_statusLoadReported{false};

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    char buf[kMaxFailureText + 1];
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts over-long output to the buffer and still terminates it.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// The file name of a product's table: built in for products 0 and 1,
// otherwise from the product's module key (a missing key or value fails).
bool TableFile(uint32_t product, Table which, std::string* file) {
    // Products 0 and 1 need no registry read, so the product-1 status lookup in StatusText never
    // opens a key.
    if (product <= 1) {
        *file = which == Table::Message ? kMessageFile : kCategoryFile;
        return true;
    }
    // The product number is appended in decimal; product 5, for example, reads the key ending in
    // "\5".
    std::string path = "SOFTWARE\\QUORVEX SYSTEMS, INC.\\OVL_MODULES\\" + std::to_string(product);
    RegistryKey key;
    if (!key.Open(path.c_str(), reg::KEY_READ, reg::HKEY_LOCAL_MACHINE)) {
        PlatformSetLastError(static_cast<uint32_t>(key.GetStatus()));
        return false;
    }
    char* text = nullptr;
    uint32_t len = 0;
    if (!key.GetSZ(which == Table::Message ? "MSGDLL" : "CATDLL", text, len)) {
        PlatformSetLastError(static_cast<uint32_t>(key.GetStatus()));
        return false;
    }
    // Copies exactly the length GetSZ reported, then releases the buffer GetSZ allocated with
    // delete[].
    file->assign(text, len);
    delete[] text;
    return true;
}

// "Loading" resolves the file name to one of the compiled-in tables; any
// other file cannot be loaded (there are no message libraries to open).
bool LoadTable(uint32_t product, Table which) {
    // Keeps the index inside the 16-entry flag arrays; products above 15 fall onto their low four
    // bits.
    product &= 0xf;
    // The recursive library lock guards the flags, so a caller that already holds it can still
    // load.
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    bool& loaded = which == Table::Message ? Loaded().messageLoaded[product]
                                           : Loaded().categoryLoaded[product];
    // Once a table is marked loaded, the registry is not consulted again for it.
    if (loaded) return true;
    std::string file;
    if (!TableFile(product, which, &file)) return false;
    // Only the built-in name counts as loadable. A product whose value names any other file fails
    // with kFileNotFound as the last error and stays unloaded, so the next call tries again.
    if (file != (which == Table::Message ? kMessageFile : kCategoryFile)) {
        PlatformSetLastError(kFileNotFound);
        return false;
    }
    loaded = true;
    return true;
}

// The whole id is passed, so the severity and product bits take part in the catalogue lookup.
const char* MessageTemplate(uint32_t id) {
    // The catalogue is keyed by this process's ids (its base included).
    return OVLMessageTemplate(id);
}

const char* CategoryTemplate(uint32_t id) {
    for (const auto& c : kCategories)
        if (c.id == id) return c.text;
    return nullptr;
}

void PrintLoadFailure(std::atomic<bool>& reported, const std::string& second) {
    // exchange lets only the first caller print, even when threads race.
    if (reported.exchange(true)) return;
    // The error is read before printing and set again just before OVLPrintLastError, so the status
    // line shows the load failure's code.
    uint32_t err = PlatformGetLastError();
    std::printf("OVL library: LoadLibrary failed.  GetLastError() returned %d\n",
                static_cast<int>(err));
    std::fputs(second.c_str(), stdout);
    PlatformSetLastError(err);
    OVLPrintLastError();
}

int GiveText(const std::string& value, char** text, int result) {
    // Without an output pointer nothing is allocated and the result is 0, whatever result was
    // asked for.
    if (!text) return 0;
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    *text = copy;
    // An allocation failure leaves *text null and returns 0; OVLFormatMessage uses that null to
    // tell it apart from a formatting failure.
    if (!copy) return 0;
    std::memcpy(copy, value.c_str(), value.size() + 1);
    return result;
}

// Always yields five entries, so inserts 1-5 each have a value. With count 2 and args "a", "b",
// "c", the list is "a", "b" and three missing markers; "c" is ignored.
std::vector<std::string> ArgList(const char* const args[5], int count) {
    std::vector<std::string> list;
    for (int i = 0; i < 5; ++i) {
        if (i < count && args && args[i])
            list.emplace_back(args[i]);
        else
            list.emplace_back(kMissingArg);
    }
    return list;
}

// The system's text for an error number, or null when it has none.
const char* SystemText(uint32_t code) {
    // Codes above 4095 get no system text.
    if (code > 4095) return nullptr;
    // glibc's strerrordesc_np gives null for an unknown error number, so the callers fall back to
    // other texts.
    return strerrordesc_np(static_cast<int>(code));
}

// Returns false only when the product-1 message table cannot be loaded; types none, errno and YBN
// never need it.
bool StatusText(uint8_t type, uint32_t code, std::string* out) {
    int c = static_cast<int>(code);
    switch (type) {
        case OVL_STATUS_NONE:
            out->clear();
            return true;
        case OVL_STATUS_ERRNO: {
            const char* s = SystemText(code);
            *out = s ? s : Printf("Unknown C Runtime errno value: %d", c);
            return true;
        }
        case OVL_STATUS_YBN:
            *out = Printf("SS7 status code = %d", c);
            return true;
        default:
            break;
    }
    // Every other status type is looked up in the message catalogue, so product 1's table must be
    // loadable.
    if (!LoadTable(1, Table::Message)) {
        PrintLoadFailure(g_statusLoadReported,
                         "Couldn't access ZULMSG resource file. It may not be in yourpath or the "
                         "registry path is "
                         "invalid\n");
        return false;
    }
    // Tries the catalogue, then the system text, then the catalogue again with bit 29 set. A code
    // that is absent from the catalogue but has a system description therefore yields that
    // description.
    if (const char* t = MessageTemplate(code)) {
        *out = t;
    } else if (const char* s = SystemText(code)) {
        *out = s;
    } else if (const char* t2 = MessageTemplate(code | 0x20000000u)) {
        *out = t2;
    } else {
        *out = Printf("Unknown status code %d.  GetLastError() after FormatMessage() returned %d",
                      c, static_cast<int>(kOVLMessageNotFound));
    }
    return true;
}

}  // namespace

int OVLFormatMessageText(uint32_t messageId, uint32_t /*language*/, const char* const args[5],
                         char** text) {
    // The product index picks the table to load; every lookup here ignores the language argument.
    if (!LoadTable(OVLProductIndex(messageId), Table::Message)) {
        uint32_t err = PlatformGetLastError();
        PrintLoadFailure(g_messageLoadReported, Printf("Couldn't access Message resource file for "
                                                       "Facility Code 0x%x. It may not be in your "
                                                       "path or the registry path is invalid\n",
                                                       OVLFacility(messageId)));
        // err was read before PrintLoadFailure, so the returned text carries the load failure's
        // error.
        return GiveText(
            Printf("Internal OVL Error. Could not load messages DLL.  GetLastError() returned %d\n",
                   static_cast<int>(err)),
            text, 0);
    }
    const char* tmpl = MessageTemplate(messageId);
    // The last error is set before the failure text is built, so callers can read
    // kOVLMessageNotFound afterwards.
    if (!tmpl) {
        PlatformSetLastError(kOVLMessageNotFound);
        return GiveText(
            Printf("OVL Error.  FormatMessage for message id %lx failed.  GetLastError() returned "
                   "%d\n",
                   static_cast<unsigned long>(messageId), static_cast<int>(kOVLMessageNotFound)),
            text, 0);
    }
    // All five slots are used with count 5; null entries become the missing marker.
    return GiveText(ExpandInserts(tmpl, ArgList(args, 5), kMissingArg), text, 1);
}

int OVLFormatCategory(uint32_t messageId, uint32_t /*language*/, char** text) {
    uint32_t product = OVLProductIndex(messageId);
    uint32_t facility = OVLFacility(messageId);
    // The category is the facility minus 256 times the product: facility 0x103 of product 1 gives
    // category 3, and facility 0 gives kNoCategory.
    uint32_t category = facility ? facility - 256 * product : kNoCategory;
    if (!LoadTable(product, Table::Category)) {
        uint32_t err = PlatformGetLastError();
        PrintLoadFailure(
            g_categoryLoadReported,
            Printf(
                "Couldn't access Category resource file for Facility Code 0x%x. It may not be in "
                "your path or the registry path is invalid\n",
                facility));
        return GiveText(
            Printf("Internal OVL Error. Could not load category DLL.  GetLastError() returned %d\n",
                   static_cast<int>(err)),
            text, 0);
    }
    // Only the low 16 bits of the category are looked up.
    if (const char* t = CategoryTemplate(category % 65536)) return GiveText(t, text, 1);
    PlatformSetLastError(kOVLMessageNotFound);
    return GiveText(
        Printf("OVL Error.  FormatMessage for category id %lx, product %x, failed.  GetLastError() "
               "returned %d\n",
               static_cast<unsigned long>(category), product,
               static_cast<int>(kOVLMessageNotFound)),
        text, 0);
}

int OVLFormatSeverity(uint32_t messageId, uint32_t /*language*/, char** text) {
    uint32_t product = OVLProductIndex(messageId);
    // Severities 0-3 give ids kSeverityBase+0 to +3, all present in kCategories, so only a failed
    // load makes this call fail.
    uint32_t id = kSeverityBase + OVLSeverity(messageId);
    // Severity texts live in the category table and share its once-only failure flag.
    if (!LoadTable(product, Table::Category)) {
        uint32_t err = PlatformGetLastError();
        PrintLoadFailure(
            g_categoryLoadReported,
            Printf(
                "Couldn't access Category resource file for Facility Code 0x%x. It may not be in "
                "your path or the registry path is invalid\n",
                OVLFacility(messageId)));
        return GiveText(
            Printf("Internal OVL Error. Could not load category DLL.  GetLastError() returned %d\n",
                   static_cast<int>(err)),
            text, 0);
    }
    if (const char* t = CategoryTemplate(id)) return GiveText(t, text, 1);
    PlatformSetLastError(kOVLMessageNotFound);
    return GiveText(
        Printf(
            "OVL Error.  FormatMessage for severity id %lx failed.  GetLastError() returned %d\n",
            static_cast<unsigned long>(id), static_cast<int>(kOVLMessageNotFound)),
        text, 0);
}

int OVLFormatStatusText(uint8_t statusType, uint32_t statusCode, uint32_t /*language*/,
                        char** text) {
    std::string out;
    // Only a failed product-1 table load reaches this branch.
    if (!StatusText(statusType, statusCode, &out))
        return GiveText(
            Printf("Internal OVL Error. Could not load messages DLL.  GetLastError() returned %d\n",
                   static_cast<int>(PlatformGetLastError())),
            text, 0);
    return GiveText(out, text, 1);
}

int OVLFormatMessage(const void* record, char** text, uint32_t language) {
    if (!text) return 0;
    *text = nullptr;
    // After OVLValidateRecord, the length must still cover the fixed part plus the trailing length
    // word (40 bytes).
    if (!record || !OVLValidateRecord(record)) return 0;
    const uint8_t* r = static_cast<const uint8_t*>(record);
    uint32_t length = OVLGetU32(r);
    if (length < kOVLMinRecord) return 0;
    OVLParsedRecord parsed;
    // Parsing starts at the version byte, 4 bytes in, with the rest of the length as the readable
    // bytes.
    if (!OVLParseRecord(r + 4, length - 4, &parsed)) return 0;
    uint32_t id = OVLGetU32(r + ovlrec::kMessageId);
    const char* args[5] = {};
    // Numbers and strings arrive as argument texts in record order; slots past argCount stay null
    // and read as the missing marker.
    for (int i = 0; i < parsed.argCount && i < 5; ++i) args[i] = parsed.args[i];
    if (OVLFormatMessageText(id, language, args, text)) return 1;
    // A valid record returns 1 even when formatting failed; the failure is traced, and a null text
    // means the copy could not be allocated.
    if (!*text) OVLFailMessage("OVLFormatMessage failed to allocate buffer for message string.\n");
    OVLTraceMessage("OVLFormatMessage failed: %s.\n", *text);
    return 1;
}

void OVLLoadAllProductLibraries() {
    // Failures are ignored here, though each kind's first failure still prints once.
    for (uint32_t p = 0; p < 16; ++p) {
        LoadTable(p, Table::Message);
        LoadTable(p, Table::Category);
    }
}

void OVLPrintStatusText(FILE* stream, uint32_t /*language*/, uint8_t statusType,
                        uint32_t statusCode) {
    FILE* out = stream ? stream : stdout;
    std::string text;
    // Returns without printing when the table load fails, because that failure was already
    // reported.
    if (!StatusText(statusType, statusCode, &text)) return;  // the load failure is printed
    int c = static_cast<int>(statusCode);
    switch (statusType) {
        case OVL_STATUS_NONE:
            return;
        case OVL_STATUS_API:
            std::fprintf(out, "  Last API Error [%d]: %s\n", c, text.c_str());
            break;
        case OVL_STATUS_ERRNO:
            std::fprintf(out, "  Last C Runtime Error [%d]: %s\n", c, text.c_str());
            break;
        case OVL_STATUS_HUX:
            std::fprintf(out, "  Last HUX Error [%d]: %s\n", c, text.c_str());
            break;
        case OVL_STATUS_QRT:
            std::fprintf(out, "  Last QRT Error [%d]: %s\n", c, text.c_str());
            break;
        case OVL_STATUS_YBN:
            std::fprintf(out, "  Last YBN Status [%d] %s\n", c, text.c_str());
            break;
        default:
            std::fprintf(out, "  Last status code [%d]: %s\n", c, text.c_str());
            break;
    }
    std::fflush(out);
}

void OVLPrintLastError() {
    // Uses the API status type with the platform's last error; the language value is ignored
    // anyway.
    OVLPrintStatusText(nullptr, 0, OVL_STATUS_API, PlatformGetLastError());
}

bool OVLDisplayMessageText(uint32_t messageId, const char* const args[5], int argCount,
                           std::string* text) {
    // Unlike OVLFormatMessageText, this produces no failure text; a load failure prints only
    // through the once-only report.
    if (!LoadTable(OVLProductIndex(messageId), Table::Message)) {
        PrintLoadFailure(g_messageLoadReported, Printf("Couldn't access Message resource file for "
                                                       "Facility Code 0x%x. It may not be in your "
                                                       "path or the registry path is invalid\n",
                                                       OVLFacility(messageId)));
        return false;
    }
    const char* tmpl = MessageTemplate(messageId);
    if (!tmpl) {
        PlatformSetLastError(kOVLMessageNotFound);
        std::printf("FormatMessage for message ID %lx failed.  GetLastError() returned %d\n",
                    static_cast<unsigned long>(messageId), static_cast<int>(kOVLMessageNotFound));
        OVLPrintLastError();
        return false;
    }
    *text = ExpandInserts(tmpl, ArgList(args, argCount), kMissingArg);
    return true;
}

void OVLFormatResetForTesting() {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    // Clearing the flags makes the next lookup resolve each table file again.
    Loaded() = Tables{};
    g_messageLoadReported = false;
    g_categoryLoadReported = false;
    g_statusLoadReported = false;
}
