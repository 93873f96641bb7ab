// Texts for readers of records: message, category and severity texts of
// message ids, and the status line of a status type and code. The texts are
// compiled in: product 0 and 1 use the built-in tables "zulmsgs.dll" and
// "zulcat.dll"; another product's tables are the ones named by "MSGDLL" and
// "CATDLL" of SOFTWARE\QUORVEX SYSTEMS, INC.\OVL_MODULES\<product>, and only
// those built-in names can be loaded.
//
// Each lookup returns 1 on success and 0 on failure and gives back a text
// allocated with malloc (release with free); on failure the text describes
// the failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Formats a whole record: validates it, then its message id with its
// argument texts. 1 after a valid record (the text is then the failure text
// when the id cannot be formatted); 0 for an invalid one.
int OVLFormatMessage(const void* record, char** text, uint32_t language);
// Five argument texts (null ones read "<OVL Arg Missing>").
int OVLFormatMessageText(uint32_t messageId, uint32_t language, const char* const args[5],
                         char** text);
int OVLFormatCategory(uint32_t messageId, uint32_t language, char** text);
int OVLFormatSeverity(uint32_t messageId, uint32_t language, char** text);
int OVLFormatStatusText(uint8_t statusType, uint32_t statusCode, uint32_t language, char** text);
// Loads the message and category tables of all 16 products at once.
void OVLLoadAllProductLibraries();

// Prints the status line of a record ("  Last API Error [5]: ...") on the
// stream, or on the console (stdout) when stream is null. Nothing for type 0.
void OVLPrintStatusText(FILE* stream, uint32_t language, uint8_t statusType, uint32_t statusCode);
// The status line of the calling thread's last error (status type 1).
void OVLPrintLastError();

// The last error a lookup leaves when an id is not in its table.
inline constexpr uint32_t kOVLMessageNotFound = 317;

// For the console display: the text of a record's message id with its
// argument texts (missing ones "<OVL Arg Missing>"). False with nothing
// printed when the product's table cannot be loaded (reported once per
// process); false with the failure line printed when the id cannot be
// formatted.
bool OVLDisplayMessageText(uint32_t messageId, const char* const args[5], int argCount,
                           std::string* text);

// Forgets the loaded tables and the once-only diagnostics (tests only).
void OVLFormatResetForTesting();
