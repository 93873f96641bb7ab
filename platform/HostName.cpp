/*
 * Gets the host name, cut to 15 characters; a failure records errno as the last error.
 */
#include "platform/HostName.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/LastError.h"

bool PlatformGetComputerName(std::string& name) {
    name.clear();
    char buf[256] = {};
    // Passing one byte less keeps a terminating zero even when the name is truncated.
    if (gethostname(buf, sizeof buf - 1) != 0) {
        PlatformSetLastErrorFromErrno();
        return false;
    }
    name.assign(buf, strnlen(buf, kComputerNameMax));
    return true;
}
