/*
 * Keeps a growable array of object pointers and a two-dimensional array over the same storage,
 * plus the class records of the library's four array classes. SetSize is the one place that
 * allocates or grows storage. SetAtGrow, Add, InsertAt, InsertArray and Copy all size the array
 * through it and then write the slots. RemoveAt only shrinks the count, and FreeExtra later trims
 * the spare capacity. The array holds pointers only: copying, comparing and finding all work on
 * pointer values, and no call here deletes an object.
 */
#include "runtime/StdObjectArray.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/OVL.h"

// Registered in a fixed order by the object library itself.
StdClassInfo StdObjectArrayBase::s_classInfo{"StdObjectArrayBase", sizeof(StdObjectArrayBase),
                                             &StdObjectBase::s_classInfo, &StdMakeInstance<StdObjectArrayBase>};
// Each record names its parent's record, so the 2 variant descends from the base array, not from
// StdObjectArray.
StdClassInfo StdObjectArrayBase2::s_classInfo{"StdObjectArrayBase2", sizeof(StdObjectArrayBase2),
                                              &StdObjectArrayBase::s_classInfo,
                                              &StdMakeInstance<StdObjectArrayBase2>};
StdClassInfo StdObjectArray::s_classInfo{"StdObjectArray", sizeof(StdObjectArray), &StdObjectArrayBase::s_classInfo,
                                         &StdMakeInstance<StdObjectArray>};
StdClassInfo StdObjectArray2::s_classInfo{"StdObjectArray2", sizeof(StdObjectArray2),
                                          &StdObjectArrayBase2::s_classInfo, &StdMakeInstance<StdObjectArray2>};

namespace {

constexpr const char* kAssert = "Assertion failed: %s.  File: %s.  Line %d\n";
constexpr const char* kSource = "StdObjectArray";

// Resizes the raw pointer block to exactly entries slots and reports a failed realloc through
// OVLFailMessage, with the byte count.
StdObjectBase** Reallocate(StdObjectBase** data, int32_t entries) {
    size_t bytes = sizeof(StdObjectBase*) * static_cast<size_t>(entries);
    void* p = std::realloc(data, bytes);
    if (p == nullptr) {
        OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n", static_cast<int>(bytes), kSource,
                       __LINE__);
    }
    return static_cast<StdObjectBase**>(p);
}

}  // namespace

StdObjectArrayBase::~StdObjectArrayBase() { std::free(m_pData); }

// A newSize of 0 frees the block outright. A first allocation gets exactly newSize slots with no
// slack. Any slot that becomes visible is zeroed, so newly exposed entries read as null.
void StdObjectArrayBase::SetSize(int32_t newSize, int32_t growBy) {
    if (newSize < 0) OVLFailMessage(kAssert, "nNewSize >= 0", kSource, __LINE__);
    if (growBy != -1) m_nGrowBy = growBy;
    if (newSize == 0) {
        std::free(m_pData);
        m_pData = nullptr;
        m_nSize = m_nMaxSize = 0;
    } else if (m_pData == nullptr) {
        m_pData = Reallocate(nullptr, newSize);
        std::memset(m_pData, 0, sizeof(StdObjectBase*) * static_cast<size_t>(newSize));
        m_nSize = m_nMaxSize = newSize;
    } else if (newSize <= m_nMaxSize) {
        // Shrinking and then growing again inside the capacity clears the old entries, so stale
        // pointers never come back.
        if (newSize > m_nSize)
            std::memset(m_pData + m_nSize, 0, sizeof(StdObjectBase*) * static_cast<size_t>(newSize - m_nSize));
        m_nSize = newSize;
    } else {
        // The grow step is m_nGrowBy, or, when that is 0, an eighth of the current size clamped to
        // 4..1024. Example: size 100, capacity 100, step 0, SetSize(101) gives a step of 12 and a
        // new capacity of max(101, 112) = 112.
        int32_t step = m_nGrowBy;
        if (step == 0) step = std::clamp(m_nSize / 8, 4, 1024);
        int32_t newMax = std::max(newSize, m_nMaxSize + step);
        m_pData = Reallocate(m_pData, newMax);
        // Zeroes from the old size up to the new capacity, which covers the spare slots as well as
        // the new visible ones.
        std::memset(m_pData + m_nSize, 0, sizeof(StdObjectBase*) * static_cast<size_t>(newMax - m_nSize));
        m_nSize = newSize;
        m_nMaxSize = newMax;
    }
}

StdObjectBase* StdObjectArrayBase::GetAt(int32_t index) const {
    return index >= 0 && index < m_nSize ? m_pData[index] : nullptr;
}

// Unlike GetAt, an index outside 0..size-1 is an assertion failure here, not a silent no-op.
void StdObjectArrayBase::SetAt(int32_t index, StdObjectBase* value) {
    if (index < 0 || index >= m_nSize) OVLFailMessage(kAssert, "nIndex >= 0 && nIndex < m_nSize", kSource, __LINE__);
    m_pData[index] = value;
}

void StdObjectArrayBase::SetAtGrow(int32_t index, StdObjectBase* value) {
    if (index < 0) OVLFailMessage(kAssert, "nIndex >= 0", kSource, __LINE__);
    // Grows through SetSize, so any slots skipped between the old end and index become null.
    if (index >= m_nSize) SetSize(index + 1, -1);
    m_pData[index] = value;
}

int32_t StdObjectArrayBase::Add(StdObjectBase* value) {
    int32_t index = m_nSize;
    SetAtGrow(index, value);
    return index;
}

// Past the end, the array first grows to index + count, leaving a null gap. Inside it, the array
// grows first and then the tail from index is shifted right by count. Every inserted slot receives
// the same value.
void StdObjectArrayBase::InsertAt(int32_t index, StdObjectBase* value, int32_t count) {
    if (index < 0 || count <= 0) OVLFailMessage(kAssert, "nIndex >= 0 && nCount > 0", kSource, __LINE__);
    if (index >= m_nSize) {
        SetSize(index + count, -1);
    } else {
        int32_t oldSize = m_nSize;
        SetSize(m_nSize + count, -1);
        std::memmove(m_pData + index + count, m_pData + index,
                     sizeof(StdObjectBase*) * static_cast<size_t>(oldSize - index));
    }
    for (int32_t i = 0; i < count; ++i) m_pData[index + i] = value;
}

// Snapshots the source pointers into a temporary block, opens the gap with null entries, and then
// copies the snapshot into the gap. Inserting an empty array changes nothing.
void StdObjectArrayBase::InsertArray(int32_t index, const StdObjectArrayBase& other) {
    if (other.m_nSize == 0) return;
    // Copy first: other may be this array.
    StdObjectBase** copy = Reallocate(nullptr, other.m_nSize);
    std::memcpy(copy, other.m_pData, sizeof(StdObjectBase*) * static_cast<size_t>(other.m_nSize));
    int32_t count = other.m_nSize;
    InsertAt(index, nullptr, count);
    std::memcpy(m_pData + index, copy, sizeof(StdObjectBase*) * static_cast<size_t>(count));
    std::free(copy);
}

// Only the count drops; the capacity stays allocated until FreeExtra or SetSize(0).
void StdObjectArrayBase::RemoveAt(int32_t index, int32_t count) {
    if (index < 0 || count < 0 || index + count > m_nSize) {
        OVLFailMessage(kAssert, "nIndex >= 0 && nCount >= 0 && nIndex + nCount <= m_nSize", kSource, __LINE__);
    }
    int32_t tail = m_nSize - (index + count);
    if (tail > 0) {
        std::memmove(m_pData + index, m_pData + index + count, sizeof(StdObjectBase*) * static_cast<size_t>(tail));
    }
    m_nSize -= count;
}

// Finds by pointer identity and returns the first matching index, or -1. A null value matches the
// first null slot.
int32_t StdObjectArrayBase::Find(const StdObjectBase* value) const {
    for (int32_t i = 0; i < m_nSize; ++i)
        if (m_pData[i] == value) return i;
    return -1;
}

// A shallow copy: both arrays end up pointing at the same objects.
void StdObjectArrayBase::Copy(const StdObjectArrayBase& other) {
    if (&other == this) return;
    SetSize(other.m_nSize, -1);
    if (other.m_nSize > 0)
        std::memcpy(m_pData, other.m_pData, sizeof(StdObjectBase*) * static_cast<size_t>(other.m_nSize));
}

// Equal means the same length and the same pointer values in order, not equal object contents.
bool StdObjectArrayBase::Equals(const StdObjectArrayBase& other) const {
    if (m_nSize != other.m_nSize) return false;
    return m_nSize == 0 ||
           std::memcmp(m_pData, other.m_pData, sizeof(StdObjectBase*) * static_cast<size_t>(m_nSize)) == 0;
}

// Trims the capacity to the size; an empty array releases its block and has a null m_pData.
void StdObjectArrayBase::FreeExtra() {
    if (m_nSize == m_nMaxSize) return;
    if (m_nSize == 0) {
        std::free(m_pData);
        m_pData = nullptr;
    } else {
        m_pData = Reallocate(m_pData, m_nSize);
    }
    m_nMaxSize = m_nSize;
}

void StdObjectArrayBase::DescribeFields(int16_t version, int flag) {
    StdObjectBase::DescribeFields(version, flag);
    AddField(&m_pData, kStdFieldPointerData, sizeof(int32_t), "m_pData");
    AddField(&m_nSize, kStdFieldInt3, sizeof m_nSize, "m_nSize");
    AddField(&m_nMaxSize, kStdFieldInt2, sizeof m_nMaxSize, "m_nMaxSize");
    AddField(&m_nGrowBy, kStdFieldShort, sizeof m_nGrowBy, "m_nGrowBy");
}

// Prints the base object and then the grow step, capacity and size, without the entries.
void StdObjectArrayBase::PrintBase() const {
    StdObjectBase::Print();
    char text[32];
    std::snprintf(text, sizeof text, "%d", m_nGrowBy);
    StdPrintValue("GrowBy", text);
    std::snprintf(text, sizeof text, "%d", m_nMaxSize);
    StdPrintValue("MaxSize", text);
    std::snprintf(text, sizeof text, "%d", m_nSize);
    StdPrintValue("Size", text);
}

// Each entry is printed as a reference named data[i].
void StdObjectArrayBase::Print() const {
    PrintBase();
    char name[32];
    for (int32_t i = 0; i < m_nSize; ++i) {
        std::snprintf(name, sizeof name, "%s[%d]", "data", i);
        StdPrintReference(name, m_pData[i]);
    }
}

// Resizes the flat storage to size1 * size2 without moving entries. Changing size1 therefore
// remaps existing entries to other (i, j) pairs.
void StdObjectArrayBase2::SetSize2(int32_t size1, int32_t size2) {
    if (size1 < 0 || size2 < 0) OVLFailMessage(kAssert, "nSize1 >= 0 && nSize2 >= 0", kSource, __LINE__);
    m_nSize1 = size1;
    m_nSize2 = size2;
    SetSize(size1 * size2, -1);
}

// Example: with size1 = 3 and size2 = 2, element (1, 2) is entry 2 + 1 * 3 = 5. Out-of-range
// indices give null.
StdObjectBase* StdObjectArrayBase2::GetAt2(int32_t i, int32_t j) const {
    if (i < 0 || i >= m_nSize2 || j < 0 || j >= m_nSize1) return nullptr;
    return GetAt(j + i * m_nSize1);
}

// Out-of-range indices are an assertion failure, not ignored.
void StdObjectArrayBase2::SetAt2(int32_t i, int32_t j, StdObjectBase* value) {
    if (i < 0 || i >= m_nSize2 || j < 0 || j >= m_nSize1) OVLFailMessage(kAssert, "index in range", kSource, __LINE__);
    SetAt(j + i * m_nSize1, value);
}

void StdObjectArrayBase2::DescribeFields(int16_t version, int flag) {
    StdObjectArrayBase::DescribeFields(version, flag);
    AddField(&m_nSize1, kStdFieldShort, sizeof m_nSize1, "m_nSize1");
    AddField(&m_nSize2, kStdFieldShort, sizeof m_nSize2, "m_nSize2");
}

// Entries are printed row by row, with i for the row (below size2) and j for the column (below
// size1).
void StdObjectArrayBase2::Print() const {
    PrintBase();
    char text[32];
    std::snprintf(text, sizeof text, "%d", m_nSize1);
    StdPrintValue("Size1", text);
    std::snprintf(text, sizeof text, "%d", m_nSize2);
    StdPrintValue("Size2", text);
    char name[48];
    for (int32_t i = 0; i < m_nSize2; ++i) {
        for (int32_t j = 0; j < m_nSize1; ++j) {
            std::snprintf(name, sizeof name, "data[%d][%d]", i, j);
            StdPrintReference(name, GetAt(j + i * m_nSize1));
        }
    }
}
