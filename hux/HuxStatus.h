// Status codes of the messaging transport: its own 0xE103xxxx codes, the
// Windows and socket numbers its operations also return, the thread's last
// error, and the one table that turns an errno into those numbers.
#pragma once

#include <cstdint>

namespace hux {

// The transport's own codes.
constexpr uint32_t HUX_E_NOT_INITIALIZED = 0xE1030002;
constexpr uint32_t HUX_E_UNKNOWN_HANDLE = 0xE1030003;
constexpr uint32_t HUX_E_NOT_LISTEN_HANDLE = 0xE1030004;
constexpr uint32_t HUX_E_THREAD_START = 0xE1030005;
constexpr uint32_t HUX_E_BUFFER_TOO_SMALL = 0xE1030006;
constexpr uint32_t HUX_E_BAD_HANDSHAKE = 0xE1030007;
constexpr uint32_t HUX_E_BAD_SERVICE = 0xE1030008;
constexpr uint32_t HUX_E_HANDSHAKE_TIMEOUT = 0xE1030009;
constexpr uint32_t HUX_E_CLOSED_BY_CLEANUP = 0xE103000A;
constexpr uint32_t HUX_E_NO_FIRST_HEARTBEAT = 0xE103000B;
constexpr uint32_t HUX_E_CLOSED = 0xE103000C;
constexpr uint32_t HUX_E_HEARTBEAT_SEND = 0xE103000D;
constexpr uint32_t HUX_E_HEARTBEAT_RECV = 0xE103000E;
constexpr uint32_t HUX_E_HEARTBEAT_LOSS = 0xE103000F;
constexpr uint32_t HUX_E_NO_UDP_PORT = 0xE1030010;
constexpr uint32_t HUX_E_LISTEN_QUEUE_FULL = 0xE1030011;
constexpr uint32_t HUX_E_LISTEN_THREAD_ENDED = 0xE1030012;
constexpr uint32_t HUX_E_QUX_PEER_ENDED = 0xE1030013;
constexpr uint32_t HUX_E_QUX_PEER_CLOSED = 0xE1030014;
constexpr uint32_t HUX_E_QUX_LOCAL_CLOSED = 0xE1030015;
constexpr uint32_t HUX_E_QUX_STOPPED = 0xE1030016;
constexpr uint32_t HUX_E_QUX_ABANDONED = 0xE1030017;
constexpr uint32_t HUX_E_QUX_ALREADY_OPEN = 0xE1030018;
constexpr uint32_t HUX_E_BAD_PROBE = 0xE1030019;
constexpr uint32_t HUX_E_SHORT_SEND = 0xE103001A;
constexpr uint32_t HUX_E_BROKEN = 0xE103001F;
constexpr uint32_t HUX_E_ASYNC_BREAK = 0xE1030023;

// Windows system error numbers used by the transport.
constexpr uint32_t HUX_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t HUX_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t HUX_ERROR_INVALID_HANDLE = 6;
constexpr uint32_t HUX_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t HUX_ERROR_BAD_ENVIRONMENT = 10;
constexpr uint32_t HUX_ERROR_INVALID_DATA = 13;
constexpr uint32_t HUX_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t HUX_ERROR_BAD_ARGUMENTS = 160;
constexpr uint32_t HUX_ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t HUX_WAIT_TIMEOUT = 258;
constexpr uint32_t HUX_ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t HUX_ERROR_TIMEOUT = 1460;

// Socket error numbers (the WSA numbering).
constexpr uint32_t HUX_WSAEINTR = 10004;
constexpr uint32_t HUX_WSAEBADF = 10009;
constexpr uint32_t HUX_WSAEACCES = 10013;
constexpr uint32_t HUX_WSAEFAULT = 10014;
constexpr uint32_t HUX_WSAEINVAL = 10022;
constexpr uint32_t HUX_WSAEMFILE = 10024;
constexpr uint32_t HUX_WSAEWOULDBLOCK = 10035;
constexpr uint32_t HUX_WSAEINPROGRESS = 10036;
constexpr uint32_t HUX_WSAEALREADY = 10037;
constexpr uint32_t HUX_WSAENOTSOCK = 10038;
constexpr uint32_t HUX_WSAEDESTADDRREQ = 10039;
constexpr uint32_t HUX_WSAEMSGSIZE = 10040;
constexpr uint32_t HUX_WSAEPROTOTYPE = 10041;
constexpr uint32_t HUX_WSAENOPROTOOPT = 10042;
constexpr uint32_t HUX_WSAEPROTONOSUPPORT = 10043;
constexpr uint32_t HUX_WSAEOPNOTSUPP = 10045;
constexpr uint32_t HUX_WSAEAFNOSUPPORT = 10047;
constexpr uint32_t HUX_WSAEADDRINUSE = 10048;
constexpr uint32_t HUX_WSAEADDRNOTAVAIL = 10049;
constexpr uint32_t HUX_WSAENETDOWN = 10050;
constexpr uint32_t HUX_WSAENETUNREACH = 10051;
constexpr uint32_t HUX_WSAENETRESET = 10052;
constexpr uint32_t HUX_WSAECONNABORTED = 10053;
constexpr uint32_t HUX_WSAECONNRESET = 10054;
constexpr uint32_t HUX_WSAENOBUFS = 10055;
constexpr uint32_t HUX_WSAEISCONN = 10056;
constexpr uint32_t HUX_WSAENOTCONN = 10057;
constexpr uint32_t HUX_WSAESHUTDOWN = 10058;
constexpr uint32_t HUX_WSAETIMEDOUT = 10060;
constexpr uint32_t HUX_WSAECONNREFUSED = 10061;
constexpr uint32_t HUX_WSAEHOSTDOWN = 10064;
constexpr uint32_t HUX_WSAEHOSTUNREACH = 10065;
constexpr uint32_t HUX_WSAVERNOTSUPPORTED = 10092;
constexpr uint32_t HUX_WSAEDISCON = 10101;

// Maps an errno value to the number the transport reports. Socket errors get
// their WSA number, a few system errors their Windows number; anything else
// stays recognisable as 0x20000000 | errno.
uint32_t HuxStatusFromErrno(int err);

// The calling thread's last error (SetLastError / GetLastError).
void HuxSetLastError(uint32_t status);
uint32_t HuxGetLastError();

// Stores the status as last error and returns it, for "return HuxReturn(x);".
inline uint32_t HuxReturn(uint32_t status) {
    HuxSetLastError(status);
    return status;
}

}  // namespace hux
