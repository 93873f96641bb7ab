// An RTP datagram from the network through the header check and, when it
// passes, into a jitter buffer and out to a consumer that reads every
// payload byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "telephony/cpa/CRTPJitterBuffer.h"
#include "telephony/cpa/CRTPPacketMgr.h"

namespace {
struct Reader : IRTPPacketConsumer {
    void ReceivePacket(const CRTPPacket& p) override {
        for (size_t i = 0; i < p.PayloadLength(); ++i) sum += p.Payload()[i];
    }
    unsigned sum = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CRTPPacketMgr pool;
    Reader reader;
    CRTPJitterBuffer jb(&pool);
    jb.Initialize(&reader, false);
    jb.SetJitterBufferDepth(50);
    // The input is a run of datagrams, each behind a one-byte length.
    size_t at = 0;
    while (at < size) {
        const size_t len = data[at++];
        const size_t n = len < size - at ? len : size - at;
        std::unique_ptr<CRTPPacket> p = pool.GetPacket();
        std::memcpy(p->Buffer(), data + at, n);
        at += n;
        if (p->InitializeRTPFields(n)) {
            jb.InsertJitterBufferPacket(std::move(p));
            jb.PlayStep();
        } else {
            pool.ReturnPacket(std::move(p));
        }
    }
    for (int i = 0; i < 8; ++i) jb.PlayStep();
    jb.Shutdown();
    return 0;
}
