// The failure-response table, row by row against an independent copy of the
// rows with the customer result and the result reported for each.
#include "telephony/sip/SipCallResults.h"

#include <gtest/gtest.h>

#include "events/CTelephonyEvent.h"

namespace {

// One expected table row. `stage` is checked only when `stageMatters` is true. `customer` is the
// expected customer result, and `reported` is the expected mapped telephony result.
struct Golden {
    int row, status, cause;
    bool stageMatters;
    int stage, customer, reported;
};

const Golden kGolden[] = {
    {1, 404, 0, false, 0, 7, 130},     {2, 404, 1, false, 0, 7, 130},
    {3, 404, 31, false, 0, 7, 130},    {4, 404, 20, false, 0, 3, 90},
    {5, 408, 102, false, 0, 6, 120},   {6, 410, 22, false, 0, 7, 130},
    {7, 480, 18, true, 1, 4, 100},     {8, 480, 18, true, 2, 8, 80},
    {9, 480, 19, false, 0, 8, 80},     {10, 480, 20, true, 1, 4, 100},
    {11, 480, 20, true, 2, 4, 100},    {12, 480, 20, true, 3, 21, 140},
    {13, 480, 20, true, 0, 4, 100},    {14, 481, 127, false, 0, 21, 140},
    {15, 484, 28, false, 0, 7, 130},   {16, 485, 1, false, 0, 7, 130},
    {17, 486, 0, false, 0, 9, 70},     {18, 486, 17, false, 0, 9, 70},
    {19, 487, 127, true, 0, 6, 120},   {20, 487, 127, true, 1, 4, 100},
    {21, 487, 127, true, 2, 8, 80},    {22, 487, 16, true, 2, 8, 80},
    {23, 403, 57, false, 0, 3, 90},    {24, 405, 63, false, 0, 3, 90},
    {25, 422, 100, false, 0, 13, 140}, {26, 422, 100, true, 3, 13, 140},
    {27, 482, 25, false, 0, 13, 140},  {28, 482, 25, true, 1, 13, 140},
    {29, 482, 25, true, 2, 13, 140},   {30, 482, 25, true, 3, 13, 140},
    {31, 483, 88, false, 0, 13, 140},  {32, 491, 31, false, 0, 21, 140},
    {33, 491, 31, true, 3, 21, 140},   {34, 470, 41, false, 0, 30, 200},
    {35, 401, 57, false, 0, 30, 200},  {36, 407, 57, false, 0, 30, 200},
    {37, 494, 57, false, 0, 30, 200},  {38, 412, 38, false, 0, 30, 200},
    {39, 439, 88, false, 0, 29, 190},  {40, 437, 41, false, 0, 29, 190},
    {41, 436, 41, false, 0, 29, 190},  {42, 417, 47, false, 0, 29, 190},
    {43, 415, 47, false, 0, 29, 190},  {44, 489, 41, false, 0, 29, 190},
    {45, 433, 57, false, 0, 29, 190},  {46, 429, 41, false, 0, 29, 190},
    {47, 428, 41, false, 0, 29, 190},  {48, 422, 100, false, 0, 29, 190},
    {49, 411, 47, false, 0, 29, 190},  {50, 409, 47, false, 0, 29, 190},
    {51, 493, 97, false, 0, 29, 190},  {52, 488, 47, false, 0, 29, 190},
    {53, 423, 47, false, 0, 29, 190},  {54, 421, 95, false, 0, 29, 190},
    {55, 413, 127, false, 0, 29, 190}, {56, 406, 88, false, 0, 29, 190},
    {57, 438, 41, false, 0, 31, 210},  {58, 430, 127, false, 0, 31, 210},
    {59, 424, 41, false, 0, 31, 210},  {60, 400, 41, false, 0, 31, 210},
    {61, 420, 95, false, 0, 31, 210},  {62, 502, 38, false, 0, 6, 120},
    {63, 502, 0, false, 0, 6, 120},    {64, 503, 0, false, 0, 6, 120},
    {65, 503, 34, false, 0, 6, 120},   {66, 503, 41, false, 0, 6, 120},
    {67, 503, 42, false, 0, 6, 120},   {68, 503, 47, false, 0, 6, 120},
    {69, 503, 87, false, 0, 6, 120},   {70, 580, 47, false, 0, 6, 120},
    {71, 500, 4, false, 0, 7, 130},    {72, 500, 5, false, 0, 7, 130},
    {73, 500, 6, false, 0, 6, 120},    {74, 500, 44, false, 0, 6, 120},
    {75, 500, 8, true, 1, 4, 100},     {76, 500, 9, true, 1, 4, 100},
    {77, 500, 39, true, 1, 4, 100},    {78, 500, 16, true, 1, 4, 100},
    {79, 500, 16, true, 2, 8, 80},     {80, 500, 16, true, 3, 21, 140},
    {81, 500, 44, false, 0, 6, 120},   {82, 500, 46, false, 0, 9, 70},
    {83, 500, 63, false, 0, 7, 130},   {84, 500, 86, false, 0, 21, 140},
    {85, 501, 79, false, 0, 29, 190},  {86, 501, 79, false, 0, 29, 190},
    {87, 504, 102, false, 0, 29, 190}, {88, 505, 127, false, 0, 29, 190},
    {89, 513, 100, false, 0, 29, 190}, {90, 604, 1, false, 0, 7, 130},
    {91, 600, 17, false, 0, 9, 70},
};

TEST(SipCallResults, EveryRowGivesItsResultAndReportedResult) {
    // The counts must match, so every table row is compared.
    ASSERT_EQ(sizeof kGolden / sizeof *kGolden, kSipCallResultRows);
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.row);
        // Rows are numbered from 1, so row N is at index N - 1.
        const SipCallResultRow& r = kSipCallResultTable[g.row - 1];
        EXPECT_EQ(r.sipStatus, g.status);
        EXPECT_EQ(r.q850Cause, g.cause);
        EXPECT_EQ(r.stageMustMatch, g.stageMatters);
        if (g.stageMatters) {
            EXPECT_EQ(r.callStage, g.stage);
        }
        EXPECT_EQ(r.customerResult, g.customer);
        EXPECT_EQ(TelephonyResultForCustomerResult(r.customerResult), g.reported);
        // The first matching row decides: a row shadowed by an earlier one
        // with the same status and cause gives that row's result.
        int stage = g.stageMatters ? g.stage : 2;
        // Stage-free rows are looked up at stage 2. For example, row 48 (422/100) finds row 25
        // first and expects 13, not 29. Row 26 (422/100, stage 3) also gets row 25's result.
        const Golden* first = nullptr;
        for (const Golden& e : kGolden)
            if (e.status == g.status && e.cause == g.cause &&
                (!e.stageMatters || e.stage == stage)) {
                first = &e;
                break;
            }
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(LookupCallResult(g.status, g.cause, stage), first->customer);
    }
}

// 480/18 at stage 0 or 3 matches neither row 7 (stage 1) nor row 8 (stage 2). Like 486/99 and
// 699/0, it falls to the error result.
TEST(SipCallResults, StageDecidesWhereTheTableSaysSo) {
    struct Case {
        int status, cause, stage, customer, reported;
    } cases[] = {
        {480, 20, 0, CCR_NO_RINGBACK, CPR_NORINGBACK},
        {480, 20, 1, CCR_NO_RINGBACK, CPR_NORINGBACK},
        {480, 20, 2, CCR_NO_RINGBACK, CPR_NORINGBACK},
        {480, 20, 3, CCR_CUSTOMER_ABANDONED, CPR_STOPPED},
        {480, 18, 1, CCR_NO_RINGBACK, CPR_NORINGBACK},
        {480, 18, 2, CCR_NO_ANSWER, CPR_NOANSWER},
        {480, 18, 0, CCR_ERROR, CPR_ERROR},
        {480, 18, 3, CCR_ERROR, CPR_ERROR},
        {422, 100, 1, CCR_STOPPED, CPR_STOPPED},  // row 25 hides rows 26 and 48
        {422, 100, 3, CCR_STOPPED, CPR_STOPPED},
        {420, 95, 0, CCR_INVALID_NETWORK_MSG, CPR_INVALID_NETWORK_MSG},
        {486, 99, 2, CCR_ERROR, CPR_ERROR},  // no row for the cause
        {699, 0, 0, CCR_ERROR, CPR_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << "/" << c.cause << " stage " << c.stage);
        int32_t customer = LookupCallResult(c.status, c.cause, c.stage);
        EXPECT_EQ(customer, c.customer);
        EXPECT_EQ(TelephonyResultForCustomerResult(customer), c.reported);
    }
    // CCR_RING_OUT maps to CPR_RING_OUT even though no table row yields it.
    EXPECT_EQ(TelephonyResultForCustomerResult(CCR_RING_OUT), CPR_RING_OUT);
}

}  // namespace
