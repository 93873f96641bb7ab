// Performance counters: one shared-memory block per instance name holding a
// 32-bit counter per id, each written and read as one atomic word, so a
// monitoring process (the counter reader) sees live values without a lock.
// The block is owner-only; its name is ShmName("PerfCounters\<instance>").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SharedMemory.h"

inline constexpr int32_t kPerfMaxCounterId = 255;
inline constexpr size_t kPerfMaxInstanceName = 63;

class PerfCounterBlock {
public:
    // Fails with EEXIST while a live process holds the name (a block left by
    // a dead creator is taken over), EINVAL for an empty or too long name.
    static std::unique_ptr<PerfCounterBlock> Create(const std::string& instance, int32_t objectId,
                                                    int* err);
    // A reader's view; EINVAL when the object is not a complete block.
    static std::unique_ptr<PerfCounterBlock> Open(const std::string& instance, int* err);
    static std::string ShmNameFor(const std::string& instance);
    // Instance names of the blocks that exist now.
    static std::vector<std::string> ListInstances();

    // Ids outside 0..kPerfMaxCounterId are ignored (false).
    bool Set(int32_t id, int32_t value);
    // False for an id never written or out of range.
    bool Get(int32_t id, int32_t* value) const;

    std::string InstanceName() const;
    uint32_t CreatorPid() const;
    int32_t ObjectId() const;

private:
    explicit PerfCounterBlock(std::unique_ptr<SharedMemory> shm) : m_shm(std::move(shm)) {}
    std::unique_ptr<SharedMemory> m_shm;
};

// The process's own counter instance (one per process). Init returns 0 or
// an errno value; Set and Get on an uninitialised instance do nothing (Get
// then gives 0). Safe to call from any thread.
int32_t InitZULPerformance(const char* instanceName, int32_t objectId);
void UnInitZULPerformance();
void SetPerfCounterValueSync(int32_t counterId, int32_t value);
void GetPerfCounterValue(int32_t counterId, int32_t* value);
