// Host look-ups of the transport on c-ares: the hosts file first, as the
// system resolves, then DNS queries with the retry rule of the host-name
// helper.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace hux {

constexpr uint16_t HUX_DNS_TYPE_A = 1;
constexpr uint16_t HUX_DNS_TYPE_AAAA = 28;

// DNS status numbers the look-up reports (the Windows DNS numbering).
constexpr uint32_t HUX_DNS_ERROR_FORMAT = 9001;
constexpr uint32_t HUX_DNS_ERROR_SERVER_FAILURE = 9002;
constexpr uint32_t HUX_DNS_ERROR_NAME = 9003;
constexpr uint32_t HUX_DNS_ERROR_NOT_IMPLEMENTED = 9004;
constexpr uint32_t HUX_DNS_ERROR_REFUSED = 9005;
constexpr uint32_t HUX_DNS_INFO_NO_RECORDS = 9501;

constexpr uint32_t HUX_DNS_MAX_TRIES = 20;
constexpr uint32_t HUX_DNS_RETRY_PAUSE_MS = 200;

struct HuxDnsAddress {
    uint16_t family = 0;  // 2 IPv4, 23 IPv6
    uint8_t addr[16] = {};
};

// One query for an A or AAAA record, without the hosts file: 0 and the first
// address answered, or a DNS status number.
uint32_t HuxDnsQuery(const std::string& name, uint16_t type, HuxDnsAddress* out);

// Whether a failed query is worth another try.
bool HuxDnsRetryable(uint32_t status);

// The query with up to 20 tries, 200 ms apart, for the retryable failures.
uint32_t HuxDnsLookup(const std::string& name, uint16_t type, HuxDnsAddress* out);

// The hosts file alone: 0 and the name's first address of the type's family,
// else HUX_DNS_ERROR_NAME.
uint32_t HuxHostsFileLookup(const std::string& name, uint16_t type, HuxDnsAddress* out);

// The hosts file, then DNS (HuxDnsLookup) for a name the file lacks.
uint32_t HuxHostLookup(const std::string& name, uint16_t type, HuxDnsAddress* out);

// Test seams: the servers c-ares asks ("host:port,..."; empty: the system's),
// the pause between tries, and the hosts file (empty: the system's; c-ares
// reads the file named by CARES_HOSTS, so this sets that variable).
void HuxSetDnsServers(const std::string& servers);
void HuxSetDnsSleep(std::function<void(uint32_t ms)> sleep);
void HuxSetHostsFile(const std::string& path);

}  // namespace hux
