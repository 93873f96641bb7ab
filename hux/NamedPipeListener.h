// Serves a pipe name: a listening thread opens one instance after another
// and hands each connected instance to a new thread running the callback,
// which owns it. Stopped by the destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "hux/NamedPipeServer.h"

class NamedPipeListener {
public:
    // maxInstances 0 serves a single client, then the thread ends.
    NamedPipeListener(const char* pipeName, NamedPipeCallback callback, uint32_t outBufferSize,
                      uint32_t inBufferSize, uint32_t defaultTimeoutMs, uint32_t openMode,
                      uint32_t maxInstances, uint32_t userValue,
                      const PipeAccessPolicy* policy = nullptr);
    ~NamedPipeListener();
    NamedPipeListener(const NamedPipeListener&) = delete;
    NamedPipeListener& operator=(const NamedPipeListener&) = delete;

    // Returns once the listening socket is bound, so clients can connect.
    void WaitUntilBound();
    const NamedPipeServer& Template() const { return *m_template; }

private:
    void ListenThread();

    std::shared_ptr<NamedPipeServer> m_template;
    std::atomic<bool> m_stop{false};
    std::mutex m_boundLock;
    std::condition_variable m_boundCv;
    bool m_bound = false;
    std::thread m_thread;
};
