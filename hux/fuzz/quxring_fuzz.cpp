// libFuzzer target for the same-machine ring as read from a section the peer
// has scribbled over. One ring per process: its owner reads, a second
// attachment writes, and a raw view of the section puts the input over the
// ring's header (indices, slots, boundary tags, allocation hint) and its
// blocks before each round. The lock and the event words are left alone:
// they are the peer's to break, not the ring's to check.
//
// Input: one flags byte, 1052 bytes for the header from the write index to
// the hint, then the blocks from the first data block on.
// Run it with scripts/fuzz.sh (or by hand: hux_quxring_fuzz -close_fd_mask=3 DIR).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hux/HuxStatus.h"
#include "hux/QUXSocket.h"
#include "logging/OVL.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"

using namespace hux;

namespace {

constexpr size_t kRingFieldsStart = 4;   // the write index; the creator's id before it
constexpr size_t kRingFieldsEnd = 1056;  // the event words and the lock from here
constexpr size_t kBlocksStart = QUX_HEADER_BLOCKS * QUX_BLOCK_SIZE;
constexpr size_t kDataAvail = 1064;
constexpr size_t kSpaceAvail = 1060;

std::unique_ptr<QUXSocket> g_owner;
std::unique_ptr<QUXSocket> g_writer;
std::unique_ptr<SharedMemory> g_raw;

void Release() {
    g_writer.reset();
    g_owner.reset();
    g_raw.reset();
}

void PutWord(size_t offset, uint32_t v) {
    uint8_t* p = g_raw->Data() + offset;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OVLSetDisplayOverride(0);
    const uint16_t port = static_cast<uint16_t>(20000 + getpid() % 30000);
    uint32_t rc = 0;
    g_owner = QUXSocket::Create(getpid(), port, &rc);
    if (!g_owner) std::abort();
    g_writer = QUXSocket::Open(getpid(), port, &rc);
    if (!g_writer) std::abort();
    int err = 0;
    g_raw = SharedMemory::Open(ShmName(QUXSocket::BaseName(getpid(), port) + ".FileMap"),
                               QUX_SECTION_SIZE, &err);
    if (!g_raw) std::abort();
    // Neither side waits: an empty ring or a full one answers at once.
    g_owner->DrainOnly();
    g_writer->DrainOnly();
    std::atexit(Release);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    uint8_t* section = g_raw->Data();
    const size_t headerBytes = kRingFieldsEnd - kRingFieldsStart;
    const size_t take = std::min(size, headerBytes);
    std::memset(section + kRingFieldsStart, 0, headerBytes);
    std::memcpy(section + kRingFieldsStart, data, take);
    std::memset(section + kBlocksStart, 0, QUX_SECTION_SIZE - kBlocksStart);
    if (size > headerBytes)
        std::memcpy(section + kBlocksStart, data + headerBytes,
                    std::min(size - headerBytes, QUX_SECTION_SIZE - kBlocksStart));
    PutWord(kDataAvail, 1);
    PutWord(kSpaceAvail, 1);

    if (flags & 2) {
        // The owner's peer writes into the damaged ring too.
        const uint32_t payload = static_cast<uint32_t>(flags >> 2) * 509u;
        std::vector<uint8_t> packet(payload + 4, 0x5A);
        packet[0] = static_cast<uint8_t>(payload);
        packet[1] = static_cast<uint8_t>(payload >> 8);
        g_writer->Write(packet.data());
    }

    // A short buffer leaves the packet queued: the next read meets it again.
    std::vector<uint8_t> buffer((flags & 1) ? 4 + (flags >> 1) : 0xFFFF + 4);
    for (int i = 0; i < 2 * QUX_RING_SLOTS; ++i) {
        const uint32_t rc = g_owner->Read(buffer.data(), buffer.size(), 0);
        if (rc == 0) continue;
        if (rc != HUX_E_BUFFER_TOO_SMALL) break;
        buffer.resize(0xFFFF + 4);
    }
    g_owner->Runs();
    g_owner->QueuedPackets();
    return 0;
}
