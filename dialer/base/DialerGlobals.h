// Process-wide state of the dialer: the names every registry path is built
// from, this computer's name, and the console request hand-shake.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class Event;

// Registry base (family\instance\node) and the instance name taken from it:
// the text between the first and the last backslash.
void DialerSetRegistryBase(const char* registryBase);
const std::string& DialerRegistryBase();
const std::string& DialerInstanceName();
// For tests and tools that build paths without a node.
void DialerSetInstanceName(const char* instance);
std::string DialerInstanceNameFrom(const std::string& registryBase);

// "Software\Quorvex Systems, Inc.\PYX\<instance>\Dialer" and "...\CurrentVersion".
std::string DialerKeyPath();
std::string DialerCurrentVersionKeyPath();

// "InstanceNumber" of the CurrentVersion key, 0 until read.
int32_t DialerInstanceNumber();
void DialerSetInstanceNumber(int32_t number);

// This computer's name, set at start-up.
const std::string& DialerComputerName();
void DialerSetComputerName(const std::string& name);

// Only one console request is in flight: each console command holds this
// while a worker carries its request out.
std::recursive_mutex& DialerConsoleCommandLock();
// Set by the thread that carried a console request out; null outside the
// dialer object's life.
std::atomic<Event*>& DialerCommandDoneEvent();
