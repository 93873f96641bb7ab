/*
 * Lays out one fixed-size shared-memory block per instance: a header of 32-bit words, the instance
 * name, then a slot per counter id. Every word is read and written through atomic_ref, so another
 * process can read without locks. Create fills the header and publishes it by storing the magic
 * last with release order. Open and ListInstances accept a block only when IsComplete sees that
 * magic with acquire order and sane fields. A block whose creator pid is no longer alive is
 * unlinked and created again. The process's own block sits in g_block, replaced under an exclusive
 * lock and used under a shared one.
 */
#include "platform/PerfCounters.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/RuntimeDir.h"

namespace {

// Block layout (native words, same machine only): a header, the instance
// name, then one slot per counter id: a "written" word and the value.
constexpr uint32_t kMagic = 0x43505950;  // "PYPC", stored last by the creator
constexpr uint32_t kVersion = 1;
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersion = 4;
constexpr size_t kOffPid = 8;
constexpr size_t kOffObject = 12;
constexpr size_t kOffSlotCount = 16;
constexpr size_t kOffNameLength = 20;
constexpr size_t kOffName = 24;
// The 24-byte header, 63 name bytes and one more give 88, a multiple of 8, so every slot's two
// words stay aligned.
constexpr size_t kOffSlots = kOffName + kPerfMaxInstanceName + 1;
constexpr size_t kSlotCount = kPerfMaxCounterId + 1;
constexpr size_t kSlotSize = 8;
// 88 + 256 * 8 = 2136 bytes; the creator and every reader map this same size.
constexpr size_t kBlockSize = kOffSlots + kSlotCount * kSlotSize;
static_assert(kOffSlots % 8 == 0);

constexpr const char* kNamePrefix = "PerfCounters\\";

// The offset must be a multiple of 4 to meet atomic_ref's alignment requirement for a 32-bit word.
std::atomic_ref<uint32_t> Word(uint8_t* base, size_t off) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + off));
}

bool IsComplete(uint8_t* b) {
    return Word(b, kOffMagic).load(std::memory_order_acquire) == kMagic &&
           Word(b, kOffVersion).load() == kVersion && Word(b, kOffSlotCount).load() == kSlotCount &&
           Word(b, kOffNameLength).load() <= kPerfMaxInstanceName;
}

// A block whose creator has ended; one still being set up is not.
bool IsStale(const std::string& shmName) {
    int err = 0;
    std::unique_ptr<SharedMemory> shm = SharedMemory::Open(shmName, kBlockSize, &err);
    if (!shm) return false;
    uint32_t pid = Word(shm->Data(), kOffPid).load();
    // A pid of 0 is taken as a block still being set up, never as a stale one.
    return pid != 0 && !ProcessMayBeAlive(pid);
}

std::shared_mutex g_lock;
std::unique_ptr<PerfCounterBlock> g_block;

}  // namespace

std::string PerfCounterBlock::ShmNameFor(const std::string& instance) {
    return ShmName(kNamePrefix + instance);
}

std::unique_ptr<PerfCounterBlock> PerfCounterBlock::Create(const std::string& instance,
                                                           int32_t objectId, int* err) {
    if (instance.empty() || instance.size() > kPerfMaxInstanceName) {
        *err = EINVAL;
        return nullptr;
    }
    std::string name = ShmNameFor(instance);
    std::unique_ptr<SharedMemory> shm = SharedMemory::Create(name, kBlockSize, err);
    // Only an existing name whose creator has died is taken over; a live one leaves err at EEXIST.
    if (!shm && *err == EEXIST && IsStale(name)) {
        SharedMemory::UnlinkName(name);
        shm = SharedMemory::Create(name, kBlockSize, err);
    }
    if (!shm) return nullptr;
    uint8_t* b = shm->Data();
    // The pid goes in first, so a creator that dies partway through setup still leaves a block
    // IsStale can recognise.
    Word(b, kOffPid).store(static_cast<uint32_t>(getpid()));
    Word(b, kOffVersion).store(kVersion);
    Word(b, kOffObject).store(static_cast<uint32_t>(objectId));
    Word(b, kOffSlotCount).store(static_cast<uint32_t>(kSlotCount));
    // The name is not zero-terminated; the length word stored after it bounds it.
    std::memcpy(b + kOffName, instance.data(), instance.size());
    Word(b, kOffNameLength).store(static_cast<uint32_t>(instance.size()));
    Word(b, kOffMagic).store(kMagic, std::memory_order_release);
    *err = 0;
    return std::unique_ptr<PerfCounterBlock>(new PerfCounterBlock(std::move(shm)));
}

std::unique_ptr<PerfCounterBlock> PerfCounterBlock::Open(const std::string& instance, int* err) {
    std::unique_ptr<SharedMemory> shm = SharedMemory::Open(ShmNameFor(instance), kBlockSize, err);
    if (!shm) return nullptr;
    if (!IsComplete(shm->Data())) {
        *err = EINVAL;
        return nullptr;
    }
    *err = 0;
    return std::unique_ptr<PerfCounterBlock>(new PerfCounterBlock(std::move(shm)));
}

std::vector<std::string> PerfCounterBlock::ListInstances() {
    std::vector<std::string> out;
    for (const std::string& shmName : SharedMemory::List(ShmName(kNamePrefix))) {
        int err = 0;
        std::unique_ptr<SharedMemory> shm = SharedMemory::Open(shmName, kBlockSize, &err);
        if (!shm || !IsComplete(shm->Data())) continue;
        // A temporary block object is built only to read the name through InstanceName.
        out.push_back(PerfCounterBlock(std::move(shm)).InstanceName());
    }
    return out;
}

bool PerfCounterBlock::Set(int32_t id, int32_t value) {
    if (id < 0 || id > kPerfMaxCounterId) return false;
    uint8_t* b = m_shm->Data();
    // For id 3 the slot starts at 88 + 3 * 8 = 112: the written flag is at 112 and the value at
    // 116.
    size_t slot = kOffSlots + static_cast<size_t>(id) * kSlotSize;
    Word(b, slot + 4).store(static_cast<uint32_t>(value), std::memory_order_relaxed);
    // The flag is stored after the value with release order, so a reader that sees the flag also
    // sees a value.
    Word(b, slot).store(1, std::memory_order_release);
    return true;
}

bool PerfCounterBlock::Get(int32_t id, int32_t* value) const {
    if (id < 0 || id > kPerfMaxCounterId) return false;
    uint8_t* b = m_shm->Data();
    size_t slot = kOffSlots + static_cast<size_t>(id) * kSlotSize;
    // A zero flag means the id was never set since the block was created, so value is left
    // untouched.
    if (Word(b, slot).load(std::memory_order_acquire) == 0) return false;
    *value = static_cast<int32_t>(Word(b, slot + 4).load(std::memory_order_relaxed));
    return true;
}

std::string PerfCounterBlock::InstanceName() const {
    uint8_t* b = m_shm->Data();
    uint32_t n = Word(b, kOffNameLength).load();
    // Clamped again, so a damaged length word can never make the copy read past the name area.
    if (n > kPerfMaxInstanceName) n = kPerfMaxInstanceName;
    return std::string(reinterpret_cast<const char*>(b + kOffName), n);
}

uint32_t PerfCounterBlock::CreatorPid() const {
    return Word(m_shm->Data(), kOffPid).load();
}

int32_t PerfCounterBlock::ObjectId() const {
    return static_cast<int32_t>(Word(m_shm->Data(), kOffObject).load());
}

int32_t InitZULPerformance(const char* instanceName, int32_t objectId) {
    std::unique_lock<std::shared_mutex> g(g_lock);
    // One instance per process: a second Init fails with EBUSY until UnInit runs.
    if (g_block) return EBUSY;
    int err = 0;
    // A null name becomes empty, which Create rejects with EINVAL.
    g_block = PerfCounterBlock::Create(instanceName != nullptr ? instanceName : "", objectId, &err);
    // Falls back to EINVAL should a failure leave err at 0.
    return g_block ? 0 : (err != 0 ? err : EINVAL);
}

void UnInitZULPerformance() {
    std::unique_lock<std::shared_mutex> g(g_lock);
    g_block.reset();
}

// The shared lock only keeps the block mapped while a writer on another
// thread (the dial throttle) uses it; writers never wait for each other.
void SetPerfCounterValueSync(int32_t counterId, int32_t value) {
    std::shared_lock<std::shared_mutex> g(g_lock);
    if (g_block) g_block->Set(counterId, value);
}

void GetPerfCounterValue(int32_t counterId, int32_t* value) {
    if (value == nullptr) return;
    std::shared_lock<std::shared_mutex> g(g_lock);
    *value = 0;
    if (g_block) g_block->Get(counterId, value);
}
