/*
 * Turns each layout of CMLayouts.def into a table of name, offset, width and kind rows, exposes
 * three of them as pointer-and-count pairs, and writes text fields.
 */
#include "dialer/model/CustomerRecordLayouts.h"

#include <algorithm>
#include <cstring>

// One field table per layout of CMLayouts.def: cmrows::<layout>::kRows.
namespace cmrows {
// One brace row per field; stringizing keeps each row's name spelled as in the .def file.
#define CM_ROW(field, off, width, kind) {#field, off, width, RecordFieldKind::kind},
// Opens the layout's namespace and its kRows initializer, both closed by CM_END; the size argument
// goes unused here.
#define CM_LAYOUT(layout, size) \
    namespace layout {          \
    constexpr RecordFieldInfo kRows[] = {
// Numeric kinds fix the width; text, bytes and padding take theirs from the row.
#define CM_I32(layout, field, off) CM_ROW(field, off, 4, I32)
#define CM_U32(layout, field, off) CM_ROW(field, off, 4, U32)
#define CM_U16(layout, field, off) CM_ROW(field, off, 2, U16)
#define CM_U8(layout, field, off) CM_ROW(field, off, 1, U8)
#define CM_I64(layout, field, off) CM_ROW(field, off, 8, I64)
#define CM_U64(layout, field, off) CM_ROW(field, off, 8, U64)
#define CM_F64(layout, field, off) CM_ROW(field, off, 8, F64)
#define CM_TEXT(layout, field, off, size) CM_ROW(field, off, size, TEXT)
#define CM_BYTES(layout, field, off, size) CM_ROW(field, off, size, BYTES)
#define CM_PAD(layout, field, off, size) CM_ROW(field, off, size, PAD)
#define CM_END(layout) \
    }                  \
    ;                  \
    }
#include "dialer/cmlink/CMLayouts.def"
#undef CM_ROW
}  // namespace cmrows

const RecordFieldInfo* const kDialingListFields = cmrows::CMDialingListRecord::kRows;
const size_t kDialingListFieldCount = std::size(cmrows::CMDialingListRecord::kRows);
const RecordFieldInfo* const kCallbackFields = cmrows::CMPersonalCallbackRecord::kRows;
const size_t kCallbackFieldCount = std::size(cmrows::CMPersonalCallbackRecord::kRows);
const RecordFieldInfo* const kSkillGroupRecordFields = cmrows::CMSkillGroupRecord::kRows;
const size_t kSkillGroupRecordFieldCount = std::size(cmrows::CMSkillGroupRecord::kRows);

namespace recbytes {

void PutText(uint8_t* p, size_t off, size_t width, std::string_view text) {
    // Copies at most width - 1 bytes and zeroes the rest, so the last byte always ends the text:
    // width 8 with ten characters copies 7 and zeroes 1.
    const size_t n = std::min(text.size(), width - 1);
    std::memcpy(p + off, text.data(), n);
    std::memset(p + off + n, 0, width - n);
}

}  // namespace recbytes
