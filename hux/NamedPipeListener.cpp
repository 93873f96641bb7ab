/*
 * Runs the accept loop behind a pipe listener. The constructor fills a template server with the
 * settings, callback and user value, then starts ListenThread. That thread binds the shared
 * listening socket through the template and signals m_bound. It then builds fresh instances that
 * share the template's endpoint; each blocks in Open until a client is admitted and is then handed
 * to a detached thread running the callback. The destructor sets m_stop, waits for the bind
 * signal, stops waiters on the endpoint, joins the thread, and only then closes the endpoint.
 */
#include "hux/NamedPipeListener.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "logging/OVL.h"
#include "platform/LastError.h"

NamedPipeListener::NamedPipeListener(const char* pipeName, NamedPipeCallback callback,
                                     uint32_t outBufferSize, uint32_t inBufferSize,
                                     uint32_t defaultTimeoutMs, uint32_t openMode,
                                     uint32_t maxInstances, uint32_t userValue,
                                     const PipeAccessPolicy* policy) {
    m_template = std::make_shared<NamedPipeServer>(pipeName, outBufferSize, inBufferSize,
                                                   defaultTimeoutMs, openMode, maxInstances);
    // The server constructor still counts maxInstances 0 as one slot; this flag alone marks
    // single-client mode.
    m_template->m_singleClient = maxInstances == 0;
    m_template->m_pCallback = std::move(callback);
    m_template->m_dwUserValue = userValue;
    if (policy) m_template->SetAccessPolicy(*policy);
    m_thread = std::thread(&NamedPipeListener::ListenThread, this);
}

NamedPipeListener::~NamedPipeListener() {
    m_stop = true;
    // StopWaiting returns early without an endpoint, so the bind must have happened or the thread
    // could stay blocked in Open.
    WaitUntilBound();
    m_template->StopWaiting();
    if (m_thread.joinable()) m_thread.join();
    // Closed only after the join, so no listener thread still waits on the socket.
    m_template->CloseEndpoint();
    m_template->Close();
}

void NamedPipeListener::WaitUntilBound() {
    std::unique_lock<std::mutex> lk(m_boundLock);
    m_boundCv.wait(lk, [this] { return m_bound; });
}

void NamedPipeListener::ListenThread() {
    NamedPipeServer& t = *m_template;
    // The template holds the listening socket for the listener's life, so
    // clients can connect while earlier ones are served.
    uint32_t rc = t.BindEndpoint();
    {
        std::lock_guard<std::mutex> lk(m_boundLock);
        // Set even when binding failed, so WaitUntilBound and the destructor cannot hang.
        m_bound = true;
    }
    m_boundCv.notify_all();
    if (rc != 0) {
        PlatformSetLastError(rc);
        OVLFailMessageLastError("Unable to open NamedPipeServer %s.", t.PipeName().c_str());
    }

    while (!m_stop) {
        auto instance = std::make_unique<NamedPipeServer>(t.PipeName().c_str(), t.OutBufferSize(),
                                                          t.InBufferSize(), t.DefaultTimeout(),
                                                          t.OpenMode(), t.MaxInstances());
        instance->SetAccessPolicy(t.AccessPolicy());
        // The copied endpoint makes Open reuse the bound socket instead of binding again.
        instance->m_endpoint = t.m_endpoint;
        rc = instance->Open();
        if (rc != 0) {
            // A failure caused by StopWaiting during shutdown ends the loop without a log line.
            if (m_stop) break;
            // A failed accept concerns one client (or a passing shortage of
            // descriptors); the listener goes on after a short pause.
            OVLErrorMessageStatus(rc, "Unable to open NamedPipeServer %s.", t.PipeName().c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Later clients find no pipe, as they would once the only instance
        // is taken.
        if (t.m_singleClient) t.CloseEndpoint();
        instance->m_dwUserValue = t.m_dwUserValue;
        instance->m_pCallback = t.m_pCallback;
        NamedPipeCallback cb = t.m_pCallback;
        try {
            std::thread([cb, inst = std::move(instance)]() mutable {
                if (cb) cb(std::move(inst));
            }).detach();
        } catch (const std::system_error& e) {
            // Moves the thread error into errno for the errno-based message.
            errno = e.code().value();
            OVLFailMessageErrno("Unable to begin thread for named pipe %s.", t.PipeName().c_str());
        }
        if (t.m_singleClient) break;
    }
}
