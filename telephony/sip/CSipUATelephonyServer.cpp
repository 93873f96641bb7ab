/*
 * Holds the dialer's SIP server state as a process-wide singleton, reached through Instance() and
 * ended by Stop(), which deletes it. Configuration arrives as named string, integer and boolean
 * keys matched against static tables, and some keys also push their value on to the packet
 * capture, the RTP port allocator or the heartbeat. Init builds one CSipPort per entry of a binary
 * port map and resolves the local address. Start brings up a CSipUAReader and the optional worker
 * threads, and Stop takes them down in reverse order. Timer ticks fan out to the ports, and a byte
 * total with a quota drives deletion of the oldest recordings; m_csServer guards the ports, the
 * recording list and the CPA-disabled hosts.
 */
#include "telephony/sip/CSipUATelephonyServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "events/CTelephonyEvent.h"
#include "hux/Hux.h"
#include "logging/OVL.h"
#include "logging/OVLPlatformMessages.h"
#include "platform/HostName.h"
#include "platform/LastError.h"
#include "platform/ProtectedData.h"
#include "runtime/CThreadTimer.h"
#include "runtime_base/RegistryKey.h"
#include "telephony/cpa/CRTPPortAllocator.h"
#include "telephony/sip/CPacketCapture.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUAReader.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/sip/SipCoreServices.h"

namespace {

// Pairs a key name with a pointer to the string member it sets, so one loop serves every string
// key.
struct StringKey {
    const char* name;
    std::string CSipUATelephonyServer::*member;
};
struct BoolKey {
    const char* name;
    std::atomic<bool> CSipUATelephonyServer::*member;
};

// Little-endian read regardless of host order: the bytes 01 02 00 00 give 0x0201, that is 513.
uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Created on first use by Instance() and cleared by the destructor, so a later Instance() builds a
// fresh server.
CSipUATelephonyServer* CSipUATelephonyServer::s_pInstance = nullptr;

CSipUATelephonyServer* CSipUATelephonyServer::Instance() {
    if (!s_pInstance) {
        // nothrow new lets an allocation failure reach the failure message instead of throwing.
        s_pInstance = new (std::nothrow) CSipUATelephonyServer();
        if (!s_pInstance)
            OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n",
                           "m_pServerInstance != NULL", "SipServer", 349);
    }
    return s_pInstance;
}

// The working folder defaults to the process's current directory; the capture and the recording
// scan both start from it.
CSipUATelephonyServer::CSipUATelephonyServer() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) {
        m_strWorkingFolder = cwd;
        OVLTraceMessage("(SipServer)\tCurrent directory: [%s].", cwd);
    } else {
        OVLTraceMessage("(SipServer)\tGetCurrentDirectory failed, error: [%d].", errno);
    }
    // When getcwd fails the folder stays empty, so the capture and the scan below work with an
    // empty path.
    m_pCapture = std::make_unique<CPacketCapture>(m_strWorkingFolder);
    InitRecordFiles();
    OVLTraceMessage("(SipServer)\tSize of call result mapping table: [%d].",
                    static_cast<int>(kSipCallResultRows));
    m_pTimer = CThreadTimer::GetInstance();
    if (!m_pTimer)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pTimer != NULL",
                       "SipServer", 255);
    // The tick count between capacity checks follows the throttle held at construction until it is
    // recomputed.
    UpdateCapacityCheckInterval(m_dPortThrottle);
}

CSipUATelephonyServer::~CSipUATelephonyServer() {
    {
        // Ports are destroyed under the server lock so no tick or lookup sees a half-cleared map.
        CCritSecLock lock(m_csServer);
        m_ports.clear();
    }
    if (s_pInstance == this) s_pInstance = nullptr;
    // The password's bytes are overwritten before the string's storage is released.
    platform::SecureZero(m_strDigestPassword.data(), m_strDigestPassword.size());
}

// ---- configuration by key ----

bool CSipUATelephonyServer::SetStringValue(const char* key, const char* value) {
    // Keys in this table are stored on the server and can be read back by GetStringValue; the two
    // capture keys below are only passed on to the capture.
    static const StringKey keys[] = {
        {"S_CONFIG_IP_ADDR_VRQS", &CSipUATelephonyServer::m_strVRQSAddress},
        {"S_CONFIG_IP_ADDR_GW", &CSipUATelephonyServer::m_strGatewayAddress},
        {"S_CONFIG_DIALER_NAME", &CSipUATelephonyServer::m_strDialerName},
        {"S_CONFIG_PORT_INDEXES", &CSipUATelephonyServer::m_strPortIndexes},
    };
    if (!key) return false;
    for (const StringKey& k : keys)
        if (std::strcmp(key, k.name) == 0) {
            // A null value is stored as an empty string, never as a null pointer.
            this->*k.member = value ? value : "";
            return true;
        }
    if (std::strcmp(key, "S_CONFIG_CAPTURE_FILTER") == 0) {
        m_pCapture->SetPortFilter(value ? value : "");
        return true;
    }
    if (std::strcmp(key, "S_CONFIG_CAPTURE_OPTIONS") == 0) {
        m_pCapture->SetOptions(value ? value : "");
        return true;
    }
    return false;
}

// Answers only the four stored keys; the capture keys return false here even though SetStringValue
// accepts them.
bool CSipUATelephonyServer::GetStringValue(const char* key, std::string& value) const {
    if (!key) return false;
    if (!std::strcmp(key, "S_CONFIG_IP_ADDR_VRQS"))
        value = m_strVRQSAddress;
    else if (!std::strcmp(key, "S_CONFIG_IP_ADDR_GW"))
        value = m_strGatewayAddress;
    else if (!std::strcmp(key, "S_CONFIG_DIALER_NAME"))
        value = m_strDialerName;
    else if (!std::strcmp(key, "S_CONFIG_PORT_INDEXES"))
        value = m_strPortIndexes;
    else
        return false;
    return true;
}

namespace {

struct LongKey {
    const char* name;
    std::atomic<int32_t> CSipUATelephonyServer::*member;
};

}  // namespace

// One list feeds the tables of both SetLongValue and GetLongValue, so every integer key that can
// be set can also be read.
#define SIP_LONG_KEYS(X)                                                 \
    X("CONFIG_CA_CNOSIG", m_lCANoSignal)                                 \
    X("CONFIG_CA_CNOANSWER", m_lCANoAnswer)                              \
    X("L_CONFIG_NUM_CHANNELS", m_lNumChannels)                           \
    X("L_CONFIG_DIALER_ID", m_lDialerId)                                 \
    X("L_CONFIG_CPA_ACTIVE_THRESHOLD", m_lCPAActiveThreshold)            \
    X("L_CONFIG_CPA_ANALYSIS_PERIOD", m_lCPAAnalysisPeriod)              \
    X("L_CONFIG_CPA_MIN_SILENCE_PERIOD", m_lCPAMinSilencePeriod)         \
    X("L_CONFIG_CPA_MIN_NOISE_FLOOR", m_lCPAMinNoiseFloor)               \
    X("L_CONFIG_CPA_MAX_NOISE_FLOOR", m_lCPAMaxNoiseFloor)               \
    X("L_CONFIG_CPA_NOISE_THRESHOLD_PERIOD", m_lCPANoiseThresholdPeriod) \
    X("L_CONFIG_CPA_MIN_VALID_SPEECH", m_lCPAMinValidSpeech)             \
    X("L_CONFIG_CPA_MAX_TIME_ANALYSIS", m_lCPAMaxTimeAnalysis)           \
    X("L_CONFIG_CPA_MAX_TERM_TONE_ANALYSIS", m_lCPAMaxTermToneAnalysis)  \
    X("L_CONFIG_CPA_DIALER_TIMEOUT", m_lNoCPADetection)                  \
    X("L_CONFIG_RTP_START", m_lRTPStart)                                 \
    X("L_CONFIG_TOS", m_lTOS)                                            \
    X("L_CONFIG_DIAL_TONE_DELAY", m_lDialToneDelay)                      \
    X("L_CONFIG_SIP_SERVER_PORT_NUMBER", m_lSIPServerPort)               \
    X("L_CONFIG_SIP_DIALER_PORT_NUMBER", m_lSIPDialerPort)               \
    X("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", m_lSIPServerTransportType)   \
    X("L_CONFIG_SIP_SERVER_HB_ENABLE", m_lHBEnabled)                     \
    X("L_CONFIG_SIP_SERVER_HB_INTERVAL", m_lHBInterval)                  \
    X("L_CONFIG_SIP_SERVER_HB_TIMEOUT", m_lHBTimeout)                    \
    X("L_CONFIG_SIP_SERVER_HB_NUMTRIES", m_lHBNumTries)

bool CSipUATelephonyServer::SetLongValue(const char* key, int32_t value) {
#define X(name, member) {name, &CSipUATelephonyServer::member},
    static const LongKey keys[] = {SIP_LONG_KEYS(X)};
#undef X
    if (!key) return false;
    // The capture keys are handled before the table and are not stored on the server, so
    // GetLongValue does not know them.
    if (std::strcmp(key, "L_CONFIG_CAPTURE_ENABLED") == 0) {
        m_pCapture->SetEnabled(value);
        return true;
    }
    if (std::strcmp(key, "L_CONFIG_CAPTURE_TYPE") == 0) {
        m_pCapture->SetType(value);
        return true;
    }
    for (const LongKey& k : keys) {
        if (std::strcmp(key, k.name) != 0) continue;
        // exchange hands back the previous value so the heartbeat can tell a change (0 to 1) from
        // a repeat.
        const int32_t old = (this->*k.member).exchange(value);
        // Enabling starts the heartbeat's timer chain on the dispatch thread.
        if (k.member == &CSipUATelephonyServer::m_lHBEnabled && m_pWorkers)
            m_pWorkers->OnHeartbeatEnable(old, value);
        // The analysed calls take their RTP ports from the shared allocator.
        if (k.member == &CSipUATelephonyServer::m_lRTPStart)
            CRTPPortAllocator::Instance().SetBase(value);
        return true;
    }
    return false;
}

bool CSipUATelephonyServer::GetLongValue(const char* key, int32_t& value) const {
#define X(name, member) {name, &CSipUATelephonyServer::member},
    static const LongKey keys[] = {SIP_LONG_KEYS(X)};
#undef X
    if (!key) return false;
    for (const LongKey& k : keys)
        if (std::strcmp(key, k.name) == 0) {
            value = (this->*k.member).load();
            return true;
        }
    return false;
}

bool CSipUATelephonyServer::SetBoolValue(const char* key, bool value) {
    // Same member-pointer lookup as the string keys; the boolean members are atomics, so reads
    // elsewhere need no lock.
    static const BoolKey keys[] = {
        {"B_CONFIG_DISABLE_CPA", &CSipUATelephonyServer::m_bDisableCPA},
        {"CONFIG_ANSWER_DETECT", &CSipUATelephonyServer::m_bAnswerDetect},
    };
    if (!key) return false;
    for (const BoolKey& k : keys)
        if (std::strcmp(key, k.name) == 0) {
            this->*k.member = value;
            return true;
        }
    return false;
}

bool CSipUATelephonyServer::GetBoolValue(const char* key, bool& value) const {
    if (!key) return false;
    if (!std::strcmp(key, "B_CONFIG_DISABLE_CPA"))
        value = m_bDisableCPA;
    else if (!std::strcmp(key, "CONFIG_ANSWER_DETECT"))
        value = m_bAnswerDetect;
    else
        return false;
    return true;
}

// ---- services ----

void CSipUATelephonyServer::SetCoreServices(ISipPortManager* ports, ISipEventPoster* poster,
                                            ISipCampaignEventReporter* reporter) {
    m_pPortManager = ports;
    m_pPoster = poster;
    m_pReporter = reporter;
}

// Without a settings object both of these checks report true, so their behaviour is on by default.
bool CSipUATelephonyServer::IsLowEnergyCallReporting() const {
    ISipCoreSettings* settings = m_pSettings.load();
    return settings == nullptr || settings->LowEnergyCallReporting();
}

bool CSipUATelephonyServer::IsPianoToneInvalidNumber() const {
    ISipCoreSettings* settings = m_pSettings.load();
    return settings == nullptr || settings->PianoToneAsInvalidNumber();
}

void CSipUATelephonyServer::PostTelephonyEvent(const CTelephonyEvent& event) {
    if (m_pPoster) m_pPoster->PostTelephonyEvent(event);
}

void CSipUATelephonyServer::SetDigestPassword(const std::string& password) {
    platform::SecureZero(m_strDigestPassword.data(), m_strDigestPassword.size());
    m_strDigestPassword = password;
}

std::string CSipUATelephonyServer::GetDigestPassword() const {
    return m_strDigestPassword;
}

// The unreadable flag is only logged later by Start; the password is replaced even when empty, and
// the local copy is wiped.
void CSipUATelephonyServer::LoadDigestPassword(RegistryKey& key) {
    std::string password;
    m_bDigestPasswordUnreadable = !LoadSipDigestPassword(key, password);
    SetDigestPassword(password);
    platform::SecureZero(password.data(), password.size());
}

// ---- media sessions ----

void CSipUATelephonyServer::SetRecordingLimits(int32_t maxRecordingSessions,
                                               int32_t maxMediaTerminationSessions,
                                               int32_t maxPurgeRecordFiles,
                                               int32_t maxAllRecordFiles) {
    // The last two limits are byte amounts for the recording folder: the quota that triggers a
    // purge and how much a purge frees.
    m_lMaxRecordingSessions = maxRecordingSessions;
    m_lMaxMediaTerminationSessions = maxMediaTerminationSessions;
    m_llPurgeAmount = maxPurgeRecordFiles;
    m_llRecordQuota = maxAllRecordFiles;
}

void CSipUATelephonyServer::SetWorkingFolder(const std::string& folder) {
    CCritSecLock lock(m_csServer);
    m_strWorkingFolder = folder;
}

int64_t CSipUATelephonyServer::GetRecordedBytes() const {
    CCritSecLock lock(m_csServer);
    return m_llRecordedBytes;
}

std::vector<CSipUATelephonyServer::RecordFile> CSipUATelephonyServer::GetRecordFiles() const {
    CCritSecLock lock(m_csServer);
    return m_recordFiles;
}

// Rebuilds the list of recordings from the folder but only adds to m_llRecordedBytes, so a caller
// wanting the true total zeroes it first, as PurgeRecordFiles does.
bool CSipUATelephonyServer::InitRecordFiles() {
    // Every name with the shape of the recordings' names.
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "%s*_*_????????_??????.wav", "Port");
    CCritSecLock lock(m_csServer);
    m_recordFiles.clear();
    DIR* dir = ::opendir(m_strWorkingFolder.c_str());
    if (dir == nullptr) {
        OVLTraceMessage("(SipServer)\tInitRecordFiles(): FindFirstFile() failed with error: [%d].",
                        errno);
        return false;
    }
    bool ok = true;
    for (;;) {
        // errno is cleared before each readdir because a null return means either the end of the
        // folder or a failure, and only errno tells them apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                OVLTraceMessage(
                    "(SipServer)\tInitRecordFiles(): FindNextFile() failed with error: [%d].",
                    errno);
                // A read failure keeps the files found so far and reports false.
                ok = false;
            }
            break;
        }
        if (::fnmatch(pattern, e->d_name, 0) != 0) continue;
        struct stat st {};
        const std::string path = m_strWorkingFolder + "/" + e->d_name;
        // Links and folders are not recordings; never follow them.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        RecordFile f;
        f.name = e->d_name;
        // The modification time is kept in nanoseconds so files written within the same second
        // still sort in order.
        f.lastWrite = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        f.size = static_cast<int64_t>(st.st_size);
        m_llRecordedBytes += f.size;
        m_recordFiles.push_back(std::move(f));
    }
    ::closedir(dir);
    return ok;
}

// Each recorded chunk adds to the total; crossing the quota purges at once, inside the same lock.
void CSipUATelephonyServer::AddRecordedBytes(int64_t count) {
    CCritSecLock lock(m_csServer);
    m_llRecordedBytes += count;
    if (m_llRecordedBytes > m_llRecordQuota) PurgeRecordFiles();
}

// Rescans the folder, deletes the oldest recordings until at least m_llPurgeAmount bytes are
// freed, and drops them from the list.
void CSipUATelephonyServer::PurgeRecordFiles() {
    CCritSecLock lock(m_csServer);
    // The total becomes what is on disk now.
    m_llRecordedBytes = 0;
    InitRecordFiles();
    // Oldest first, with the name breaking ties, so the same folder always yields the same
    // deletion order.
    std::sort(m_recordFiles.begin(), m_recordFiles.end(),
              [](const RecordFile& a, const RecordFile& b) {
                  return a.lastWrite != b.lastWrite ? a.lastWrite < b.lastWrite : a.name < b.name;
              });
    // A purge amount of zero leaves only the rescan and sort: nothing is deleted.
    if (m_llPurgeAmount == 0) return;
    int64_t freed = 0;
    size_t removed = 0;
    // Example: a purge amount of 1000 with files of 600, 500 and 700 bytes, oldest first, removes
    // the first two (1100 freed) and keeps the third.
    while (removed < m_recordFiles.size() && freed < m_llPurgeAmount) {
        const RecordFile& f = m_recordFiles[removed++];
        m_llRecordedBytes -= f.size;
        freed += f.size;
        // One that cannot go (still being written) counts as freed all the same.
        const std::string path = m_strWorkingFolder + "/" + f.name;
        if (::unlink(path.c_str()) != 0)
            OVLTraceMessage("(SipServer)\tPurgeRecordFiles(): could not delete [%s], error: [%d].",
                            f.name.c_str(), errno);
    }
    // Only the front entries that were taken are erased, so the list keeps the sorted order of
    // what remains.
    m_recordFiles.erase(m_recordFiles.begin(),
                        m_recordFiles.begin() + static_cast<std::ptrdiff_t>(removed));
    OVLTraceMessage(
        "(SipServer)\tPurgeRecordFiles(): freed [%lld] bytes in [%d] files; [%lld] "
        "bytes remain.",
        static_cast<long long>(freed), static_cast<int>(removed),
        static_cast<long long>(m_llRecordedBytes));
}

namespace {

// compare_exchange_weak reloads n when another thread changed the count, so the test against the
// maximum repeats with the fresh value; with a maximum of 2 and a count of 2 it fails without
// changing anything.
bool TryAddSession(std::atomic<int32_t>& count, int32_t maximum) {
    int32_t n = count.load();
    while (n < maximum)
        if (count.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

// Never takes the count below zero, so an extra release cannot create room beyond the maximum.
void ReleaseSession(std::atomic<int32_t>& count) {
    int32_t n = count.load();
    while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
    }
}

}  // namespace

bool CSipUATelephonyServer::TryAddRecordingSession() {
    return TryAddSession(m_nRecordingSessions, m_lMaxRecordingSessions);
}

bool CSipUATelephonyServer::TryAddMediaTerminationSession() {
    return TryAddSession(m_nMediaTerminationSessions, m_lMaxMediaTerminationSessions);
}

void CSipUATelephonyServer::ReleaseRecordingSession() {
    ReleaseSession(m_nRecordingSessions);
}

void CSipUATelephonyServer::ReleaseMediaTerminationSession() {
    ReleaseSession(m_nMediaTerminationSessions);
}

// Without a factory the port gets no CPA manager.
std::unique_ptr<ISipCPAManager> CSipUATelephonyServer::CreateCPAManager(CSipPort* port) {
    return m_cpaFactory ? m_cpaFactory(port) : nullptr;
}

// ---- local address ----

void CSipUATelephonyServer::SetLocalAddress(const char* address) {
    m_strLocalAddress = address ? address : "";
}

// An address already set, from configuration or an earlier call, is kept and the lookup is
// skipped.
bool CSipUATelephonyServer::ResolveLocalAddress() {
    if (!m_strLocalAddress.empty()) return true;
    // The address the system would send from towards the gateway: on hosts
    // whose name resolves to a loopback alias this is the usable one.
    if (!m_strGatewayAddress.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(m_strGatewayAddress.c_str(), nullptr, &hints, &res) == 0 && res) {
            sockaddr_in to{};
            std::memcpy(&to, res->ai_addr, sizeof to);
            ::freeaddrinfo(res);
            const int32_t port = m_lSIPServerPort;
            // Without a configured server port, 5060 is used for the route lookup.
            to.sin_port = htons(static_cast<uint16_t>(port > 0 ? port : 5060));
            // Connecting a UDP socket sends nothing; it only makes the system choose a route,
            // whose source address getsockname then reports.
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) {
                sockaddr_in me{};
                socklen_t len = sizeof me;
                if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text);
                    m_strLocalAddress = text;
                }
                ::close(fd);
            }
        }
        if (!m_strLocalAddress.empty()) return true;
    }
    // The fallback resolves the host's own name; this is the only path that can return false.
    std::string host;
    PlatformGetComputerName(host);
    HUX_HOST_ADDRESS addr;
    if (HUXGetHostByName(host.c_str(), &addr, AF_INET) != 0) return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, addr.address, text, sizeof text);
    // The copy is capped at 16 characters, which is INET_ADDRSTRLEN for IPv4 text.
    m_strLocalAddress.assign(text, strnlen(text, 16));
    return true;
}

// ---- ports ----

void CSipUATelephonyServer::CreatePort(ISipCorePort* core, int32_t id, const char* station) {
    // The port gets the current reader, which is null before Start.
    auto port = std::make_unique<CSipPort>(this, m_pReader, core);
    if (core) {
        // A port with no core object is still created and mapped, only without owner, station or
        // id set on a core.
        core->SetOwner(SIP_PORT_OWNER_NONE);
        core->SetStationName(station);
        core->SetPortId(id);
    }
    m_ports[id] = std::move(port);  // a repeated id replaces the earlier port
}

// The map's count sits at byte 4 as a little-endian 32-bit value; fewer than 8 bytes or a null map
// give a count of 0.
void CSipUATelephonyServer::Init(const uint8_t* portMap, size_t length) {
    CCritSecLock lock(m_csServer);
    uint32_t count = (portMap && length >= 8) ? ReadLe32(portMap + 4) : 0;
    if (count > static_cast<uint32_t>(SIP_MAX_PORTS))
        OVLFailMessage("(SipServer)\tToo many ports configured: [%d], maximum allowed: [%d].",
                       static_cast<int>(count), SIP_MAX_PORTS);
    if (count == 0) OVLFailMessage("(SipServer)\tDialer port map has not been configured.");
    // Example: 2 ports need at least SIP_PORTMAP_HEADER + 2 * SIP_PORTMAP_ENTRY bytes.
    if (length < SIP_PORTMAP_HEADER + count * SIP_PORTMAP_ENTRY)
        OVLFailMessage("(SipServer)\tDialer port map is truncated: [%d] ports in [%d] bytes.",
                       static_cast<int>(count), static_cast<int>(length));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = portMap + SIP_PORTMAP_HEADER + i * SIP_PORTMAP_ENTRY;
        // Each entry starts with the port id (little-endian), followed by a 16-byte station name
        // at offset 4.
        int32_t id = static_cast<int32_t>(ReadLe32(e));
        // The 20-byte zeroed buffer leaves room for a terminator after the 16 copied bytes.
        char station[20] = {};
        std::memcpy(station, e + 4, 16);  // not always zero-terminated
        ISipCorePort* core = m_pPortManager ? m_pPortManager->GetPort(id) : nullptr;
        CreatePort(core, id, station);
    }
    if (!ResolveLocalAddress())
        OVLFailMessage(
            "CSipUATelephonyServer::Init(): HUXGetHostByName() failed with DNS error: [%d].",
            static_cast<int>(PlatformGetLastError()));
    // The capture is limited to traffic of this host; a port filter is added only when none was
    // configured, using the dialer's SIP port over UDP.
    m_strCaptureHostFilter = "host " + m_strLocalAddress;
    m_pCapture->SetHostFilter(m_strCaptureHostFilter);
    if (m_pCapture->GetFilter(kCaptureTypePort).empty())
        m_pCapture->SetPortFilter("udp port " + std::to_string(m_lSIPDialerPort));
    m_pCapture->StartAtInit();
}

CSipPort* CSipUATelephonyServer::GetSipPort(int32_t portId) {
    CCritSecLock lock(m_csServer);
    auto it = m_ports.find(portId);
    return it == m_ports.end() ? nullptr : it->second.get();
}

// Linear search by station name; with duplicate names the first in id order wins.
CSipPort* CSipUATelephonyServer::GetSipPortByName(const char* station) {
    if (!station) return nullptr;
    CCritSecLock lock(m_csServer);
    for (auto& [id, port] : m_ports)
        if (std::strcmp(port->GetStationName(), station) == 0) return port.get();
    return nullptr;
}

size_t CSipUATelephonyServer::GetPortCount() {
    CCritSecLock lock(m_csServer);
    return m_ports.size();
}

// ---- start and stop ----

bool CSipUATelephonyServer::Start() {
    // A second Start returns false without touching the running reader.
    if (m_bStarted) return false;
    if (m_bDigestPasswordUnreadable)
        OVLTraceMessage(
            "(SipServer)\tStart(): ERROR: the stored SIP digest password [%s] cannot be read; "
            "authentication challenges will fail until it is stored again.",
            SIP_DIGEST_PASSWORD_VALUE);
    ResolveLocalAddress();
    m_pReader = new (std::nothrow) CSipUAReader(this);
    if (!m_pReader) OVLFailMessage("(SipServer)\tCould not create SIP UA reader thread.");
    if (!m_pReader->Initialize() || !m_pReader->StartReaderThread())
        OVLFailMessage("(SipServer)\tCould not start SIP UA reader thread.");
    const double throttle = m_dPortThrottle;
    // The throttle is calls per second turned into a timer period: 2.5 gives 400 ms; a zero or
    // negative throttle falls back to 100 ms.
    int32_t tick = throttle > 0 ? static_cast<int32_t>(1000 / throttle) : 100;
    OVLTraceMessage(
        "(SipServer)\tStart the call throttle timer: port throttle: [%2.1f], timeout: [%d].",
        throttle, tick);
    // The throttle, dispatcher and static routes exist only when a worker object has been
    // supplied.
    if (m_pWorkers) {
        if (!m_pWorkers->StartThrottle(throttle, tick))
            OVLFailMessage("Could not create CallRateManager thread.");
        if (!m_pWorkers->StartDispatcher())
            OVLFailMessage("(SipServer)\tCould not create SIP message dispatch thread.");
        m_pWorkers->LoadStaticRoutes();
    }
    m_bRunning = true;
    m_bStarted = true;
    return true;
}

// Ends by deleting the server itself, so no caller may use the object after this returns.
bool CSipUATelephonyServer::Stop() {
    if (!m_bStarted) {
        OVLTraceMessage("(SipServer)\tStop() called before Start().");
        return false;
    }
    m_bRunning = false;
    OVLTraceMessage("(SipServer)\tStopping SIP reader...");
    // The reader stops first so no SIP callback reaches ports that are about to be cleared.
    bool readerEnded = m_pReader->StopReaderThread();
    OVLTraceMessage("(SipServer)\tStopping SIP throttle...");
    if (m_pWorkers) m_pWorkers->StopThrottle();
    OVLTraceMessage("(SipServer)\tClearing ports...");
    {
        CCritSecLock lock(m_csServer);
        m_ports.clear();
    }
    OVLTraceMessage("(SipServer)\tClosing sniffing tool process...");
    m_pCapture->StopAtExit();
    if (m_pWorkers) m_pWorkers->StopCapture();
    OVLTraceMessage("(SipServer)\tStopping SIP dispatcher...");
    if (m_pWorkers) m_pWorkers->StopDispatcher();
    // A reader whose thread did not end still uses its stack: it is left
    // to the process's end rather than freed under the running thread.
    if (readerEnded) delete m_pReader;
    m_pReader = nullptr;
    OVLTraceMessage("(SipServer)\tStopped.");
    delete this;
    return true;
}

// ---- tick and timers ----

void CSipUATelephonyServer::OnTick() {
    {
        CCritSecLock lock(m_csServer);
        for (auto& [id, port] : m_ports) port->HandleTimerTick();
    }
    // Capacity is checked once every m_nCapacityCheckInterval ticks, not on each tick.
    if (++m_nTickCounter >= m_nCapacityCheckInterval) {
        if (m_pWorkers) m_pWorkers->OnCapacityCheck();
        m_nTickCounter = 0;
    }
    m_pCapture->Watchdog();
    if (m_pWorkers) m_pWorkers->OnCaptureWatchdog();
}

// Remembering the id per heartbeat parameter lets OnTimer recognise its own expiries by id first.
uint32_t CSipUATelephonyServer::SetHeartbeatTimer(CThread* thread, uint32_t intervalMs,
                                                  int32_t parameter) {
    uint32_t id = m_pTimer->SetTimer(thread, intervalMs, parameter);
    if (parameter == SIP_TIMER_HB_SEND)
        m_uHBSendTimer = id;
    else if (parameter == SIP_TIMER_HB_TIMEOUT)
        m_uHBTimeoutTimer = id;
    return id;
}

// Dispatch order: heartbeat timers by id, then a port whose id equals the parameter, and only for
// expiries with id 0 the heartbeat by parameter.
void CSipUATelephonyServer::OnTimer(int32_t parameter, uint32_t timerId) {
    // The heartbeat's own timers are known by id, so a port whose id equals
    // a heartbeat parameter cannot swallow them.
    if (timerId != 0 && timerId == m_uHBSendTimer) {
        // The stored id is cleared before the handler runs, so a timer set anew inside it keeps
        // its new id.
        m_uHBSendTimer = 0;
        if (m_pWorkers) m_pWorkers->OnKeepAliveTimer();
        return;
    }
    if (timerId != 0 && timerId == m_uHBTimeoutTimer) {
        m_uHBTimeoutTimer = 0;
        if (m_pWorkers) m_pWorkers->OnKeepAliveTimeoutTimer();
        return;
    }
    CSipPort* port = nullptr;
    {
        CCritSecLock lock(m_csServer);
        // The port is looked up under the lock but its OnTimer runs after the lock is released.
        auto it = m_ports.find(parameter);
        if (it != m_ports.end()) port = it->second.get();
    }
    if (port) {
        port->OnTimer();
        return;
    }
    if (timerId != 0) return;  // an expiry of a timer that is not the heartbeat's
    if (parameter == SIP_TIMER_HB_SEND && m_pWorkers)
        m_pWorkers->OnKeepAliveTimer();
    else if (parameter == SIP_TIMER_HB_TIMEOUT && m_pWorkers)
        m_pWorkers->OnKeepAliveTimeoutTimer();
}

// ---- hosts without call-progress analysis ----

void CSipUATelephonyServer::UpdateCPADisabledList(const char* host, bool disabled) {
    // Keeps a per-host count of calls without call-progress analysis; re-enabling removes every
    // entry for the host.
    if (!host) return;
    CCritSecLock lock(m_csServer);
    if (!disabled) {
        for (auto it = m_cpaDisabledHosts.begin(); it != m_cpaDisabledHosts.end();) {
            if (it->first == host) {
                OVLTraceMessage("(SipServer)\tUpdateCPADisabledList(): Remove host: [%s].", host);
                it = m_cpaDisabledHosts.erase(it);
            } else {
                ++it;
            }
        }
        return;
    }
    // Only the first matching entry is counted; every thousandth call (1000, 2000, ...) is
    // reported.
    for (auto& entry : m_cpaDisabledHosts) {
        if (entry.first != host) continue;
        ++entry.second;
        if (entry.second % 1000 == 0 && m_pReporter) {
            std::string count = std::to_string(entry.second);
            m_pReporter->ReportEvent2(SIP_EVENT_HOST_WITHOUT_CPA, host, count.c_str(), 480, 10);
        }
        OVLTraceMessage("(SipServer)\tUpdateCPADisabledList(): Update host: [%s], count: [%d].",
                        host, static_cast<int>(entry.second));
        return;
    }
    // A new host goes to the front with a count of 1 and is reported at once.
    m_cpaDisabledHosts.emplace_front(host, 1u);
    OVLTraceMessage("(SipServer)\tUpdateCPADisabledList(): Add host: [%s].", host);
    if (m_pReporter) m_pReporter->ReportEvent2(SIP_EVENT_HOST_WITHOUT_CPA, host, "1", 480, 10);
}

bool CSipUATelephonyServer::IsCPADisabledListEmpty() {
    CCritSecLock lock(m_csServer);
    return m_cpaDisabledHosts.empty();
}

uint32_t CSipUATelephonyServer::GetCPADisabledCount(const char* host) {
    CCritSecLock lock(m_csServer);
    for (auto& entry : m_cpaDisabledHosts)
        if (host && entry.first == host) return entry.second;
    return 0;
}

int32_t CSipUATelephonyServer::LookupCallResult(int32_t sipStatus, int32_t cause,
                                                int32_t callStage) const {
    return ::LookupCallResult(sipStatus, cause, callStage);
}

// Parses "name=42" into 42; text without a second "=" token yields 0, and the text is changed in
// place by strtok_r.
int32_t CSipUATelephonyServer::ParseKeyValue(char* text) {
    if (!text) return 0;
    char* save = nullptr;
    if (!strtok_r(text, "=", &save)) return 0;
    char* value = strtok_r(nullptr, "=", &save);
    // strtol ignores trailing characters, so "12ms" gives 12, and text with no digits gives 0.
    return value ? static_cast<int32_t>(std::strtol(value, nullptr, 10)) : 0;
}

void CSipUATelephonyServer::SetPortThrottle(double throttle) {
    // A throttle of zero is ignored, which keeps the division below from dividing by zero.
    if (throttle == 0) return;
    m_dPortThrottle = throttle;
    // The new throttle is stored even when no throttle thread runs; Start uses it later.
    if (m_pWorkers == nullptr || !m_pWorkers->HasThrottle()) return;
    const int32_t tick = static_cast<int32_t>(1000 / throttle);
    OVLTraceMessage("(SipServer)\tRestart the call throttle timer: port throttle: [%2.1f], msec: [%d].",
                    throttle, tick);
    if (!m_pWorkers->RestartThrottle(throttle, tick))
        OVLTraceMessage("(SipServer)\tCould not restart the call throttle timer.");
}

// Example: a throttle of 2.5 truncates to 2, giving 2500 ticks between capacity checks; anything
// below 1 is treated as 1, giving 5000.
void CSipUATelephonyServer::UpdateCapacityCheckInterval(double throttle) {
    int32_t whole = static_cast<int32_t>(throttle);
    if (whole < 1) whole = 1;
    m_nCapacityCheckInterval = 5000 / whole;
}
