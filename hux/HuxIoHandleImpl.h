// asio side of HuxIoHandle; included only by the transport's sources.
#pragma once

// asio runs handlers inside fenced blocks, and GCC notes at each fence that
// ThreadSanitizer does not model one; the pool's hand-offs go through asio's
// own locks, which it does model.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <asio.hpp>

#include "hux/HuxStatus.h"
#include "hux/TcpWorkLoad.h"

namespace hux {

struct HuxIoHandle::Impl {
    Impl(asio::io_context& io, int fd, uintptr_t key) : socket(io), fd(fd), key(key) {}
    asio::ip::tcp::socket socket;
    int fd;
    uintptr_t key;
};

// asio's end of stream reads as a completion without data, as the
// transport expects; every other error gets its transport number.
inline uint32_t HuxStatusFromAsio(const asio::error_code& ec) {
    if (!ec) return 0;
    if (ec == asio::error::eof) return 0;
    if (ec.category() == asio::system_category()) return HuxStatusFromErrno(ec.value());
    if (ec == asio::error::operation_aborted) return HUX_ERROR_OPERATION_ABORTED;
    return HUX_WSAEINVAL;
}

}  // namespace hux
