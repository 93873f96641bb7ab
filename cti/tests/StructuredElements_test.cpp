/*
 * Tests for the structured elements. The call context holds named variables and indexed array
 * entries under a 2500-byte budget, with names of up to 32 and values of up to 210 characters, and
 * is guarded by a recursive lock. It encodes as tag 82 (variables) and tag 83 (array entries),
 * optionally filtered by a registration list, and decodes the same entries with logged truncation.
 * The REMaskArray chains a count field and ten records of six fields; it marks records mandatory
 * to follow the count. The mask bit helpers set and test bytes in a mask that grows as needed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cti/tests/CTITestSupport.h"

namespace {
using Bytes = std::vector<uint8_t>;
}

// Setting an existing name replaces its value and counts as a duplicate. Each variable costs name
// + value + 4 bytes, so "A"="22" is 1 + 2 + 4 = 7.
TEST(ECCElement, DuplicatesAndByteBudget) {
    CTIField::ExpandedCallContxt ecc;
    EXPECT_EQ(ecc.MinVersion(), 6);
    EXPECT_EQ(ecc.Set("A", "1"), 0);
    EXPECT_EQ(ecc.Set("A", "22"), 0);
    EXPECT_EQ(ecc.EntryCount(), 1u);
    EXPECT_STREQ(ecc.GetVariable("A"), "22");
    EXPECT_EQ(ecc.BytesUsed(), 7u);  // 1 + 2 + 4
    int v, a, dv, da;
    ecc.GetCounts(nullptr, v, a, dv, da);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(dv, 1);
    // An array entry costs one byte more than a plain variable (1 + 1 + 5 here) and is counted
    // apart from a variable of the same name.
    EXPECT_EQ(ecc.Set("A", 3, "x"), 0);  // an array entry of the same name is another entry
    EXPECT_EQ(ecc.BytesUsed(), 7u + 1 + 1 + 5);
    EXPECT_EQ(ecc.Set("A", 3, "y"), 0);
    ecc.GetCounts(nullptr, v, a, dv, da);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(da, 1);
}

TEST(ECCElement, NameAndValueLimits) {
    CTIField::ExpandedCallContxt ecc;
    EXPECT_EQ(ecc.Set(std::string(32, 'n').c_str(), "v"), 0);
    ecc.SetValid(true);
    // A 33-character name is refused with 23 and clears the validity flag set just before.
    EXPECT_EQ(ecc.Set(std::string(33, 'n').c_str(), "v"), 23);
    EXPECT_FALSE(ecc.IsValid());
    // 210 value characters are accepted; 211 in an array entry are refused with 74, and refused
    // entries are not stored.
    EXPECT_EQ(ecc.Set("w", std::string(210, 'v').c_str()), 0);
    EXPECT_EQ(ecc.Set("w2", 1, std::string(211, 'v').c_str()), 74);
    EXPECT_EQ(ecc.EntryCount(), 2u);
}

// The 2500-byte limit is inclusive, and a refused Set changes nothing.
TEST(ECCElement, FullContextRefusesAndKeepsEarlierEntries) {
    CTIField::ExpandedCallContxt ecc;
    TraceCapture trace;
    // Each entry takes 2 + 200 + 4 = 206 bytes: twelve fit in 2500, the thirteenth does not.
    std::string value(200, 'v');
    for (int i = 0; i < 12; ++i) {
        char name[8];
        snprintf(name, sizeof name, "n%02d", i);
        ASSERT_EQ(ecc.Set(name + 1, value.c_str()), 0) << i;
    }
    EXPECT_EQ(ecc.BytesUsed(), 12u * 206u);
    // A thirteenth 206-byte entry would reach 2678, so it is refused with 73 and the warning line.
    EXPECT_EQ(ecc.Set("zz", value.c_str()), 73);
    EXPECT_TRUE(trace.Contains("ECCElement::Set - WARNING, ECC Data size exceeded maximum."));
    EXPECT_EQ(ecc.EntryCount(), 12u);
    EXPECT_EQ(ecc.BytesUsed(), 12u * 206u);
    // 2472 + 1 + 19 + 4 = 2496; a longer value that passes 2500 fails the same way.
    EXPECT_EQ(ecc.Set("x", std::string(19, 'a').c_str()), 0);
    EXPECT_EQ(ecc.Set("x", std::string(24, 'b').c_str()), 73);
    EXPECT_EQ(strlen(ecc.GetVariable("x")), 19u);
    EXPECT_EQ(ecc.Set("x", std::string(23, 'c').c_str()), 0);  // exactly full
    EXPECT_EQ(ecc.BytesUsed(), 2500u);
}

// Lock() hands out the element's recursive mutex: the holder can still call Set, while another
// thread's Set waits until it is released.
TEST(ECCElement, SetWaitsForTheHolderOfTheLock) {
    CTIField::ExpandedCallContxt ecc;
    std::atomic<bool> done{false};
    std::unique_lock<std::recursive_mutex> held(ecc.Lock());
    std::thread writer([&] {
        ecc.Set("k", "v");
        done = true;
    });
    // Re-entrant for the holder.
    EXPECT_EQ(ecc.Set("own", "1"), 0);
    // The 20 ms pause gives the writer time to run; it should still be blocked when checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    held.unlock();
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_STREQ(ecc.GetVariable("k"), "v");
}

// Four threads overwrite 50 names each. Afterwards the recorded byte total must equal what the
// stored plain variables add up to, and must stay within the budget.
TEST(ECCElement, ConcurrentWritersKeepTheBudgetConsistent) {
    CTIField::ExpandedCallContxt ecc;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&ecc, t] {
            for (int i = 0; i < 200; ++i) {
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i % 50);
                ecc.Set(name.c_str(), std::to_string(i).c_str());
            }
        });
    for (auto& th : threads) th.join();
    std::vector<NameValueStruct> list;
    ecc.GetList(list);
    size_t used = 0;
    for (const auto& e : list) used += e.name.size() + e.value.size() + 4;
    EXPECT_EQ(used, ecc.BytesUsed());
    EXPECT_LE(ecc.BytesUsed(), 2500u);
}

// An array entry encodes as index byte, NUL-terminated name, then NUL-terminated value: 1 + 3 + 3
// = 7.
TEST(ECCElement, EncodeEntriesAndRegistrationFilter) {
    CTIField::ExpandedCallContxt ecc;
    ecc.Set("ab", 7, "xy");
    Bytes buf(64, 0xEE);
    int n = ecc.Encode(buf.data(), 64, 24);
    // Tag 83, length 1 + 2 + 1 + 2 + 1, index byte first.
    EXPECT_EQ((Bytes(buf.begin(), buf.begin() + n)),
              (Bytes{0, 83, 0, 7, 7, 'a', 'b', 0, 'x', 'y', 0}));
    n = ecc.Encode(buf.data(), 64, 19);
    EXPECT_EQ((Bytes(buf.begin(), buf.begin() + n)), (Bytes{83, 7, 7, 'a', 'b', 0, 'x', 'y', 0}));
    // At version 19 the header is 2 bytes, so 9 bytes of room fit exactly and 8 fail.
    EXPECT_EQ(ecc.Encode(buf.data(), 8, 19), -1);
    EXPECT_EQ(ecc.Encode(buf.data(), 9, 19), 9);

    CTIField::ExpandedCallContxt three;
    three.Set("one", "1");
    three.Set("two", "2");
    three.Set("six", "6");
    ECCRegistrationList reg = {"two"};
    // With a registration list only listed names are encoded, and GetCounts with the same list
    // counts only those.
    n = three.Encode(buf.data(), 64, 24, &reg);
    EXPECT_EQ((Bytes(buf.begin(), buf.begin() + n)),
              (Bytes{0, 82, 0, 6, 't', 'w', 'o', 0, '2', 0}));
    int v, a, dv, da;
    three.GetCounts(&reg, v, a, dv, da);
    EXPECT_EQ(v, 1);
    three.GetCounts(nullptr, v, a, dv, da);
    EXPECT_EQ(v, 3);
}

TEST(ECCElement, DecodeEntries) {
    CTIField::ExpandedCallContxt ecc;
    TraceCapture trace;
    // Header then value in one buffer, as the decoder hands it.
    Bytes var = {0, 82, 0, 6, 'k', 'e', 'y', 0, 'v', 0};
    // Decode gets a pointer just past the header; at version 24 that is 4 bytes in, and at version
    // 19 it is 2 bytes in.
    EXPECT_EQ(ecc.Decode(var.data() + 4, 6, 6, 24), 6);
    EXPECT_STREQ(ecc.GetVariable("key"), "v");
    Bytes arr = {83, 5, 9, 'a', 0, 'b', 0};
    EXPECT_EQ(ecc.Decode(arr.data() + 2, 5, 5, 19), 5);
    EXPECT_STREQ(ecc.GetArrayElement("a", 9), "b");
    EXPECT_TRUE(trace.lines.empty());

    // Length 256 is refused; so is a field longer than what is left.
    Bytes big(300, 'x');
    // DecodeEntry takes the tag explicitly. Length 256 is refused, as is a 10-byte field with 9
    // left and an array entry with no room for its index.
    EXPECT_EQ(ecc.DecodeEntry(82, big.data(), 256, 300), -1);
    EXPECT_EQ(ecc.DecodeEntry(82, big.data(), 10, 9), -1);
    // An array entry needs its index byte inside the field.
    EXPECT_EQ(ecc.DecodeEntry(83, big.data(), 0, 300), -1);

    // No NUL: the whole field is the name, cut to 32, with an empty value.
    trace.lines.clear();
    // With no NUL, all 40 bytes form the name, which is cut to 32 characters with an empty value
    // and one logged line; the return is still 40.
    EXPECT_EQ(ecc.DecodeEntry(82, big.data(), 40, 300), 40);
    EXPECT_STREQ(ecc.GetVariable(std::string(32, 'x').c_str()), "");
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0],
              "Decode name length error: element \"ExpandedCallContxt\", strlen 40, maxlen 32 (\"" +
                  std::string(32, 'x') + "\")");
    // A value over 210 characters is cut with its line.
    Bytes longValue = {'n', 0};
    longValue.insert(longValue.end(), 220, 'v');
    longValue.push_back(0);
    trace.lines.clear();
    // The field is 'n', NUL, 220 characters and a NUL (223 bytes); the value is cut to 210 and all
    // 223 bytes are consumed.
    EXPECT_EQ(ecc.DecodeEntry(82, longValue.data(), static_cast<int>(longValue.size()), 255), 223);
    EXPECT_EQ(strlen(ecc.GetVariable("n")), 210u);
    EXPECT_TRUE(trace.Contains(
        "Decode value length error: element \"ExpandedCallContxt\", strlen 220, maxlen 210"));
}

TEST(ECCElement, TextForm) {
    CTIField::ExpandedCallContxt ecc;
    ecc.Set("a", "1");
    ecc.Set("b", 2, "x");
    std::string text;
    ecc.ToStringValue(text);
    // TotalBytes is 1 + 1 + 4 for a="1" plus 1 + 1 + 5 for b[2]="x", which gives 13.
    EXPECT_EQ(text, "<TotalBytes=13> a=\"1\" b[2]=\"x\" ");
    // HideECC is process-wide, so it is switched back off at the end.
    BaseElement::HideECC(true);
    text.clear();
    EXPECT_EQ(ecc.ToString(text), 0);
    BaseElement::HideECC(false);
}

// Walking Next from the array visits the array itself and ten records of six fields: 61 elements,
// all optional and all needing version 16.
TEST(REMaskArray, ChainOfSixtyOneFields) {
    REMaskArray arr;
    int count = 0;
    BaseElement* last = nullptr;
    for (BaseElement* e = &arr; e; e = e->Next()) {
        ++count;
        last = e;
        EXPECT_EQ(e->MinVersion(), 16);
        EXPECT_FALSE(e->IsMandatory());
    }
    EXPECT_EQ(count, 61);
    EXPECT_EQ(last->ElementId(), 655u);
    EXPECT_EQ(last->Occurrence(), 9);
    EXPECT_EQ(arr.ChainTail(), last);
    // The six fields of record 9 carry element ids 650 to 655 in chain order.
    BaseElement* e = arr.Record(9).First();
    for (int i = 0; i < 6; ++i, e = e->Next()) {
        EXPECT_EQ(e->Occurrence(), 9);
        EXPECT_EQ(e->ElementId(), 650u + i);
    }
    // A message links the field after the array behind its last record.
    CTIField::InvokeID after;
    // SetNext on the array links the next field after its last record, while the array's own Next
    // still leads into record 0.
    arr.SetNext(&after);
    EXPECT_EQ(last->Next(), &after);
    EXPECT_EQ(arr.Next(), arr.Record(0).First());
}

// Records come back in order; the eleventh request returns nullptr and logs one line.
TEST(REMaskArray, AddRecordsUpToTen) {
    REMaskArray arr;
    TraceCapture trace;
    EXPECT_EQ(arr.GetNumMasks(), 0);
    for (int i = 0; i < 10; ++i) {
        REMaskRecord* r = arr.AddREMask();
        ASSERT_EQ(r, &arr.Record(i));
        EXPECT_EQ(arr.GetNumMasks(), i + 1);
    }
    EXPECT_EQ(arr.AddREMask(), nullptr);
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0], "REMaskArray::AddREMask exceeeded MAX_REMASK_NUM_MASKS=10");
}

TEST(REMaskArray, EncodeAndDecodeMarkRecords) {
    REMaskArray arr;
    // A record set through AddREMask gets values, but at version 16 only the count encodes here:
    // tag 236, length 2, value 2.
    arr.AddREMask()->Set("SEP0001", "1001", 77);
    arr.AddREMask();
    Bytes buf(8);
    EXPECT_EQ(arr.Encode(buf.data(), 8, 16), 4);
    EXPECT_EQ(buf, (Bytes{236, 2, 0, 2, 0, 0, 0, 0}));
    // Adding records marks their fields mandatory up to the count (two records here), so record 2
    // stays optional; Reset clears the marks and presence.
    EXPECT_TRUE(arr.Record(1).m_callId.IsMandatory());
    EXPECT_FALSE(arr.Record(2).m_callId.IsMandatory());
    arr.Reset();
    EXPECT_FALSE(arr.Record(0).m_instrument.IsMandatory());
    EXPECT_FALSE(arr.IsPresent());

    // A count above ten from the wire marks no more than the ten records.
    TraceCapture trace;
    const uint8_t wire[] = {0xFF, 0xFF};
    // The decoded count is kept as 0xFFFF, but only the ten records exist to be marked; one line
    // is logged, and no record can be added after it.
    EXPECT_EQ(arr.Decode(wire, 2, 2, 24), 2);
    EXPECT_EQ(arr.GetNumMasks(), 0xFFFF);
    EXPECT_TRUE(arr.Record(9).m_agentMask.IsMandatory());
    EXPECT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(arr.AddREMask(), nullptr);
    const uint8_t three[] = {0, 3};
    // A fixed-part count of 3 marks records 0 to 2 and leaves record 3 optional.
    EXPECT_EQ(arr.Decode(three, -1, 2, 24), 2);
    EXPECT_TRUE(arr.Record(2).m_callId.IsMandatory());
    EXPECT_FALSE(arr.Record(3).m_callId.IsMandatory());
}

// Set fills instrument, extension and call id and sizes the masks (1 byte for the function flag
// and agent mask, 4 for the call mask), keeping bits already set.
TEST(REMaskArray, RecordSetGivesMasksTheirBytes) {
    REMaskRecord r;
    r.m_callMask.SetByteBits(0x80);
    r.Set("inst", "ext", 5);
    EXPECT_STREQ(r.m_instrument.Text().c_str(), "inst");
    EXPECT_EQ(r.m_callId.Get(), 5u);
    EXPECT_EQ(r.m_functionFlag.GetLength(), 1);
    EXPECT_EQ(r.m_agentMask.GetLength(), 1);
    EXPECT_EQ(r.m_callMask.GetLength(), 4);
    EXPECT_TRUE(r.m_callMask.TestByteBits(0x80));  // bits already set stay
    r.SetMandatory(true);
    EXPECT_TRUE(r.m_extension.IsMandatory());
}

// TestBits looks at the lowest non-zero byte of its argument and tests that byte of the stored
// mask. It is false when the mask is 0 or the stored data is too short.
TEST(MaskBits, SetAndTest) {
    REMaskCall m;
    EXPECT_FALSE(m.TestByteBits(0xFF));
    EXPECT_FALSE(m.TestBits(0x01000000));  // nothing stored: no byte to read
    m.SetByteBits(0x01);
    EXPECT_EQ(m.GetLength(), 1);
    EXPECT_TRUE(m.TestByteBits(0x03));
    EXPECT_FALSE(m.TestByteBits(0x02));
    EXPECT_FALSE(m.TestBits(0x00000100));  // byte 1 does not exist yet
    EXPECT_FALSE(m.TestBits(0));
    // SetBits grows the mask to 4 bytes and ORs in each byte: byte 1 gets 0x01 and byte 2 gets
    // 0x02, while byte 0 keeps its earlier 0x01.
    m.SetBits(0x00020100);
    EXPECT_EQ(m.GetLength(), 4);
    size_t n;
    const uint8_t* p = m.GetData(n);
    EXPECT_EQ((Bytes(p, p + n)), (Bytes{0x01, 0x01, 0x02, 0x00}));
    EXPECT_TRUE(m.TestBits(0x00000100));
    EXPECT_TRUE(m.TestBits(0x00FF0000));
    EXPECT_FALSE(m.TestBits(0xFF000000));
    // The lowest non-zero byte decides.
    EXPECT_FALSE(m.TestBits(0x00020200));
}
