// Named shared memory: a POSIX shared-memory object under the "/pyx." names
// of RuntimeDir.h, created exclusively with an owner-only mode and mapped
// whole. Unlike a Windows section the name outlives a crashed creator, so the
// owner unlinks it on close and survivors sweep names of dead creators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SharedMemory {
public:
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // shmName is the full object name ("/pyx.NAME", see ShmName()). Create
    // fails with EEXIST when the name exists; the object is owner-only
    // (0600) and zero-filled. Both return null and set *err to an errno.
    static std::unique_ptr<SharedMemory> Create(const std::string& shmName, size_t size, int* err);
    // Refuses (EACCES) an object of another owner or with group/other
    // access, and (EINVAL) one whose size is not `size`.
    static std::unique_ptr<SharedMemory> Open(const std::string& shmName, size_t size, int* err);

    uint8_t* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    const std::string& Name() const { return m_name; }
    bool IsCreator() const { return m_creator; }

    // Removes the name now (the mapping stays); the creator's destructor
    // does it too unless KeepName() was called.
    void Unlink();
    void KeepName() { m_unlinkOnClose = false; }

    static int UnlinkName(const std::string& shmName);
    // Full names ("/pyx....") of the objects whose name starts with prefix
    // (a full name prefix such as "/pyx.QUX.").
    static std::vector<std::string> List(const std::string& prefix);

private:
    SharedMemory() = default;

    std::string m_name;
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    bool m_creator = false;
    bool m_unlinkOnClose = false;
};

// True unless the process is known to be gone (kill(pid, 0) gives ESRCH).
bool ProcessMayBeAlive(uint32_t pid);
