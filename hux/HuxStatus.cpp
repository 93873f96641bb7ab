/*
 * Turns errno values into the transport's status numbers by a linear search of one constant table,
 * and passes the thread's last error straight through to the platform layer. HuxStatusFromErrno is
 * the only mapping step, and HuxSetLastError and HuxGetLastError keep no state of their own.
 */
#include "hux/HuxStatus.h"

#include <cerrno>

#include "platform/LastError.h"

namespace hux {

namespace {

// One row of the mapping, an errno and the status reported for it. Several errno values may share
// one status: EPERM and EACCES both give HUX_WSAEACCES.
struct ErrnoRow {
    int err;
    uint32_t status;
};

// The only place where an errno becomes a transport number.
constexpr ErrnoRow kErrnoTable[] = {
    {0, 0},
    {EINTR, HUX_WSAEINTR},
    {EBADF, HUX_WSAEBADF},
    {EACCES, HUX_WSAEACCES},
    {EPERM, HUX_WSAEACCES},
    {EFAULT, HUX_WSAEFAULT},
    {EINVAL, HUX_WSAEINVAL},
    {EMFILE, HUX_WSAEMFILE},
    {ENFILE, HUX_WSAEMFILE},
    {EAGAIN, HUX_WSAEWOULDBLOCK},
    {EINPROGRESS, HUX_WSAEINPROGRESS},
    {EALREADY, HUX_WSAEALREADY},
    {ENOTSOCK, HUX_WSAENOTSOCK},
    {EDESTADDRREQ, HUX_WSAEDESTADDRREQ},
    {EMSGSIZE, HUX_WSAEMSGSIZE},
    {EPROTOTYPE, HUX_WSAEPROTOTYPE},
    {ENOPROTOOPT, HUX_WSAENOPROTOOPT},
    {EPROTONOSUPPORT, HUX_WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, HUX_WSAEOPNOTSUPP},
    {EAFNOSUPPORT, HUX_WSAEAFNOSUPPORT},
    {EADDRINUSE, HUX_WSAEADDRINUSE},
    {EADDRNOTAVAIL, HUX_WSAEADDRNOTAVAIL},
    {ENETDOWN, HUX_WSAENETDOWN},
    {ENETUNREACH, HUX_WSAENETUNREACH},
    {ENETRESET, HUX_WSAENETRESET},
    {ECONNABORTED, HUX_WSAECONNABORTED},
    {ECONNRESET, HUX_WSAECONNRESET},
    {EPIPE, HUX_WSAECONNRESET},
    {ENOBUFS, HUX_WSAENOBUFS},
    {EISCONN, HUX_WSAEISCONN},
    {ENOTCONN, HUX_WSAENOTCONN},
    {ESHUTDOWN, HUX_WSAESHUTDOWN},
    {ETIMEDOUT, HUX_WSAETIMEDOUT},
    {ECONNREFUSED, HUX_WSAECONNREFUSED},
    {EHOSTDOWN, HUX_WSAEHOSTDOWN},
    {EHOSTUNREACH, HUX_WSAEHOSTUNREACH},
    {ENOMEM, HUX_ERROR_NOT_ENOUGH_MEMORY},
    {ENOENT, HUX_ERROR_FILE_NOT_FOUND},
    {EEXIST, HUX_ERROR_ALREADY_EXISTS},
    {ECANCELED, HUX_ERROR_OPERATION_ABORTED},
    {ETIME, HUX_WAIT_TIMEOUT},
};

}  // namespace

// Scans the rows in order and returns the first match, so the row {0, 0} makes a zero errno come
// back as status 0. An errno missing from the table, such as 200, comes out as 0x200000C8.
uint32_t HuxStatusFromErrno(int err) {
    for (const ErrnoRow& row : kErrnoTable) {
        if (row.err == err) return row.status;
    }
    return 0x20000000u | static_cast<uint32_t>(err);
}

void HuxSetLastError(uint32_t status) {
    PlatformSetLastError(status);
}

uint32_t HuxGetLastError() {
    return PlatformGetLastError();
}

}  // namespace hux
