/*
 * Keeps a process-wide, mutex-guarded stack of spare record buffers. OVLTakeRecord pops the most
 * recently returned buffer or allocates a new one, and OVLReturnRecords pushes buffers back until
 * kOVLRecordPoolMax are held.
 */
#include "logging/OVLRecordPool.h"

#include <mutex>
#include <new>

namespace {

struct Pool {
    std::mutex lock;
    std::vector<OVLRecordPtr> spare;
};

Pool& Spares() {
    // Allocated on the heap and never deleted, so buffers returned during static destruction still
    // find the pool.
    static Pool* pool = new Pool;  // never destroyed: records may be freed late
    return *pool;
}

}  // namespace

OVLRecordPtr OVLTakeRecord() {
    Pool& pool = Spares();
    {
        std::lock_guard<std::mutex> g(pool.lock);
        if (!pool.spare.empty()) {
            OVLRecordPtr r = std::move(pool.spare.back());
            pool.spare.pop_back();
            return r;
        }
    }
    // Allocation happens outside the lock; nothrow yields null when memory runs out.
    return OVLRecordPtr(new (std::nothrow) OVLRecord);
}

void OVLReturnRecords(std::vector<OVLRecordPtr>& records) {
    Pool& pool = Spares();
    {
        std::lock_guard<std::mutex> g(pool.lock);
        // Reserving the full cap once means push_back never reallocates while the lock is held.
        if (pool.spare.capacity() < kOVLRecordPoolMax) pool.spare.reserve(kOVLRecordPoolMax);
        for (OVLRecordPtr& r : records)
            if (r && pool.spare.size() < kOVLRecordPoolMax) pool.spare.push_back(std::move(r));
    }
    records.clear();  // what did not fit is freed here, outside the lock
}

size_t OVLSpareRecords() {
    Pool& pool = Spares();
    std::lock_guard<std::mutex> g(pool.lock);
    return pool.spare.size();
}
