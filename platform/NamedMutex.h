// A machine-wide named mutex: recursive for the owning thread, shared by
// every object of the same name in the process, and across processes by an
// flock on $PYX_RUNTIME_DIR/lock/NAME (the kernel drops it when the holder
// dies, so an abandoned mutex is simply taken by the next waiter).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class NamedMutex {
public:
    enum class WaitResult { Acquired, TimedOut, Failed };

    // windowsName such as "Global\Foo"; see RuntimeDir.h for the mapping.
    explicit NamedMutex(std::string_view windowsName);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // False when the lock file could not be created or opened.
    bool IsValid() const { return m_shared != nullptr; }
    // errno of the failed open, 0 when valid.
    int OpenError() const { return m_openError; }
    const std::string& Path() const { return m_path; }

    // 0xFFFFFFFF waits without limit.
    WaitResult Lock(uint32_t timeoutMs);
    // False when the calling thread does not hold it.
    bool Unlock();
    bool IsHeldByCurrentThread() const;

    struct Shared;  // per name in the process; defined in the .cpp

private:
    std::shared_ptr<Shared> m_shared;
    std::string m_path;
    int m_openError = 0;
};
