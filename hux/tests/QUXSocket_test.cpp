#include "hux/QUXSocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "hux/HuxStatus.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"
#include "testing/TestWait.h"

using namespace hux;

namespace {

std::vector<uint8_t> Packet(uint32_t payload, uint8_t fill) {
    std::vector<uint8_t> p(payload + 4, fill);
    p[0] = static_cast<uint8_t>(payload);
    p[1] = static_cast<uint8_t>(payload >> 8);
    p[2] = 7;
    p[3] = 1;
    return p;
}

uint16_t Port(int i) {
    return static_cast<uint16_t>(1000 + (getpid() % 1500) * 40 + i);
}

// An owner socket, a writer attached to it, and a raw view of the section
// standing in for a peer that scribbles over it.
struct Ring {
    std::unique_ptr<QUXSocket> owner, writer;
    std::unique_ptr<SharedMemory> raw;

    explicit Ring(uint16_t port) {
        uint32_t rc = 0;
        owner = QUXSocket::Create(getpid(), port, &rc);
        EXPECT_EQ(rc, 0u);
        writer = QUXSocket::Open(getpid(), port, &rc);
        EXPECT_EQ(rc, 0u);
        int err = 0;
        raw = SharedMemory::Open(ShmName(QUXSocket::BaseName(getpid(), port) + ".FileMap"),
                                 QUX_SECTION_SIZE, &err);
        EXPECT_NE(raw, nullptr);
    }
    uint8_t* at(size_t off) { return raw->Data() + off; }
    // The ring's lock is free again: taking it from the owner's side
    // returns (a lock left held would block here for good).
    void ExpectLockFree(const char* after) {
        pyx::test::Watchdog dog(std::string("taking the ring's lock after ") + after);
        EXPECT_EQ(owner->QueuedPackets(), QueuedNow()) << after;
    }
    int QueuedNow() {
        int w = at(4)[0] | at(4)[1] << 8, r = at(8)[0] | at(8)[1] << 8;
        return w < QUX_RING_SLOTS && r < QUX_RING_SLOTS ? (w - r) & 7 : -1;
    }
    void put16(size_t off, int v) {
        at(off)[0] = uint8_t(v);
        at(off)[1] = uint8_t(v >> 8);
    }
};

}  // namespace

TEST(QUXSocket, ShortBufferGetsHeaderAndPacketStays) {
    Ring r(Port(0));
    auto p = Packet(10, 0x5A);
    ASSERT_EQ(r.writer->Write(p.data()), 0u);
    uint8_t small[4] = {};
    EXPECT_EQ(r.owner->Read(small, sizeof small), HUX_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(0, std::memcmp(small, p.data(), 4));
    std::vector<uint8_t> big(64);
    ASSERT_EQ(r.owner->Read(big.data(), big.size()), 0u);
    EXPECT_EQ(0, std::memcmp(big.data(), p.data(), p.size()));
}

TEST(QUXSocket, FreedRunsMergeWhicheverOrderTheyWereAllocated) {
    Ring r(Port(1));
    // Packets of 1, 3 and 2 blocks, read back in order: each free merges
    // with its neighbours until one run of 507 blocks is left.
    for (uint32_t payload : {100u, 700u, 400u})
        ASSERT_EQ(r.writer->Write(Packet(payload, 1).data()), 0u);
    auto runs = r.owner->Runs();
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(runs[1].length, 1);
    EXPECT_EQ(runs[2].length, 3);
    EXPECT_EQ(runs[3].length, 2);
    std::vector<uint8_t> buf(1024);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(r.owner->Read(buf.data(), buf.size()), 0u);
    runs = r.owner->Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].start, QUX_HEADER_BLOCKS);
    EXPECT_EQ(runs[1].length, 507);
    EXPECT_TRUE(runs[1].free);
}

TEST(QUXSocket, StopReleasesBlockedReaderAndWriter) {
    Ring r(Port(2));
    uint32_t readRc = 0;
    std::thread reader([&] {
        std::vector<uint8_t> buf(64);
        readRc = r.owner->Read(buf.data(), buf.size());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.owner->Stop();
    reader.join();
    EXPECT_EQ(readRc, HUX_E_QUX_STOPPED);
    // The owner's stop is the closed signal the writer sees.
    EXPECT_TRUE(r.writer->IsClosedSignalled());
    EXPECT_EQ(r.writer->Write(Packet(1, 0).data()), HUX_E_QUX_STOPPED);
}

TEST(QUXSocket, ReadTimesOut) {
    Ring r(Port(3));
    uint8_t buf[16];
    EXPECT_EQ(r.owner->Read(buf, sizeof buf, 10), HUX_WSAETIMEDOUT);
}

// Whatever the peer writes into the section, the reader neither trusts nor
// crashes on it: the read fails and the link can be dropped.
TEST(QUXSocket, CorruptRingIsRefusedByTheReader) {
    struct Case {
        const char* what;
        std::function<void(Ring&)> damage;
    };
    const Case cases[] = {
        {"write index out of range", [](Ring& r) { r.put16(4, 9); }},
        {"read index out of range", [](Ring& r) { r.put16(8, 200); }},
        {"block number in the header", [](Ring& r) { r.put16(12, 2); }},
        {"block number past the section", [](Ring& r) { r.put16(12, 600); }},
        {"negative block number", [](Ring& r) { r.put16(12, -1); }},
        {"length larger than the run", [](Ring& r) { r.put16(5 * 256, 5000); }},
        {"length running off the end",
         [](Ring& r) {
             r.put16(12, 511);
             r.put16(28 + 2 * 511, -1);
             r.put16(511 * 256, 60000);
         }},
        // Its tags agree (the end tag of block 512 would sit where the hint
        // is), but the packet runs past the end of the section.
        {"packet running past the section with agreeing tags",
         [](Ring& r) {
             r.put16(12, 510);
             r.put16(28 + 2 * 510, -3);
             r.put16(28 + 2 * 512, -3);
             r.put16(510 * 256, 600);
         }},
        {"tag of the run rewritten", [](Ring& r) { r.put16(28 + 2 * 5, 3); }},
        {"neighbour tag inconsistent", [](Ring& r) { r.put16(28 + 2 * 6, 40); }},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        Ring r(Port(4 + static_cast<int>(i)));
        ASSERT_EQ(r.writer->Write(Packet(100, 3).data()), 0u);
        cases[i].damage(r);
        std::vector<uint8_t> buf(65539);
        EXPECT_EQ(r.owner->Read(buf.data(), buf.size()), HUX_E_BAD_PROBE);
        r.ExpectLockFree("a refused read");
    }
}

TEST(QUXSocket, CorruptTagsAreRefusedByTheWriter) {
    struct Case {
        const char* what;
        std::function<void(Ring&)> damage;
    };
    const Case cases[] = {
        {"zero tag would loop", [](Ring& r) { r.put16(28 + 2 * 5, 0); }},
        {"run past the section", [](Ring& r) { r.put16(28 + 2 * 5, 511); }},
        {"hint out of range", [](Ring& r) { r.put16(1052, 900); }},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        Ring r(Port(20 + static_cast<int>(i)));
        cases[i].damage(r);
        EXPECT_EQ(r.writer->Write(Packet(100, 3).data()), HUX_E_BAD_PROBE);
        r.ExpectLockFree("a refused write");
    }
}

TEST(QUXSocket, NameInUseByLiveCreatorIsRefusedAndRemovedOnClose) {
    uint32_t rc = 0;
    const uint16_t port = Port(30);
    auto a = QUXSocket::Create(0, port, &rc);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(QUXSocket::Create(0, port, &rc), nullptr);
    EXPECT_EQ(rc, HUX_E_QUX_ALREADY_OPEN);
    a.reset();
    EXPECT_EQ(QUXSocket::Open(0, port, &rc), nullptr);
    EXPECT_EQ(rc, HUX_ERROR_FILE_NOT_FOUND);
}

// Random scribbles over the fields a peer controls (indices, ring slots,
// boundary tags, the hint and packet lengths): every read returns, none
// touches memory outside the section (the sanitizers watch that).
TEST(QUXSocket, ReaderSurvivesRandomRings) {
    Ring r(Port(35));
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    const int plausible[] = {-512, -257, -5,  -3,  -2,  -1,  0,     1,
                             2,    3,    250, 507, 512, 600, 32767, -32768};
    std::vector<uint8_t> buf(65539);
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        r.put16(4, static_cast<int>(next(10)));
        r.put16(8, static_cast<int>(next(10)));
        for (int slot = 0; slot < 8; ++slot)
            r.put16(12 + 2 * slot, static_cast<int>(next(530)) - 8);
        for (int k = 0; k < 6; ++k) {
            int block = static_cast<int>(next(QUX_BLOCKS));
            r.put16(28 + 2 * block, plausible[next(std::size(plausible))]);
            r.put16(size_t(block) * QUX_BLOCK_SIZE >= 1280 ? size_t(block) * QUX_BLOCK_SIZE : 1280,
                    static_cast<int>(next(65536)));
        }
        r.put16(1052, static_cast<int>(next(600)));
        r.put16(1064, 1);  // data-available, as the writer leaves it
        uint32_t rc = r.owner->Read(buf.data(), buf.size(), 0);
        EXPECT_TRUE(rc == 0 || rc == HUX_E_BAD_PROBE || rc == HUX_WSAETIMEDOUT) << rc;
        refused += rc == HUX_E_BAD_PROBE;
    }
    EXPECT_GT(refused, 1000) << "the scribbles must reach the checks";
}
