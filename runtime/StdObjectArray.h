// Pointer arrays of the object library: a growable array of object
// pointers, and a two-dimensional kind over the same storage.
#pragma once

#include <cstdint>

#include "runtime/StdObject.h"

class StdObjectArrayBase : public StdObjectBase {
    STD_DECLARE_CLASS(StdObjectArrayBase)
public:
    StdObjectArrayBase() = default;
    ~StdObjectArrayBase() override;  // frees the pointer storage, not the objects

    void DescribeFields(int16_t version, int flag) override;
    void Print() const override;

    // growBy -1 keeps the current grow step; 0 grows by an eighth of the
    // size (4 to 1024).
    void SetSize(int32_t newSize, int32_t growBy = -1);
    int32_t GetSize() const { return m_nSize; }
    int32_t GetMaxSize() const { return m_nMaxSize; }
    int32_t GetGrowBy() const { return m_nGrowBy; }
    StdObjectBase** GetData() const { return m_pData; }

    // Null outside the array.
    StdObjectBase* GetAt(int32_t index) const;
    void SetAt(int32_t index, StdObjectBase* value);
    void SetAtGrow(int32_t index, StdObjectBase* value);
    int32_t Add(StdObjectBase* value);
    void InsertAt(int32_t index, StdObjectBase* value, int32_t count = 1);
    void InsertArray(int32_t index, const StdObjectArrayBase& other);
    void RemoveAt(int32_t index, int32_t count = 1);
    int32_t Find(const StdObjectBase* value) const;
    void Copy(const StdObjectArrayBase& other);
    bool Equals(const StdObjectArrayBase& other) const;
    void FreeExtra();

protected:
    void PrintBase() const;
    void PrintEntries() const;

    StdObjectBase** m_pData = nullptr;
    int32_t m_nSize = 0;
    int32_t m_nMaxSize = 0;
    int32_t m_nGrowBy = 0;
};

class StdObjectArrayBase2 : public StdObjectArrayBase {
    STD_DECLARE_CLASS(StdObjectArrayBase2)
public:
    void DescribeFields(int16_t version, int flag) override;
    void Print() const override;

    // size1 x size2 entries; element (i, j), with j below size1 and i below
    // size2, is entry j + i * size1.
    void SetSize2(int32_t size1, int32_t size2);
    StdObjectBase* GetAt2(int32_t i, int32_t j) const;
    void SetAt2(int32_t i, int32_t j, StdObjectBase* value);
    int32_t GetSize1() const { return m_nSize1; }
    int32_t GetSize2() const { return m_nSize2; }

protected:
    int32_t m_nSize1 = 0;
    int32_t m_nSize2 = 0;
};

class StdObjectArray : public StdObjectArrayBase {
    STD_DECLARE_CLASS(StdObjectArray)
};

class StdObjectArray2 : public StdObjectArrayBase2 {
    STD_DECLARE_CLASS(StdObjectArray2)
};
