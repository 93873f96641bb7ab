// Texts for readers of records and the console: message, category and
// severity texts, status lines, and what is shown when a lookup fails.
#include "logging/OVLFormat.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "logging/tests/OVLTestSupport.h"

namespace {

using ovltest::OVLTest;
using ovltest::StdoutCapture;

// Takes a string the library allocated, frees it, and returns a copy. A null pointer becomes an
// empty string, so a failed call can be compared as text.
std::string Take(char* text) {
    std::string s = text ? text : "";
    std::free(text);
    return s;
}

using ovltest::FormatTest;

TEST_F(FormatTest, StatusLinesByType) {
    struct {
        uint8_t type;
        uint32_t code;
        const char* line;
    } cases[] = {
        {OVL_STATUS_NONE, 5, ""},
        {OVL_STATUS_API, 5, "  Last API Error [5]: Input/output error\n"},
        {OVL_STATUS_ERRNO, 2, "  Last C Runtime Error [2]: No such file or directory\n"},
        {OVL_STATUS_ERRNO, 99999,
         "  Last C Runtime Error [99999]: Unknown C Runtime errno value: 99999\n"},
        {OVL_STATUS_HUX, 0xE1030005,
         "  Last HUX Error [-519897083]: Unknown status code -519897083.  GetLastError() after "
         "FormatMessage() "
         "returned 317\n"},
        {OVL_STATUS_QRT, 13, "  Last QRT Error [13]: Permission denied\n"},
        {OVL_STATUS_YBN, 42, "  Last YBN Status [42] SS7 status code = 42\n"},
        {9, 0x21010004, "  Last status code [553713668]: The log write thread is active.\n"},
        // Found only with the customer bit set.
        {9, 0x01010004, "  Last status code [16842756]: The log write thread is active.\n"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so each expected line is compared on its own.
        StdoutCapture out;
        OVLPrintStatusText(nullptr, 0, c.type, c.code);
        EXPECT_EQ(out.Finish(), c.line) << int(c.type) << " " << c.code;
    }
}

TEST_F(FormatTest, MessageCategoryAndSeverityTexts) {
    // Only the first two of the five slots are filled. The message uses two, so the null slots are
    // never read here.
    const char* args[5] = {"7", "3"};
    char* text = nullptr;
    EXPECT_EQ(OVLFormatMessageText(OVL_MSG_QUEUE_DELAY, 0, args, &text), 1);
    EXPECT_EQ(Take(text),
              "A record waited 7 seconds in the log write queue; 3 records are queued.");
    const char* none[5] = {};
    // With every argument slot null, each placeholder becomes "<OVL Arg Missing>" instead of
    // failing.
    EXPECT_EQ(OVLFormatMessageText(OVL_MSG_QUEUE_DELAY, 0, none, &text), 1);
    EXPECT_EQ(Take(text),
              "A record waited <OVL Arg Missing> seconds in the log write queue; <OVL Arg Missing> "
              "records are queued.");
    // An id with no text returns 0 but still hands back an allocated failure text, which Take
    // frees.
    EXPECT_EQ(OVLFormatMessageText(0x21010999, 0, args, &text), 0);
    EXPECT_EQ(
        Take(text),
        "OVL Error.  FormatMessage for message id 21010999 failed.  GetLastError() returned 317\n");

    struct {
        uint32_t id;
        const char *category, *severity;
    } cases[] = {
        {OVL_MSG_TRACE, "Logging", "Success"},
        {OVL_MSG_LIBRARY_STARTED, "Logging", "Informational"},
        {0xA1030002, "Messaging transport", "Warning"},
        {0xE1150003, "Registry access", "Error"},
        {0x40000001, "General", "Informational"},  // no facility: category 267
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OVLFormatCategory(c.id, 0, &text), 1);
        EXPECT_EQ(Take(text), c.category) << std::hex << c.id;
        EXPECT_EQ(OVLFormatSeverity(c.id, 0, &text), 1);
        EXPECT_EQ(Take(text), c.severity) << std::hex << c.id;
    }
    // A category lookup that fails returns 0 and reports the category and product it tried, with
    // its own failure text.
    EXPECT_EQ(OVLFormatCategory(0x21070001, 0, &text), 0);
    EXPECT_EQ(Take(text),
              "OVL Error.  FormatMessage for category id 7, product 1, failed.  GetLastError() "
              "returned 317\n");
}

TEST_F(FormatTest, FormatMessageOfWholeRecords) {
    OVLTraceMessage("a line with %d parts", 2);
    char* text = nullptr;
    EXPECT_EQ(OVLFormatMessage(Last(), &text, 0), 1);
    EXPECT_EQ(Take(text), "a line with 2 parts");

    // An id without text still formats (to the failure), and says so.
    OVLEventMessageN1(0x21010999, 0, 0, 5);
    // The record is copied before sinks.file is cleared, so it stays readable after the clear.
    std::vector<uint8_t> unknown(Last(), Last() + kOVLMaxRecord);
    // Cleared so that the record the failed format adds to the file sink is the only one, and
    // back() finds it.
    sinks.file.clear();
    EXPECT_EQ(OVLFormatMessage(unknown.data(), &text, 0), 1);
    EXPECT_EQ(
        Take(text),
        "OVL Error.  FormatMessage for message id 21010999 failed.  GetLastError() returned 317\n");
    ASSERT_FALSE(sinks.file.empty());
    // Formatting an unknown id writes a record that quotes the failure text, with ".\n" added
    // after it.
    EXPECT_EQ(ovltest::Args(sinks.file.back().data())[0],
              "OVLFormatMessage failed: OVL Error.  FormatMessage for message id 21010999 failed.  "
              "GetLastError() "
              "returned 317\n.\n");

    // Changing the version byte makes the record unreadable.
    unknown[ovlrec::kVersion] = 5;
    EXPECT_EQ(OVLFormatMessage(unknown.data(), &text, 0), 0);
    // text still held the pointer freed by the earlier Take, so this shows the call writes nullptr
    // itself when it rejects a record.
    EXPECT_EQ(text, nullptr);
}

TEST_F(FormatTest, AProductWithoutTablesIsReportedOnceOnTheConsole) {
    // Turns on console output so the report can be captured.
    OVLLibrary::Instance().SetDisplayValue(1);
    StdoutCapture out;
    OVLEventMessage0(0x62010002, 0, 0);  // product 2: no module key in the store
    OVLEventMessage0(0x62010002, 0, 0);
    std::string console = out.Finish();
    const std::string first =
        "OVL library: LoadLibrary failed.  GetLastError() returned 2\n"
        "Couldn't access Message resource file for Facility Code 0x201. It may not be in your path "
        "or the registry "
        "path is invalid\n"
        "  Last API Error [2]: No such file or directory\n";
    // Exact equality shows the second event for the same product adds nothing to the console.
    EXPECT_EQ(console, first);
}

TEST_F(FormatTest, ConsoleLines) {
    OVLLibrary::Instance().SetDisplayValue(1);
    {
        StdoutCapture out;
        OVLErrorMessageStatus(5, "could not open %s", "thing");
        std::string line = out.Finish();
        // Compares from the tenth character on, leaving out the line's leading prefix. The status
        // line follows the message text.
        EXPECT_EQ(line.substr(9),
                  "could not open thing\n  Last API Error [5]: Input/output error\n");
    }
    {
        // A file time of zero makes the line begin with "[Bad time value]" instead of that prefix.
        clock.SetFileTime(0);
        StdoutCapture out;
        OVLTraceMessage("no time");
        EXPECT_EQ(out.Finish(), "[Bad time value] no time\n");
    }
    {
        StdoutCapture out;
        // For an id with no text, the console shows the lookup failure followed by an API status
        // line for the same error value.
        OVLEventMessageS1(0x21010999, 0, 0, "lost");
        EXPECT_EQ(out.Finish(),
                  "FormatMessage for message ID 21010999 failed.  GetLastError() returned 317\n"
                  "  Last API Error [317]: Unknown status code 317.  GetLastError() after "
                  "FormatMessage() returned "
                  "317\n");
    }
}

}  // namespace
