// libFuzzer target for the CTI frame decoder. The first input byte picks the
// protocol version (2 to 24), the rest is the frame. A decoded message is also
// validated, rendered and, when valid, encoded again, so every path that a
// received frame reaches is exercised.
//
// Build and run (clang only):
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DPYX_BUILD_FUZZ=ON -DPYX_BUILD_TESTS=OFF -DPYX_BUILD_BENCH=OFF
//   cmake --build build/fuzz --target cti_decoder_fuzz
//   mkdir -p /tmp/cti-corpus && build/fuzz/cti/cti_decoder_fuzz -close_fd_mask=3 \
//         -max_total_time=600 /tmp/cti-corpus
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cti/CTIDecoder.h"
#include "cti/CTIEncoder.h"
#include "cti/CTIRender.h"
#include "cti/CTIValidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 13000) return 0;
    const int version = 2 + data[0] % 23;
    // A copy of exactly the frame's bytes, so any read past them is caught.
    std::vector<uint8_t> frame(data + 1, data + size);
    std::unique_ptr<BaseMSG> msg =
        CTIDecode(frame.data(), static_cast<int>(frame.size()), version);
    if (!msg) return 0;
    std::string text;
    CTIMessageText(*msg, text, version);
    if (msg->Validate(version) == 0) {
        std::vector<uint8_t> out(12500);
        CTIEncode(*msg, out.data(), static_cast<int>(out.size()), version, 1023, nullptr, 0x1000000);
    }
    return 0;
}
