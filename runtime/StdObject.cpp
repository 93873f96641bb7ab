/*
 * Keeps the object library's process-wide state. Every StdObjectBase links itself into a live list
 * when it is constructed and unlinks itself when it is destroyed. Class records get numbers when
 * they are registered, and accounted sizes feed a running total and a high-water mark. All of this
 * sits in one registry that is created on first use and never freed. Its recursive lock guards the
 * live list, the counts and the class chain, a second lock serializes field descriptions, and an
 * optional LockObject is taken around every link and unlink. Field descriptions are built per
 * class and version: DescribeFields runs on a sample object and calls AddField once for each
 * field.
 */
#include "runtime/StdObject.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "logging/OVL.h"
#include "platform/ThreadId.h"
#include "runtime/LockObject.h"
#include "runtime/StdObjectArray.h"

namespace {

// Filled with the failed condition, kSource and the line, for OVLFailMessage.
constexpr const char* kAssert = "Assertion failed: %s.  File: %s.  Line %d\n";
constexpr const char* kSource = "StdObject";

void RegisterBuiltins();

}  // namespace

// Process-wide state of the library. The live list is guarded by our own
// lock: objects are made and destroyed on many threads under different
// owners' locks.
struct StdObjectRegistry {
    // Recursive, so a holder can call functions that lock it again: StdPrintObjects does this
    // through Snapshot, and StdRegisterClass through RegisterBuiltins.
    std::recursive_mutex lock;
    // Created by the first Link with the offset of m_liveLink, and deleted when Unlink empties it.
    StdList* liveList = nullptr;
    int32_t liveCount = 0;
    // Sum of GetAccountedSize over the accounted live objects; Account adds to it and Unlink
    // subtracts from it.
    int64_t accountedBytes = 0;
    int64_t highWater = 0;
    // Registered class records, chained through nextRegistered with the newest first.
    StdClassInfo* classes = nullptr;
    int16_t nextClassNumber = 0;
    bool builtinsRegistered = false;
    // Null unless StdCreateObjectLock has run; after that, Link and Unlink take it before lock.
    LockObject* objectLock = nullptr;
    // Zero means objects may be made and destroyed on any thread.
    std::atomic<uint32_t> ownerThread{0};
    // Kept apart from lock because describing a class may construct a sample object, and that
    // object's Link takes lock.
    std::recursive_mutex describeLock;

    static StdObjectRegistry& Get() {
        // Built on first use, so static registrars and static objects in any translation unit find
        // it ready, whatever their initialization order.
        static auto* registry = new StdObjectRegistry;  // outlives every static object
        return *registry;
    }

    static void CheckThread() {
        uint32_t owner = Get().ownerThread.load();
        // An owner of zero means no restriction; otherwise every construction and destruction must
        // come from the owner thread.
        if (owner != 0 && owner != GetCurrentThreadId()) {
            OVLFailMessage(kAssert, "restrictStdObjectsToThreadID == GetCurrentThreadId ()", kSource, __LINE__);
        }
    }

    void LockObjects() {
        if (objectLock != nullptr && !objectLock->Lock()) {
            OVLFailMessage(kAssert, "objectLock->Lock()", kSource, __LINE__);
        }
    }
    void UnlockObjects() {
        if (objectLock != nullptr && !objectLock->Unlock()) {
            OVLFailMessage(kAssert, "objectLock->Unlock()", kSource, __LINE__);
        }
    }

    static void Link(StdObjectBase* object) {
        StdObjectRegistry& r = Get();
        // The optional object lock is taken before the registry lock and released only after it.
        r.LockObjects();
        {
            std::lock_guard<std::recursive_mutex> lk(r.lock);
            if (r.liveList == nullptr) {
                // The link sits at the same offset in every StdObjectBase, so the offset taken
                // from the first object serves all later ones.
                r.liveList = new (std::nothrow) StdList(StdList::OffsetOf(object, &object->m_liveLink));
                if (r.liveList == nullptr) {
                    OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                                   static_cast<int>(sizeof(StdList)), kSource, __LINE__);
                }
            }
            r.liveList->Append(object);
            ++r.liveCount;
        }
        r.UnlockObjects();
    }

    static void Unlink(StdObjectBase* object) {
        StdObjectRegistry& r = Get();
        r.LockObjects();
        {
            std::lock_guard<std::recursive_mutex> lk(r.lock);
            if (r.liveList != nullptr) {
                r.liveList->Unlink(object);
                // Deleting the empty list lets StdHasLiveList report that no object is alive; the
                // next Link builds a new list.
                if (r.liveList->GetCount() == 0) {
                    delete r.liveList;
                    r.liveList = nullptr;
                }
            }
            // The object's accounted bytes leave the total here, so destroying an accounted object
            // needs no separate call; the high-water mark is left as it is.
            if (object->IsAccounted()) r.accountedBytes -= object->GetAccountedSize();
            --r.liveCount;
        }
        r.UnlockObjects();
    }

    // Snapshot of the live list, taken under the lock.
    std::vector<StdObjectBase*> Snapshot() {
        std::vector<StdObjectBase*> out;
        // Only the copy is made under the lock; callers walk the vector after the lock is
        // released, unless they hold the lock themselves as StdPrintObjects does.
        std::lock_guard<std::recursive_mutex> lk(lock);
        if (liveList == nullptr) return out;
        for (void* e = liveList->GetFirst(); e != nullptr; e = liveList->GetNext(e))
            out.push_back(static_cast<StdObjectBase*>(e));
        return out;
    }
};

// The root record has no base and no factory, so StdCreateObject returns null for it; StdObject
// names StdObjectBase as its base and can be made.
StdClassInfo StdObjectBase::s_classInfo{"StdObjectBase", sizeof(StdObjectBase), nullptr, nullptr};
StdClassInfo StdObject::s_classInfo{"StdObject", sizeof(StdObject), &StdObjectBase::s_classInfo,
                                    &StdMakeInstance<StdObject>};

namespace {

void RegisterBuiltins() {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    if (r.builtinsRegistered) return;
    // The flag is set before the loop because StdRegisterClass calls back into this function; the
    // early return above stops that recursion.
    r.builtinsRegistered = true;
    // In this order they get numbers 0 to 5. They come ahead of any other class, because
    // StdRegisterClass registers them before its own argument, even when another registrar runs
    // first.
    for (StdClassInfo* ci : {&StdObjectBase::s_classInfo, &StdObject::s_classInfo, &StdObjectArray2::s_classInfo,
                             &StdObjectArrayBase2::s_classInfo, &StdObjectArrayBase::s_classInfo,
                             &StdObjectArray::s_classInfo}) {
        StdRegisterClass(ci);
    }
}

// Registers the built-in classes during static initialization, even when no other class registers.
const StdClassRegistrar g_builtins(&StdObject::s_classInfo);

// Described size of one field, and whether it makes the class variable-size.
int32_t DescribedSizeOf(int16_t type, int32_t given, bool* variable) {
    // Reference fields count 6 bytes, list heads 20, list links 12 and flags 1, whatever size the
    // caller passed. The pointer-data group counts nothing, the group with 12 counts 4 bytes and
    // type 21 counts the given size; all three of these mark the class variable-size.
    switch (type) {
    case 2:
        return 6;
    case 7: case 16: case 26: case 29:
        *variable = true;
        return 0;
    case 10:
        return 20;
    case 11:
        return 12;
    case 12: case 19: case 20: case 31:
        *variable = true;
        return 4;
    case 14: case 27:
        return 1;
    case 21:
        *variable = true;
        return given;
    case 30:
        return 16;
    default:  // 4, 6, 8, 9, 17 and the rest: the given size
        return given;
    }
}

void FreeFields(StdFieldList& list) {
    for (StdFieldDesc* f = list.first; f != nullptr;) {
        StdFieldDesc* next = f->next;
        std::free(f->name);
        delete f;
        f = next;
    }
    // Freeing each copied name and node and then resetting the list makes the described size and
    // the variable flag start again from zero.
    list = StdFieldList{};
}

StdFieldDesc* AppendField(StdFieldList& list, int32_t offset, int32_t size, const char* name, int16_t type,
                          const void* staticAddress) {
    auto* f = new StdFieldDesc;
    f->offset = offset;
    f->size = size;
    // A null name is stored as an empty string, so the name is always a heap copy that FreeFields
    // can free.
    f->name = strdup(name != nullptr ? name : "");
    f->type = type;
    f->staticAddress = staticAddress;
    // Appending at the tail keeps the fields in the order DescribeFields adds them.
    if (list.last != nullptr)
        list.last->next = f;
    else
        list.first = f;
    list.last = f;
    return f;
}

void DescribeClass(StdClassInfo* ci, int16_t version, StdObjectBase* sample) {
    FreeFields(ci->fields);
    FreeFields(ci->staticFields);
    // The version is stored before describing because AddField describes embedded classes at the
    // describing class's version. Static fields are cleared as well, since DescribeFields adds
    // them again.
    ci->describedVersion = version;
    sample->DescribeFields(version, 1);
}

}  // namespace

StdObjectBase::StdObjectBase() {
    StdObjectRegistry::CheckThread();
    // The object is in the live list from its base constructor until its base destructor, so it is
    // also listed while its derived parts are being built or torn down.
    StdObjectRegistry::Link(this);
}

StdObjectBase::~StdObjectBase() {
    StdObjectRegistry::CheckThread();
    StdObjectRegistry::Unlink(this);
}

StdClassInfo* StdObjectBase::GetClassInfo() const { return &s_classInfo; }

StdObjectBase* StdObjectBase::CreateInstance(void* /*memory*/) { return nullptr; }

StdObjectBase* StdObject::CreateInstance(void* memory) { return StdMakeInstance<StdObject>(memory); }

void StdObjectBase::DescribeFields(int16_t version, int /*flag*/) {
    // Version 0 describes no field; from version 1 the object ID is the first field, counted as 4
    // bytes.
    if (version > 0) AddField(&objectID, kStdFieldInt, 4, "objectID");
}

void StdObjectBase::Print() const {
    std::printf("%s %d at %" PRIXPTR "...\n", GetClassInfo()->className, objectID, reinterpret_cast<uintptr_t>(this));
}

void StdObjectBase::Account() {
    if (IsAccounted()) return;
    StdClassInfo* ci = GetClassInfo();
    if (ci == nullptr) OVLFailMessage(kAssert, "classInfo != NULL", kSource, __LINE__);
    // Rounds to the nearest 8-byte unit: an objectSize of 36 gives (36 + 4) / 8 = 5 units, or 40
    // bytes, and 35 gives 4 units, or 32 bytes. Sizes of 32760 and up are held at 4095 units, the
    // most the 12 bits in m_accounting can hold.
    uint32_t units = ci->objectSize < 32760 ? (ci->objectSize + 4) / 8 : 32764 / 8;
    StdObjectRegistry& r = StdObjectRegistry::Get();
    // Only the registry lock is taken here, not the optional object lock.
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    r.accountedBytes += int64_t{units} * 8;
    if (r.accountedBytes > r.highWater) r.highWater = r.accountedBytes;
    // Bit 0 marks the object as accounted, so a second call returns early and Unlink subtracts
    // exactly what was added here.
    m_accounting = (units & 0xFFFu) << 4 | 1u;
}

void StdObjectBase::AddField(const void* address, int16_t type, int32_t size, const char* name) {
    StdClassInfo* ci = GetClassInfo();
    std::lock_guard<std::recursive_mutex> lk(StdObjectRegistry::Get().describeLock);
    // Fields go to the record of this object's dynamic class, at their offset from this object. A
    // base's DescribeFields, when called from a derived object, therefore adds to the derived
    // class.
    const int32_t offset = static_cast<int32_t>(static_cast<const char*>(address) - reinterpret_cast<const char*>(this));
    StdFieldList& list = ci->fields;
    if (type == kStdFieldEmbedded) {
        // The embedded object's own fields follow it, named "outer.inner".
        auto* inner = static_cast<StdObjectBase*>(const_cast<void*>(address));
        StdClassInfo* innerCi = inner->GetClassInfo();
        if (innerCi->describedVersion != ci->describedVersion) DescribeClass(innerCi, ci->describedVersion, inner);
        // The entry for the embedded object counts the inner class's described size plus 2; the
        // inner fields listed after it are not counted again. An inner size of 8 gives an entry of
        // 10.
        const int32_t innerSize = innerCi->fields.describedSize + 2;
        AppendField(list, offset, innerSize, name, type, nullptr);
        list.describedSize += innerSize;
        list.variableSize = list.variableSize || innerCi->fields.variableSize;
        for (StdFieldDesc* f = innerCi->fields.first; f != nullptr; f = f->next) {
            std::string qualified = std::string(name != nullptr ? name : "") + "." + f->name;
            // Inner offsets are shifted by the embedded object's own offset: an inner field "x" at
            // 8 inside "pos" at 16 becomes "pos.x" at 24.
            AppendField(list, offset + f->offset, f->size, qualified.c_str(), f->type, nullptr);
        }
        return;
    }
    bool variable = false;
    const int32_t described = DescribedSizeOf(type, size, &variable);
    AppendField(list, offset, described, name, type, nullptr);
    list.describedSize += described;
    list.variableSize = list.variableSize || variable;
}

void StdObjectBase::AddStaticField(const void* address, int16_t type, int32_t size, const char* name) {
    StdClassInfo* ci = GetClassInfo();
    std::lock_guard<std::recursive_mutex> lk(StdObjectRegistry::Get().describeLock);
    bool variable = false;
    const int32_t described = DescribedSizeOf(type, size, &variable);
    // A static field has no offset in the object, so -1 marks it and its address is kept instead.
    AppendField(ci->staticFields, -1, described, name, type, address);
    ci->staticFields.describedSize += described;
    ci->staticFields.variableSize = ci->staticFields.variableSize || variable;
}

void StdRegisterClass(StdClassInfo* classInfo) {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    RegisterBuiltins();
    // A classNumber of 0 or more means the record is already registered, so registering the same
    // record again changes nothing.
    if (classInfo == nullptr || classInfo->classNumber >= 0) return;  // already registered
    classInfo->classNumber = r.nextClassNumber++;
    // Prepending makes the newest record the first one that searches meet.
    classInfo->nextRegistered = r.classes;
    r.classes = classInfo;
}

StdClassInfo* StdFindClass(int16_t classNumber) {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    RegisterBuiltins();
    for (StdClassInfo* ci = r.classes; ci != nullptr; ci = ci->nextRegistered)
        if (ci->classNumber == classNumber) return ci;
    return nullptr;
}

StdClassInfo* StdFindClass(const char* className) {
    if (className == nullptr) return nullptr;
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    RegisterBuiltins();
    // Names match exactly and case-sensitively; when two records share a name, the one registered
    // most recently is found, since the chain runs newest first.
    for (StdClassInfo* ci = r.classes; ci != nullptr; ci = ci->nextRegistered)
        if (std::strcmp(ci->className, className) == 0) return ci;
    return nullptr;
}

int16_t StdClassNumberOf(const StdObjectBase* object) {
    if (object == nullptr) return -1;
    return object->GetClassInfo()->classNumber;
}

bool StdIsKindOf(const StdObjectBase* object, const StdClassInfo* classInfo) {
    if (object == nullptr || classInfo == nullptr) return false;
    // Walks the base chain starting at the object's own class, so an object is a kind of its own
    // class and of every base.
    for (const StdClassInfo* ci = object->GetClassInfo(); ci != nullptr; ci = ci->baseClass)
        if (ci == classInfo) return true;
    return false;
}

StdObjectArray* StdObjectsOfClass(const StdClassInfo* classInfo, bool accountedOnly) {
    std::vector<StdObjectBase*> matches;
    // Matches the exact class, not derived ones; the registry lock is held only while Snapshot
    // copies the list.
    for (StdObjectBase* o : StdObjectRegistry::Get().Snapshot()) {
        if (o->GetClassInfo() == classInfo && (!accountedOnly || o->IsAccounted())) matches.push_back(o);
    }
    auto* array = new StdObjectArray;
    array->SetSize(static_cast<int32_t>(matches.size()), -1);
    for (size_t i = 0; i < matches.size(); ++i) array->SetAt(static_cast<int32_t>(i), matches[i]);
    return array;
}

void StdCountInstances() {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    // Every registered class is zeroed first, so a class with no live object reads 0.
    for (StdClassInfo* ci = r.classes; ci != nullptr; ci = ci->nextRegistered) ci->liveCount = ci->accountedCount = 0;
    if (r.liveList == nullptr) return;
    for (void* e = r.liveList->GetFirst(); e != nullptr; e = r.liveList->GetNext(e)) {
        auto* o = static_cast<StdObjectBase*>(e);
        StdClassInfo* ci = o->GetClassInfo();
        ++ci->liveCount;
        if (o->IsAccounted()) ++ci->accountedCount;
    }
}

int64_t StdAccountedBytes() {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    return r.accountedBytes;
}

int64_t StdAccountedHighWater() {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    return r.highWater;
}

int32_t StdLiveObjectCount() {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    return r.liveCount;
}

bool StdHasLiveList() {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    return r.liveList != nullptr;
}

void StdForEachLiveObject(const std::function<void(StdObjectBase*)>& fn) {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    if (r.liveList == nullptr) return;
    for (void* e = r.liveList->GetFirst(); e != nullptr; e = r.liveList->GetNext(e)) fn(static_cast<StdObjectBase*>(e));
}

int32_t StdDescribedSize(StdClassInfo* classInfo, int16_t version) {
    if (classInfo == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lk(StdObjectRegistry::Get().describeLock);
    // A class not yet described at this version is described from a newly made sample object,
    // which is deleted afterwards; the sample passes through Link and Unlink like any other
    // object.
    if (classInfo->describedVersion != version) {
        StdObjectBase* sample = StdCreateObject(classInfo);
        // Without a factory the class cannot be sampled, and the size from its last description is
        // returned (0 if it was never described).
        if (sample == nullptr) return classInfo->fields.describedSize;
        DescribeClass(classInfo, version, sample);
        delete sample;
    }
    return classInfo->fields.describedSize;
}

StdObjectBase* StdCreateObject(StdClassInfo* classInfo) {
    if (classInfo == nullptr || classInfo->factory == nullptr) return nullptr;
    // Raw memory of the class's recorded size, in which the factory constructs the object.
    void* memory = ::operator new(classInfo->objectSize, std::nothrow);
    if (memory == nullptr) {
        OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(classInfo->objectSize), kSource, __LINE__);
    }
    StdObjectBase* object = classInfo->factory(memory);
    // StdMakeInstance returns null for abstract classes and for classes that cannot be
    // default-constructed, and the memory is then given back.
    if (object == nullptr) ::operator delete(memory);
    return object;
}

void StdPrintObjects(bool callPrint) {
    std::printf("Objects...\n");
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    // Snapshot locks the same recursive lock again, so the whole walk and every Print run under
    // it; objects that are not accounted are skipped.
    for (StdObjectBase* o : r.Snapshot()) {
        if (!o->IsAccounted()) continue;
        if (callPrint)
            o->Print();
        else
            std::printf("%s at %" PRIXPTR ", id=%d\n", o->GetClassInfo()->className, reinterpret_cast<uintptr_t>(o),
                        o->GetObjectID());
    }
    std::printf("\n");
}

void StdPrintClassFields(StdClassInfo* ci, bool withFields) {
    if (ci == nullptr) return;
    std::printf("Fields for %s (%d) version %d, %d bytes%s\n", ci->className, ci->classNumber, ci->describedVersion,
                ci->fields.describedSize, ci->fields.variableSize ? ", variable" : "");
    if (!withFields) return;
    for (StdFieldDesc* f = ci->fields.first; f != nullptr; f = f->next)
        std::printf("%4d%4d%4d\n", f->offset, f->size, f->type);
    std::printf("\n");
}

void StdPrintValue(const char* name, const char* value) {
    char label[64];
    // The label is cut to 63 characters and padded to 20 columns, so the values line up.
    std::snprintf(label, sizeof label, "%s: ", name != nullptr ? name : "");
    std::printf("  %-20s%s\n", label, value != nullptr ? value : "");
}

void StdPrintReference(const char* name, const StdObjectBase* object) {
    char text[160];
    if (object == nullptr) {
        std::snprintf(text, sizeof text, "NULL");
    } else {
        std::snprintf(text, sizeof text, "%" PRIXPTR " (%s, %d)", reinterpret_cast<uintptr_t>(object),
                      object->GetClassInfo()->className, object->GetObjectID());
    }
    StdPrintValue(name, text);
}

void StdCreateObjectLock() {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    std::lock_guard<std::recursive_mutex> lk(r.lock);
    // The lock may be created only once; a second call fails this assertion.
    if (r.objectLock != nullptr) OVLFailMessage(kAssert, "objectLock == NULL", kSource, __LINE__);
    r.objectLock = new LockObject(LockObject::kUsageCriticalSection, nullptr, "StdObjectLock");
}

void StdRestrictObjectsToThread() {
    StdObjectRegistry& r = StdObjectRegistry::Get();
    uint32_t expected = 0;
    // Only the first caller becomes the owner; a second call, from any thread, fails the
    // assertion.
    if (!r.ownerThread.compare_exchange_strong(expected, GetCurrentThreadId())) {
        OVLFailMessage(kAssert, "restrictStdObjectsToThreadID == 0", kSource, __LINE__);
    }
    // At exit the owner is reset to zero, so after this handler runs, CheckThread accepts
    // destructions from any thread.
    std::atexit([] { StdObjectRegistry::Get().ownerThread.store(0); });
}
