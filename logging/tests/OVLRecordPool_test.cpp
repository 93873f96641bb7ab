// Spare record buffers: bounded, and a reused one carries nothing of the
// record it held before into the next.
#include "logging/OVLRecordPool.h"

#include <algorithm>
#include <cstring>

#include "logging/tests/OVLTestSupport.h"

namespace {

using ovltest::OVLTest;

// Empties the pool by taking until the spare count reads zero. It hands the buffers to the caller,
// who frees them by dropping the vector or keeps them out of the pool while holding it.
std::vector<OVLRecordPtr> TakeAllSpares() {
    std::vector<OVLRecordPtr> taken;
    while (OVLSpareRecords() > 0) taken.push_back(OVLTakeRecord());
    return taken;
}

TEST(OVLRecordPool, KeepsAtMostItsBoundAndHandsSparesOutAgain) {
    TakeAllSpares();
    std::vector<OVLRecordPtr> written;
    // Ten more than the bound are taken so that returning them all must overflow the pool.
    // Afterwards the vector is empty, yet only kOVLRecordPoolMax buffers stay spare.
    for (size_t i = 0; i < kOVLRecordPoolMax + 10; ++i) written.push_back(OVLTakeRecord());
    // Index kOVLRecordPoolMax - 1 is the last buffer the pool keeps. Getting it back first shows
    // that returns fill the pool in order and takes come from its end.
    const OVLRecord* last = written[kOVLRecordPoolMax - 1].get();
    OVLReturnRecords(written);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(OVLSpareRecords(), kOVLRecordPoolMax);
    OVLRecordPtr again = OVLTakeRecord();
    EXPECT_EQ(again.get(), last) << "the last one kept comes out first, still warm";
    EXPECT_EQ(OVLSpareRecords(), kOVLRecordPoolMax - 1);
    TakeAllSpares();
}

TEST_F(OVLTest, AReusedBufferHoldsOnlyTheNewRecord) {
    std::vector<OVLRecordPtr> spare = TakeAllSpares();
    spare.clear();
    OVLRecordPtr used = OVLTakeRecord();
    // Every byte is set to 0xAB, so any stale byte left behind a short new record is counted
    // below.
    std::memset(used->bytes, 0xAB, sizeof used->bytes);
    std::vector<OVLRecordPtr> back;
    back.push_back(std::move(used));
    OVLReturnRecords(back);
    ASSERT_EQ(OVLSpareRecords(), 1u);

    // This event must draw the single spare (the count drops to 0), so the stored record was built
    // in the dirtied buffer.
    OVLEventMessageS1(0x41010070, 0, 0, "short");
    EXPECT_EQ(OVLSpareRecords(), 0u);
    ASSERT_EQ(sinks.file.size(), 1u);
    const std::vector<uint8_t>& r = sinks.file[0];
    ASSERT_TRUE(OVLCheckRecord(r.data(), r.size()));
    EXPECT_EQ(ovltest::Args(r.data()), (std::vector<std::string>{"short"}));
    EXPECT_EQ(std::count(r.begin(), r.end(), uint8_t{0xAB}), 0) << "an old byte showed through";
}

}  // namespace
