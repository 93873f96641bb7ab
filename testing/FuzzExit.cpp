// Linked into every fuzz target: no input may end the process, so the exit
// path aborts instead, and the fuzzer keeps the input that reached it. The
// reference is weak: a target whose code has no exit path (the platform's
// own) links without the logging library.
#include "logging/OVL.h"

extern void OVLSetExitAborts(bool on) __attribute__((weak));

namespace {

const bool g_exitAborts = OVLSetExitAborts ? (OVLSetExitAborts(true), true) : false;

}  // namespace
