// ovlcmd: runs one command line in a running process through its command
// pipe and prints the reply, for operators' scripts.
//
//   ovlcmd [-t SECONDS] REGISTRY_BASE PROCESS COMMAND...
//   ovlcmd [-t SECONDS] -p PIPE COMMAND...
//     -t SECONDS  how long to wait for the reply (default 60)
//     -p PIPE     the pipe name itself (default: the one of REGISTRY_BASE and
//                 PROCESS, "<base after its first '\'>\<process>CmdPipe")
//
// The words of COMMAND are joined with blanks into the line. Exit status: 0
// when the reply came whole, 1 when the pipe cannot be reached or the reply
// does not come in time, 2 for a usage error.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hux/NamedPipeClient.h"
#include "logging/OVL.h"
#include "platform/LastError.h"

namespace {

constexpr uint32_t kReplyPiece = 8192;  // above the server's 4096-byte pieces
constexpr uint32_t kMaxRequest = 4097;  // the server's request limit
constexpr char kPrompt[] = ">>>>";

// A client whose reads give up after a bound.
class CommandPipeClient : public NamedPipeClient {
public:
    explicit CommandPipeClient(const std::string& pipe)
        : NamedPipeClient(pipe.c_str(), ".", PIPE_OPEN_MODE_DUPLEX, 0) {}
    void SetReadTimeout(long seconds) {
        timeval tv{seconds, 0};
        setsockopt(Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
};

int Usage() {
    std::fprintf(stderr,
                 "usage: ovlcmd [-t SECONDS] REGISTRY_BASE PROCESS COMMAND...\n"
                 "       ovlcmd [-t SECONDS] -p PIPE COMMAND...\n");
    return 2;
}

std::string CommandPipeName(const std::string& registryBase, const std::string& process) {
    size_t first = registryBase.find('\\');
    std::string node = first == std::string::npos ? registryBase : registryBase.substr(first + 1);
    return node + "\\" + process + "CmdPipe";
}

// One message without its trailing zero byte; false on a time-out or a
// closed pipe.
bool Next(NamedPipeClient& client, std::string* text) {
    std::vector<char> buf(kReplyPiece);
    uint32_t n = 0;
    if (!client.Read(buf.data(), kReplyPiece, &n)) return false;
    if (n > 0 && buf[n - 1] == '\0') --n;
    text->assign(buf.data(), n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 60;
    std::string pipe;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string a = argv[i];
        if (a == "-t" && i + 1 < argc) {
            char* end = nullptr;
            seconds = std::strtol(argv[++i], &end, 10);
            if (!end || *end || seconds <= 0) return Usage();
        } else if (a == "-p" && i + 1 < argc) {
            pipe = argv[++i];
        } else {
            return Usage();
        }
    }
    if (pipe.empty()) {
        if (argc - i < 3) return Usage();
        pipe = CommandPipeName(argv[i], argv[i + 1]);
        i += 2;
    }
    if (i >= argc) return Usage();
    std::string line;
    for (; i < argc; ++i) {
        if (!line.empty()) line += ' ';
        line += argv[i];
    }
    if (line.size() + 3 > kMaxRequest) {
        std::fprintf(stderr, "ovlcmd: the command line is longer than %u characters\n",
                     kMaxRequest - 3);
        return 2;
    }
    OVLSetDisplayOverride(0);

    CommandPipeClient client(pipe);
    if (!client.Connect(true)) {
        std::fprintf(stderr, "ovlcmd: cannot reach pipe %s (error %u)\n", pipe.c_str(),
                     PlatformGetLastError());
        return 1;
    }
    client.SetReadTimeout(seconds);

    std::string m;
    if (!Next(client, &m) || m != kPrompt) {
        std::fprintf(stderr, "ovlcmd: no prompt on pipe %s\n", pipe.c_str());
        return 1;
    }
    // Bytes 0 and 1 of a request are not read; the line ends with a zero byte.
    std::string request = std::string(2, '\0') + line + '\0';
    if (!client.Write(request.data(), static_cast<uint32_t>(request.size()))) {
        std::fprintf(stderr, "ovlcmd: pipe %s closed (error %u)\n", pipe.c_str(),
                     PlatformGetLastError());
        return 1;
    }
    // The reply's pieces end with an empty message; the next prompt follows.
    bool lineOpen = false;
    for (;;) {
        if (!Next(client, &m)) {
            std::fflush(stdout);
            std::fprintf(stderr, "ovlcmd: no complete reply to \"%s\" from pipe %s\n", line.c_str(),
                         pipe.c_str());
            return 1;
        }
        if (m.empty()) break;
        std::fwrite(m.data(), 1, m.size(), stdout);
        lineOpen = m.back() != '\n';
    }
    if (lineOpen) std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}
