/*
 * Keeps the dialer's process-wide names, instance number and console hand-shake objects, each in a
 * function-local object made on first use and never freed. The setters take the names under one
 * mutex and cut each to 254 characters, or 255 for the computer name. Setting the registry base
 * also derives the instance name again, so a later DialerSetInstanceName holds only until the base
 * is set again.
 */
#include "dialer/base/DialerGlobals.h"

#include "platform/Event.h"

namespace {

constexpr size_t kMaxName = 254;

struct Names {
    std::mutex lock;
    std::string registryBase;
    std::string instance;
    std::string computer;
};

Names& GetNames() {
    static Names* names = new Names();  // outlives every thread
    return *names;
}

std::atomic<int32_t> g_instanceNumber{0};

}  // namespace

std::string DialerInstanceNameFrom(const std::string& registryBase) {
    size_t first = registryBase.find('\\');
    size_t last = registryBase.rfind('\\');
    // Needs two distinct backslashes: "fam\inst\node" gives first 3, last 8 and substr(4, 4), that
    // is "inst". "fam\inst" (first equals last) or a text without a backslash gives an empty name.
    if (first == std::string::npos || last <= first) return std::string();
    return registryBase.substr(first + 1, last - first - 1).substr(0, kMaxName);
}

void DialerSetRegistryBase(const char* registryBase) {
    Names& n = GetNames();
    std::lock_guard<std::mutex> g(n.lock);
    // A null base is taken as empty, which in turn gives an empty instance name.
    n.registryBase = std::string(registryBase ? registryBase : "").substr(0, kMaxName);
    n.instance = DialerInstanceNameFrom(n.registryBase);
}

void DialerSetInstanceName(const char* instance) {
    Names& n = GetNames();
    std::lock_guard<std::mutex> g(n.lock);
    n.instance = std::string(instance ? instance : "").substr(0, kMaxName);
}

// Written once at start-up, before the threads that read them exist.
const std::string& DialerRegistryBase() {
    return GetNames().registryBase;
}
const std::string& DialerInstanceName() {
    return GetNames().instance;
}

std::string DialerKeyPath() {
    return "Software\\Quorvex Systems, Inc.\\PYX\\" + DialerInstanceName() + "\\Dialer";
}
std::string DialerCurrentVersionKeyPath() {
    return "Software\\Quorvex Systems, Inc.\\PYX\\" + DialerInstanceName() + "\\CurrentVersion";
}

int32_t DialerInstanceNumber() {
    return g_instanceNumber.load();
}
void DialerSetInstanceNumber(int32_t number) {
    g_instanceNumber.store(number);
}

const std::string& DialerComputerName() {
    return GetNames().computer;
}
void DialerSetComputerName(const std::string& name) {
    Names& n = GetNames();
    std::lock_guard<std::mutex> g(n.lock);
    n.computer = name.substr(0, 255);
}

// Recursive, so a thread that already holds it can take it again without blocking.
std::recursive_mutex& DialerConsoleCommandLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex();
    return *lock;
}

std::atomic<Event*>& DialerCommandDoneEvent() {
    static std::atomic<Event*> event{nullptr};
    return event;
}
