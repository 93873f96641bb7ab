/*
 * Builds the field tables of two record layouts from one .def file, whose rows come through the
 * DLR_FIELD or PCB_FIELD macro defined just before each include, and counts each table with
 * std::size.
 */
#include "dialer/CustomerRecordLayouts.h"

#include <algorithm>
#include <cstring>

const RecordFieldInfo kDialingListFields[] = {
#define DLR_FIELD(name, offset, width, kind) {#name, offset, width, RecordFieldKind::kind},
#include "dialer/CustomerRecordLayouts.def"
};
const size_t kDialingListFieldCount = std::size(kDialingListFields);

const RecordFieldInfo kCallbackFields[] = {
#define PCB_FIELD(name, offset, width, kind) {#name, offset, width, RecordFieldKind::kind},
#include "dialer/CustomerRecordLayouts.def"
};
const size_t kCallbackFieldCount = std::size(kCallbackFields);

namespace recbytes {

// At most width-1 bytes are copied and the rest zero-filled, so the field always ends in a NUL,
// e.g. width 4 and "abcdef" give "abc\0".
void PutText(uint8_t* p, size_t off, size_t width, std::string_view text) {
    const size_t n = std::min(text.size(), width - 1);
    std::memcpy(p + off, text.data(), n);
    std::memset(p + off + n, 0, width - n);
}

}  // namespace recbytes
