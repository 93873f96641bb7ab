// The object library's root: every StdObjectBase joins a process-wide list
// of live objects, knows its class through a registered class record, can
// be accounted for memory, describes its fields for dumps and prints itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>

#include "runtime/StdList.h"

class StdObjectBase;
class StdObjectArray;

// One described field of a class.
struct StdFieldDesc {
    StdFieldDesc* next = nullptr;
    int32_t offset = -1;  // in the object; -1 for a static field
    int32_t size = 0;     // described size
    char* name = nullptr;  // owned copy
    int16_t type = 0;
    const void* staticAddress = nullptr;
};

struct StdFieldList {
    StdFieldDesc* first = nullptr;
    StdFieldDesc* last = nullptr;
    int32_t describedSize = 0;
    bool variableSize = false;
};

using StdObjectFactory = StdObjectBase* (*)(void* memory);

// One static record per class.
struct StdClassInfo {
    constexpr StdClassInfo(const char* name, uint32_t size, StdClassInfo* base, StdObjectFactory make)
        : className(name), objectSize(size), baseClass(base), factory(make) {}

    StdFieldList fields;
    StdFieldList staticFields;
    int16_t describedVersion = -1;
    const char* className;
    int16_t classNumber = -1;  // -1 until registered
    uint32_t objectSize;
    StdClassInfo* baseClass;
    int32_t liveCount = 0;       // as of the last StdCountInstances
    int32_t accountedCount = 0;  // as of the last StdCountInstances
    StdObjectFactory factory;
    StdClassInfo* nextRegistered = nullptr;
};

// Field type codes used by the platform's classes.
enum : int16_t {
    kStdFieldReference = 2,
    kStdFieldEmbedded = 3,
    kStdFieldInt = 4,
    kStdFieldShort = 6,
    kStdFieldPointerData = 7,
    kStdFieldInt2 = 8,
    kStdFieldInt3 = 9,
    kStdFieldListHead = 10,
    kStdFieldListLink = 11,
    kStdFieldFlag = 14,
    kStdFieldTime = 17,
};

class StdObjectBase {
public:
    StdObjectBase();
    StdObjectBase(const StdObjectBase&) = delete;
    StdObjectBase& operator=(const StdObjectBase&) = delete;

    virtual StdClassInfo* GetClassInfo() const;
    // Each class describes its own fields after calling its base.
    virtual void DescribeFields(int16_t version, int flag);
    virtual ~StdObjectBase();
    virtual void Print() const;
    // Counts the object's size into the accounted total, once.
    virtual void Account();
    virtual void Hook1() {}
    virtual void Hook2() {}

    int32_t GetObjectID() const { return objectID; }
    void SetObjectID(int32_t id) { objectID = id; }
    bool IsAccounted() const { return (m_accounting & 1u) != 0; }
    // Accounted size in bytes, 0 when not accounted.
    uint32_t GetAccountedSize() const { return ((m_accounting >> 4) & 0xFFFu) * 8u; }

    // Adds a description to the class being described (this object's class).
    // Embedded objects (type 3) pass the address of the embedded StdObjectBase.
    void AddField(const void* address, int16_t type, int32_t size, const char* name);
    void AddStaticField(const void* address, int16_t type, int32_t size, const char* name);

    static StdClassInfo s_classInfo;
    static StdObjectBase* CreateInstance(void* memory);

protected:
    StdListLink m_liveLink;
    int32_t objectID = 0;
    uint32_t m_accounting = 0;  // bit 0 accounted, bits 4..15 size in 8-byte units

    friend struct StdObjectRegistry;
};

class StdObject : public StdObjectBase {
public:
    StdClassInfo* GetClassInfo() const override { return &s_classInfo; }
    static StdClassInfo s_classInfo;
    static StdObjectBase* CreateInstance(void* memory);
};

// Class registration: numbers are given in registration order; the
// library's own classes always come first (0 to 5).
void StdRegisterClass(StdClassInfo* classInfo);

struct StdClassRegistrar {
    explicit StdClassRegistrar(StdClassInfo* classInfo) { StdRegisterClass(classInfo); }
};

template <typename T>
StdObjectBase* StdMakeInstance(void* memory) {
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
        return new (memory) T;
    } else {
        return nullptr;
    }
}

// In the class: STD_DECLARE_CLASS(CFoo). In its source file:
// STD_IMPLEMENT_CLASS(CFoo, StdObject).
#define STD_DECLARE_CLASS(cls)                                                         \
public:                                                                                \
    StdClassInfo* GetClassInfo() const override { return &cls::s_classInfo; }          \
    static StdClassInfo s_classInfo;

#define STD_IMPLEMENT_CLASS(cls, base)                                                              \
    StdClassInfo cls::s_classInfo{#cls, sizeof(cls), &base::s_classInfo, &StdMakeInstance<cls>}; \
    static StdClassRegistrar s_stdRegistrar_##cls(&cls::s_classInfo)

// Queries.
StdClassInfo* StdFindClass(int16_t classNumber);
StdClassInfo* StdFindClass(const char* className);
int16_t StdClassNumberOf(const StdObjectBase* object);
bool StdIsKindOf(const StdObjectBase* object, const StdClassInfo* classInfo);
// The live objects of exactly this class (accounted ones only when asked),
// as a new array the caller deletes.
StdObjectArray* StdObjectsOfClass(const StdClassInfo* classInfo, bool accountedOnly);
// Recomputes liveCount and accountedCount of every registered class.
void StdCountInstances();
int64_t StdAccountedBytes();
int64_t StdAccountedHighWater();
int32_t StdLiveObjectCount();
// Whether the live list exists (it is freed when the last object goes).
bool StdHasLiveList();
// Visits every live object under the library's lock; keep fn short and do
// not create or destroy objects from it.
void StdForEachLiveObject(const std::function<void(StdObjectBase*)>& fn);
// Described size for a version, describing the class first when needed.
int32_t StdDescribedSize(StdClassInfo* classInfo, int16_t version);
// Allocates and constructs an object of the class; null without a factory.
StdObjectBase* StdCreateObject(StdClassInfo* classInfo);

// Diagnostics on standard output.
// Every accounted live object: its Print, or a one-line summary.
void StdPrintObjects(bool callPrint = true);
void StdPrintClassFields(StdClassInfo* classInfo, bool withFields);
void StdPrintValue(const char* name, const char* value);
void StdPrintReference(const char* name, const StdObjectBase* object);

// Optional modes (no component of the system turns them on).
void StdCreateObjectLock();
void StdRestrictObjectsToThread();
