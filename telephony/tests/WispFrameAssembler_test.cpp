// The socket reader's framing: bytes handed over in pieces as a
// non-blocking socket would, with the peer's close and its errors.
#include "telephony/phone/WispFrameAssembler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Serves the pieces in order; between pieces the socket has nothing to read.
struct Pieces {
    // Each call copies as many bytes as fit from the front piece and leaves the rest of it for the
    // next call.
    std::deque<std::vector<uint8_t>> pieces;
    bool closeAtEnd = false;
    bool pause = false;  // the next call finds nothing
    // Behaves like a non-blocking recv: -1 with EAGAIN when nothing is there, 0 once the queue is
    // empty and closeAtEnd is set.
    ssize_t operator()(uint8_t* p, size_t n) {
        if (pause) {
            pause = false;
            errno = EAGAIN;
            return -1;
        }
        if (pieces.empty()) {
            if (closeAtEnd) return 0;
            errno = EAGAIN;
            return -1;
        }
        std::vector<uint8_t>& front = pieces.front();
        const size_t k = std::min(n, front.size());
        std::memcpy(p, front.data(), k);
        front.erase(front.begin(), front.begin() + static_cast<long>(k));
        if (front.empty()) {
            pieces.pop_front();
            // Setting pause after each finished piece makes the next read find nothing, as if the
            // rest of the stream had not arrived yet.
            pause = true;
        }
        return static_cast<ssize_t>(k);
    }
};

// Two little-endian 32-bit words, the length and then word2; Header(16) gives 10 00 00 00 00 00 00
// 00. The length counts the body only, so a 24-byte frame carries length 16.
std::vector<uint8_t> Header(uint32_t length, uint32_t word2 = 0) {
    std::vector<uint8_t> h;
    for (uint32_t v : {length, word2})
        for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i)));
    return h;
}

using Status = WispFrameAssembler::Status;

// The pauses between pieces give NeedMore in between, and Frame must come exactly once. The
// message id is the body's first word: bytes 11 01 00 00 read as 0x111.
TEST(WispFrameAssembler, AFrameInPiecesIsPostedOnceWhole) {
    // A call state (0x111, state 5, line 1, reference 7) in four pieces.
    std::vector<uint8_t> frame = {16, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x01, 0, 0,
                                  5,  0, 0, 0, 1, 0, 0, 0, 7,    0,    0, 0};
    Pieces src;
    src.pieces = {{frame.begin(), frame.begin() + 3},
                  {frame.begin() + 3, frame.begin() + 10},
                  {frame.begin() + 10, frame.begin() + 20},
                  {frame.begin() + 20, frame.end()}};
    WispFrameAssembler a;
    int frames = 0;
    for (int i = 0; i < 10 && !src.pieces.empty(); ++i)
        if (a.Read(std::ref(src), 0) == Status::Frame) ++frames;
    EXPECT_EQ(a.Read(std::ref(src), 0), Status::NeedMore);
    ASSERT_EQ(frames, 1);
    EXPECT_EQ(a.MessageId(), 0x111u);
    ASSERT_EQ(a.BodyLength(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(a.Body(), a.Body() + 16),
              std::vector<uint8_t>(frame.begin() + 8, frame.end()));
}

// One piece holds two frames whose 4-byte bodies are only their message ids. Each Read yields one
// frame; the third Read meets the pause left when the piece ran out, and the fourth meets the
// close.
TEST(WispFrameAssembler, BackToBackFramesComeOneByOne) {
    std::vector<uint8_t> bytes;
    for (uint32_t id : {0x100u, 0x83u}) {
        auto h = Header(4);
        bytes.insert(bytes.end(), h.begin(), h.end());
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(id >> (8 * i)));
    }
    Pieces src;
    src.pieces = {bytes};
    src.closeAtEnd = true;
    WispFrameAssembler a;
    ASSERT_EQ(a.Read(std::ref(src), 0), Status::Frame);
    EXPECT_EQ(a.MessageId(), 0x100u);
    ASSERT_EQ(a.Read(std::ref(src), 0), Status::Frame);
    EXPECT_EQ(a.MessageId(), 0x83u);
    EXPECT_EQ(a.Read(std::ref(src), 0), Status::NeedMore);
    EXPECT_EQ(a.Read(std::ref(src), 0), Status::Closed);
}

// Lengths 0 to 3 cannot hold a message id and give BadLength, lengths above 1024 give Oversize,
// and 4 and 1024 are accepted.
TEST(WispFrameAssembler, LengthsAreCheckedBeforeAnyBodyIsRead) {
    struct Case {
        uint32_t length;
        Status want;
    };
    for (Case c : {Case{0, Status::BadLength},
                   {1, Status::BadLength},
                   {2, Status::BadLength},
                   {3, Status::BadLength},
                   {4, Status::Frame},
                   {1024, Status::Frame},
                   {1025, Status::Oversize},
                   {0xFFFFFFFFu, Status::Oversize}}) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> bytes = Header(c.length, 0x99);
        // Header, then the body capped at 1024 bytes, then 8 spare bytes of 0xAB, so a length of
        // 0xFFFFFFFF still builds a small buffer.
        bytes.resize(8 + std::min<uint32_t>(c.length, 1024) + 8, 0xAB);
        Pieces src;
        src.pieces = {bytes};
        WispFrameAssembler a;
        EXPECT_EQ(a.Read(std::ref(src), 0), c.want);
        if (c.want == Status::Frame) {
            EXPECT_EQ(a.BodyLength(), c.length);
        } else {
            // A rejected length must leave everything after the 8 header bytes unread in the
            // source.
            EXPECT_EQ(src.pieces.front().size(), bytes.size() - 8) << "only the header was read";
        }
    }
}

// The peer closes after 3 of the 8 header bytes: the first Read gets those bytes and NeedMore, and
// the next gets the close.
TEST(WispFrameAssembler, CloseAndErrorsEndTheConnection) {
    WispFrameAssembler a;
    Pieces half;
    half.pieces = {{8, 0, 0}};
    half.closeAtEnd = true;
    EXPECT_EQ(a.Read(std::ref(half), 0), Status::NeedMore);
    EXPECT_EQ(a.Read(std::ref(half), 0), Status::Closed) << "closed inside the header";

    WispFrameAssembler b;
    // Unlike EAGAIN, a failure with ECONNRESET is reported as Error at once.
    auto failing = [](uint8_t*, size_t) -> ssize_t {
        errno = ECONNRESET;
        return -1;
    };
    EXPECT_EQ(b.Read(failing, 0), Status::Error);
}

}  // namespace
