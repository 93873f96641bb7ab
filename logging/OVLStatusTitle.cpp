/*
 * Publishes the process's status title into a named shared-memory section that other local
 * processes read. The section name comes from the title's words. Section creates or opens each
 * section once and caches it in a map that is never destroyed, so the mapping stays for the life
 * of the process. OVLUpdateProcessStatus cuts the title to fit the section with its terminator. It
 * then copies the title while holding the cross-process named mutex, so readers see one whole
 * title. Each failure is traced and leaves the earlier content in place.
 */
#include "logging/OVLStatusTitle.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "logging/OVL.h"
#include "platform/LastError.h"
#include "platform/NamedMutex.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"

namespace {

// Sections stay open for the life of the process, so readers find the last
// title; never destroyed, as late reports may still publish.
struct Sections {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<SharedMemory>> open;
};
Sections& OpenSections() {
    static Sections* s = new Sections;
    return *s;
}

// Splits on spaces only, and runs of spaces give no empty words: "a  b " becomes {"a", "b"}.
std::vector<std::string> Words(const std::string& title) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < title.size()) {
        while (i < title.size() && title[i] == ' ') ++i;
        size_t start = i;
        while (i < title.size() && title[i] != ' ') ++i;
        if (i > start) words.push_back(title.substr(start, i - start));
    }
    return words;
}

// Create-or-open; the name of a process that ended before us is taken over.
SharedMemory* Section(const std::string& windowsName, int* err) {
    Sections& s = OpenSections();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.open.find(windowsName);
    // A name already opened by this process reuses its mapping, so repeated updates map the
    // section only once.
    if (it != s.open.end()) return it->second.get();
    const std::string shm = ShmName(windowsName);
    std::unique_ptr<SharedMemory> section = SharedMemory::Create(shm, kOVLStatusTitleBytes, err);
    // Create fails with EEXIST when another process already made the section. It is then opened
    // instead, and err holds the result of the open.
    if (!section && *err == EEXIST) section = SharedMemory::Open(shm, kOVLStatusTitleBytes, err);
    if (!section) return nullptr;
    section->KeepName();  // readers may look after this process has ended
    SharedMemory* raw = section.get();
    s.open.emplace(windowsName, std::move(section));
    return raw;
}

}  // namespace

std::string OVLStatusSectionName(const std::string& title) {
    std::vector<std::string> w = Words(title);
    // Example: "node 7 run vqr1 x" gives "node-7-vqr1", and "node 7 run main" gives "node-7". "a b
    // c" has only three words and gives empty.
    if (w.size() < 4) return {};
    std::string name = w[0] + "-" + w[1];
    if (w[3].find("vqr") != std::string::npos) name += "-" + w[3];
    return name;
}

void OVLUpdateProcessStatus(const char* title) {
    std::string text = title ? title : "";
    const std::string name = OVLStatusSectionName(text);
    int err = 0;
    // A short title names no section of its own: publishing it under the
    // bare prefix would mix the titles of unrelated processes.
    SharedMemory* section =
        name.empty() ? (err = EINVAL, nullptr) : Section("Global\\" + name, &err);
    if (!section) {
        // The platform last error is set to err, so a caller can read why the update failed.
        PlatformSetLastError(static_cast<uint32_t>(err));
        OVLTraceMessage("OVL :  Status update failed , Could not create file mapping object %d",
                        err);
        return;
    }
    // Example: a 300-character title is cut to 255 characters, leaving room for the terminator in
    // the 256-byte section.
    if (text.size() > kOVLStatusTitleBytes - 1) {
        text.resize(kOVLStatusTitleBytes - 1);
        OVLTraceMessage(
            "OVL : The status title has been trucated to the maximum Buffer size allowed");
    }
    NamedMutex mutex(kOVLStatusMutexName);
    if (!mutex.IsValid()) {
        PlatformSetLastError(static_cast<uint32_t>(mutex.OpenError()));
        OVLTraceMessage(
            "OVL: Exiting due to the failure to create mutex to update process status. Error : %d",
            mutex.OpenError());
        return;
    }
    OVLTraceMessage("OVL : Requesting the mutex to update the process status.");
    // Waits up to kOVLStatusMutexWaitMs. A timeout is traced as ETIMEDOUT, and any other failure
    // as the platform last error.
    NamedMutex::WaitResult wait = mutex.Lock(kOVLStatusMutexWaitMs);
    if (wait != NamedMutex::WaitResult::Acquired) {
        int code = wait == NamedMutex::WaitResult::TimedOut
                       ? ETIMEDOUT
                       : static_cast<int>(PlatformGetLastError());
        OVLTraceMessage(
            "OVL: Exiting due to failure to acquire the mutex to update the process status. Error "
            ": %d",
            code);
        return;
    }
    // Copies the terminator too, at most kOVLStatusTitleBytes bytes, so a reader never sees the
    // tail of an older, longer title.
    std::memcpy(section->Data(), text.c_str(), text.size() + 1);
    if (!mutex.Unlock())
        OVLTraceMessage(
            "OVL: Releasing the mutex acquired for updating process status is failed. Error : %d",
            static_cast<int>(PlatformGetLastError()));
}
