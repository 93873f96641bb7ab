/*
 * Resolves a host name to one IPv4 or IPv6 address through c-ares, first from the hosts file alone
 * and then by DNS queries that are repeated on retryable failures. Each look-up opens its own
 * channel, drives it to completion on the calling thread and destroys it, so no channel is shared
 * between calls. The server list, the sleep seam and the CARES_HOSTS variable are shared state
 * guarded by g_lock. Look-ups copy what they need out under that lock and use it after releasing
 * it.
 */
#include "hux/HuxDns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"

namespace hux {

namespace {

// Guards g_servers, g_sleep and the CARES_HOSTS variable, which HuxSetHostsFile sets and the
// hosts-file look-up reads.
std::mutex g_lock;
// Comma-separated list for ares_set_servers_ports_csv; an empty list leaves the channel on the
// system's servers.
std::string g_servers;
std::function<void(uint32_t)> g_sleep;

// Filled by OnAnswer. HuxDnsQuery loops until done is set, so status is read only after the
// callback has run.
struct QueryResult {
    bool done = false;
    int status = ARES_ETIMEOUT;
    std::vector<uint8_t> answer;
};

// c-ares owns abuf only while this callback runs, so the bytes are copied; a failed query leaves
// answer empty.
void OnAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* r = static_cast<QueryResult*>(arg);
    r->done = true;
    r->status = status;
    if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) r->answer.assign(abuf, abuf + alen);
}

// Refused connections are mapped as timeouts, so HuxDnsRetryable retries them; any status not
// listed becomes a format error.
uint32_t StatusFromAres(int status) {
    switch (status) {
        case ARES_SUCCESS:
            return 0;
        case ARES_ENODATA:
            return HUX_DNS_INFO_NO_RECORDS;
        case ARES_EFORMERR:
        case ARES_EBADRESP:
            return HUX_DNS_ERROR_FORMAT;
        case ARES_ESERVFAIL:
            return HUX_DNS_ERROR_SERVER_FAILURE;
        case ARES_ENOTFOUND:
            return HUX_DNS_ERROR_NAME;
        case ARES_ENOTIMP:
            return HUX_DNS_ERROR_NOT_IMPLEMENTED;
        case ARES_EREFUSED:
            return HUX_DNS_ERROR_REFUSED;
        case ARES_ETIMEOUT:
        case ARES_ECONNREFUSED:
            return HUX_ERROR_TIMEOUT;
        case ARES_ENOMEM:
            return HUX_ERROR_NOT_ENOUGH_MEMORY;
        default:
            return HUX_DNS_ERROR_FORMAT;
    }
}

// First A or AAAA record of the answer, whichever the parser meets.
uint32_t FirstAddress(const std::vector<uint8_t>& answer, HuxDnsAddress* out) {
    // One-entry buffer: na goes in as its capacity and comes back as the count parsed, so only the
    // first A record is kept.
    ares_addrttl a[1];
    int na = 1;
    if (ares_parse_a_reply(answer.data(), static_cast<int>(answer.size()), nullptr, a, &na) ==
            ARES_SUCCESS &&
        na > 0) {
        // The address is cleared first, so the 12 bytes after the 4-byte IPv4 address are zero.
        out->family = 2;
        std::memset(out->addr, 0, sizeof out->addr);
        std::memcpy(out->addr, &a[0].ipaddr, 4);
        return 0;
    }
    ares_addr6ttl a6[1];
    int n6 = 1;
    if (ares_parse_aaaa_reply(answer.data(), static_cast<int>(answer.size()), nullptr, a6, &n6) ==
            ARES_SUCCESS &&
        n6 > 0) {
        out->family = 23;
        std::memcpy(out->addr, &a6[0].ip6addr, 16);
        return 0;
    }
    // A successful answer without an address is no address.
    return HUX_DNS_INFO_NO_RECORDS;
}

}  // namespace

void HuxSetDnsServers(const std::string& servers) {
    std::lock_guard<std::mutex> l(g_lock);
    g_servers = servers;
}

void HuxSetDnsSleep(std::function<void(uint32_t)> sleep) {
    std::lock_guard<std::mutex> l(g_lock);
    g_sleep = std::move(sleep);
}

void HuxSetHostsFile(const std::string& path) {
    std::lock_guard<std::mutex> l(g_lock);
    if (path.empty())
        unsetenv("CARES_HOSTS");
    else
        setenv("CARES_HOSTS", path.c_str(), 1);
}

namespace {

// ares_library_init runs once per process, and its status is kept, so a failed init is returned to
// every later caller and never retried.
int InitLibrary() {
    static std::once_flag once;
    static int initStatus = ARES_SUCCESS;
    std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    return initStatus;
}

// A channel for one look-up; ares_destroy ends it.
int OpenChannel(ares_channel* channel) {
    if (int rc = InitLibrary(); rc != ARES_SUCCESS) return rc;
    ares_options opts{};
    // A failing server's answer is the result; no other server is asked.
    opts.flags = ARES_FLAG_NOCHECKRESP;
    // With 2000 ms per try and a single try, a query that gets no reply finishes with a timeout
    // status, and that ends the wait loop in HuxDnsQuery.
    opts.timeout = 2000;
    opts.tries = 1;
    return ares_init_options(channel, &opts, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
}

struct FileAnswer {
    bool done = false;
    int status = ARES_ENOTFOUND;
    HuxDnsAddress address;
};

void OnFileAnswer(void* arg, int status, int, ares_addrinfo* result) {
    auto* r = static_cast<FileAnswer*>(arg);
    r->done = true;
    r->status = status;
    if (status == ARES_SUCCESS && result != nullptr) {
        // Success is restored only when a node of a supported family with a long enough address is
        // found; nodes of other families are skipped.
        r->status = ARES_ENOTFOUND;
        for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
            if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
                r->address.family = 2;
                std::memcpy(r->address.addr, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr,
                            4);
            } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
                r->address.family = 23;
                std::memcpy(r->address.addr,
                            &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
            } else {
                continue;
            }
            r->status = ARES_SUCCESS;
            break;
        }
    }
    if (result != nullptr) ares_freeaddrinfo(result);
}

}  // namespace

uint32_t HuxHostsFileLookup(const std::string& name, uint16_t type, HuxDnsAddress* out) {
    if (InitLibrary() != ARES_SUCCESS) return HUX_DNS_ERROR_NAME;
    // Lookups "f": the hosts file alone (the one CARES_HOSTS names, else the
    // system's); nothing goes on the network, so the answer comes at once.
    ares_options opts{};
    char files[] = "f";
    opts.lookups = files;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &opts, ARES_OPT_LOOKUPS) != ARES_SUCCESS)
        return HUX_DNS_ERROR_NAME;
    ares_addrinfo_hints hints{};
    hints.ai_family = type == HUX_DNS_TYPE_AAAA ? AF_INET6 : AF_INET;
    hints.ai_flags = ARES_AI_ENVHOSTS;
    FileAnswer answer;
    {
        std::lock_guard<std::mutex> l(g_lock);  // the seam changes the environment
        ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, OnFileAnswer, &answer);
    }
    ares_destroy(channel);  // ends a look-up still open, through the callback
    // Any failure, including a name absent from the file or a callback that never ran, becomes
    // HUX_DNS_ERROR_NAME, so HuxHostLookup goes on to DNS.
    if (!answer.done || answer.status != ARES_SUCCESS) return HUX_DNS_ERROR_NAME;
    *out = answer.address;
    return 0;
}

uint32_t HuxHostLookup(const std::string& name, uint16_t type, HuxDnsAddress* out) {
    // Any failure of the file look-up leads on to DNS, not only a missing name; out is written
    // only by the step that succeeds.
    if (HuxHostsFileLookup(name, type, out) == 0) return 0;
    return HuxDnsLookup(name, type, out);
}

uint32_t HuxDnsQuery(const std::string& name, uint16_t type, HuxDnsAddress* out) {
    std::string servers;
    {
        std::lock_guard<std::mutex> l(g_lock);
        servers = g_servers;
    }
    ares_channel channel = nullptr;
    int rc = OpenChannel(&channel);
    if (rc != ARES_SUCCESS) return StatusFromAres(rc);
    // An unparsable server list destroys the channel and returns its mapped status.
    if (!servers.empty() &&
        (rc = ares_set_servers_ports_csv(channel, servers.c_str())) != ARES_SUCCESS) {
        ares_destroy(channel);
        return StatusFromAres(rc);
    }
    QueryResult result;
    ares_query(channel, name.c_str(), 1 /* class IN */, type, OnAnswer, &result);
    while (!result.done) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t n = 0;
        // Each socket slot that c-ares reports becomes one pollfd with the events it waits for;
        // slots with no bits are left out, so n can be 0.
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short ev = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
            if (ev != 0) fds[n++] = {socks[i], ev, 0};
        }
        timeval tv{};
        timeval* t = ares_timeout(channel, nullptr, &tv);
        // The next c-ares deadline in milliseconds; for example, 1 s and 500000 us give 1500. With
        // no deadline the loop wakes every 100 ms.
        int ms = t ? static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) : 100;
        int r = ::poll(fds, n, ms);
        // On a poll timeout or error, processing with no sockets lets c-ares expire the query's
        // timers.
        if (r <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Errors and hang-ups are passed on as readable, so c-ares reads the failure from the
            // socket.
            ares_process_fd(
                channel,
                (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    ares_destroy(channel);
    if (result.status != ARES_SUCCESS) return StatusFromAres(result.status);
    // A successful reply with no A or AAAA record yields HUX_DNS_INFO_NO_RECORDS.
    return FirstAddress(result.answer, out);
}

// Timeouts, server failures, refusals and the three numbers listed are retried; anything else,
// such as a name error or no records, ends the look-up at once.
bool HuxDnsRetryable(uint32_t status) {
    switch (status) {
        case HUX_ERROR_TIMEOUT:
        case HUX_DNS_ERROR_SERVER_FAILURE:
        case HUX_DNS_ERROR_REFUSED:
        case 9554:
        case 9713:
        case 9852:
            return true;
        default:
            return false;
    }
}

uint32_t HuxDnsLookup(const std::string& name, uint16_t type, HuxDnsAddress* out) {
    uint32_t status = 0;
    // tries counts the queries made: a look-up that always times out makes 20 queries with 19
    // pauses of 200 ms between them.
    for (uint32_t tries = 1;; ++tries) {
        status = HuxDnsQuery(name, type, out);
        if (status == 0) return 0;
        if (!HuxDnsRetryable(status) || tries >= HUX_DNS_MAX_TRIES) break;
        HuxTrace(HUX_TRACE_INFO, "Retrying DNSQuery for (%s) due to Error(%d)", name.c_str(),
                 static_cast<int>(status));
        // The sleep function is copied under the lock and called after the lock is released, so a
        // slow seam does not hold g_lock against other look-ups.
        std::function<void(uint32_t)> sleep;
        {
            std::lock_guard<std::mutex> l(g_lock);
            sleep = g_sleep;
        }
        if (sleep)
            sleep(HUX_DNS_RETRY_PAUSE_MS);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(HUX_DNS_RETRY_PAUSE_MS));
    }
    HuxTrace(HUX_TRACE_INFO, "Failed DNSQuery for (%s) due to Error(%d)", name.c_str(),
             static_cast<int>(status));
    return status;
}

}  // namespace hux
