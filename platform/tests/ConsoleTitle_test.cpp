// The console title goes out as one OSC escape on a terminal, with control
// characters of the title dropped; a pipe or file gets nothing.
#include "platform/ConsoleTitle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Points fd 1 at the given descriptor for the scope.
class StdoutTo {
public:
    explicit StdoutTo(int fd) {
        std::fflush(stdout);
        m_saved = ::dup(1);
        ::dup2(fd, 1);
    }
    ~StdoutTo() {
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
    }

private:
    int m_saved;
};

TEST(ConsoleTitle, EscapeOnATerminalOnly) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    {
        StdoutTo tty(slave);
        PlatformSetConsoleTitle("inst-Dialer QMDialer_SIP -A \033]0;evil\007[CM(A)]");
    }
    char buf[256] = {};
    ssize_t n = ::read(master, buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "\033]0;inst-Dialer QMDialer_SIP -A ]0;evil[CM(A)]\007");

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        StdoutTo pipe(fds[1]);
        PlatformSetConsoleTitle("title");
    }
    ::close(fds[1]);
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
    ::close(fds[0]);
    ::close(slave);
    ::close(master);
}

}  // namespace
