/*
 * Keeps the back-end's configuration in arrays indexed by the key enums, runs the start and stop
 * of its threads and channels, and owns the process singleton created together with its adapter.
 * Values are set by key name through tables generated from the same key list as the enums. Start
 * reads them to build the dispatch thread, the call-rate manager, the socket reader and one
 * channel with a station client per listed port. Channels reach the dispatch thread through Post,
 * guarded by the post lock. Stop tears everything down and deletes the process server.
 */
#include "telephony/phone/CSoftphoneServer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/TelephonyServerSlot.h"
#include "telephony/cpa/CRTPPortAllocator.h"
#include "telephony/phone/CSoftPhoneDispatch.h"
#include "telephony/phone/CSoftphoneAdapter.h"
#include "telephony/phone/CWispSocketReader.h"
#include "telephony/phone/CallRateManager.h"

namespace {

struct BoolKeyInfo {
    const char* key;
    bool def;
    bool settable;
};
struct LongKeyInfo {
    const char* key;
    int32_t def;
    bool gettable;
};

// Each table comes from the same key list as the matching enum in the header, so a table index is
// the enum value. That is why FindBool's result can be compared with SPB_DIAL_TONE and can index
// m_bools.
constexpr BoolKeyInfo kBoolKeys[] = {
#define BOOL_KEY(id, key, def, settable) {key, def, settable != 0},
#define LONG_KEY(id, key, def, gettable)
#define STRING_KEY(id, key)
#include "telephony/phone/SoftphoneKeys.def"
#undef BOOL_KEY
#undef LONG_KEY
#undef STRING_KEY
};
constexpr LongKeyInfo kLongKeys[] = {
#define BOOL_KEY(id, key, def, settable)
#define LONG_KEY(id, key, def, gettable) {key, def, gettable != 0},
#define STRING_KEY(id, key)
#include "telephony/phone/SoftphoneKeys.def"
#undef BOOL_KEY
#undef LONG_KEY
#undef STRING_KEY
};
constexpr const char* kStringKeys[] = {
#define BOOL_KEY(id, key, def, settable)
#define LONG_KEY(id, key, def, gettable)
#define STRING_KEY(id, key) key,
#include "telephony/phone/SoftphoneKeys.def"
#undef BOOL_KEY
#undef LONG_KEY
#undef STRING_KEY
};

// A long key handled outside the tables: its value goes to the RTP port allocator and is not
// stored here.
constexpr const char* kRtpStartKey = "L_SP_CONFIG_RTP_START";

template <class Table, class Name>
int Find(const Table& table, const char* key, Name name) {
    if (key == nullptr) return -1;
    for (size_t i = 0; i < std::size(table); ++i)
        if (std::strcmp(name(table[i]), key) == 0) return static_cast<int>(i);
    return -1;
}
int FindBool(const char* key) {
    return Find(kBoolKeys, key, [](const BoolKeyInfo& k) { return k.key; });
}
int FindLong(const char* key) {
    return Find(kLongKeys, key, [](const LongKeyInfo& k) { return k.key; });
}
int FindString(const char* key) {
    return Find(kStringKeys, key, [](const char* k) { return k; });
}

// The process's server and adapter come and go together, under one lock.
std::recursive_mutex g_singletonLock;
CSoftphoneServer* g_server = nullptr;

}  // namespace

CSoftphoneServer* CSoftphoneServer::Instance() {
    std::lock_guard<std::recursive_mutex> g(g_singletonLock);
    // Creation happens once under the singleton lock. A failed allocation returns null and leaves
    // the slot empty for the next call. A failed adapter is only reported, and the server is still
    // returned.
    if (g_server == nullptr) {
        g_server = new (std::nothrow) CSoftphoneServer();
        if (g_server == nullptr) return nullptr;
        if (!CSoftphoneAdapter::CreateInstance(g_server))
            OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n",
                           "CSoftphoneAdapter::Instance() != NULL", "softphoneserver", 133);
    }
    return g_server;
}

CSoftphoneServer::CSoftphoneServer() {
    for (size_t i = 0; i < std::size(kBoolKeys); ++i) m_bools[i].store(kBoolKeys[i].def);
    for (size_t i = 0; i < std::size(kLongKeys); ++i) m_longs[i].store(kLongKeys[i].def);
}

CSoftphoneServer::~CSoftphoneServer() {
    // This flag is set only between Start and Stop, so after a Stop the channels are already gone
    // and this step is skipped.
    if (m_bChannelsInitialised.load()) {
        // Destroyed without Stop: the threads still go down in order.
        m_channels.ForEach([](CSoftphoneChannel& c) {
            if (IWispClient* client = c.Client()) client->Disconnect();
            c.DestroyClient();
        });
    }
    m_pSocketReader.reset();
    {
        // Stopping under the post lock keeps Post from queueing into a thread that is going down.
        std::lock_guard<std::mutex> g(m_postLock);
        if (m_pDispatch && m_pDispatch->IsRunning()) m_pDispatch->Stop();
        m_pDispatch.reset();
    }
    m_pCallRateManager.reset();
    bool process = false;
    {
        std::lock_guard<std::recursive_mutex> g(g_singletonLock);
        if (g_server == this) {
            g_server = nullptr;
            CSoftphoneAdapter::DestroyInstance();
            process = true;
        }
    }
    // The slot creates the server under its own lock, so it is taken after
    // the singleton lock, never inside it. Until then the slot may still
    // hand this server out, as all through this destructor; after it, the
    // phone type makes a new one.
    if (process) ProcessTelephonyServerSlot().Release(this);
}

// ---- values by key ------------------------------------------------------------

bool CSoftphoneServer::SetBoolValue(const char* key, bool value) {
    const int i = FindBool(key);
    if (i < 0) return false;
    // A non-settable key is refused with a trace line: one for SPB_DIAL_TONE, one for
    // SPB_EDGE_DETECT, and the quick-answer line for any other.
    if (kBoolKeys[i].settable) {
        m_bools[i].store(value);
        return true;
    }
    const char* line = i == SPB_DIAL_TONE ? "(SoftPhS)\tDial tone detection always enabled in NORV."
                       : i == SPB_EDGE_DETECT
                           ? "(SoftPhS)\tEdge detection not supported in NORV."
                           : "(SoftPhS)\tQuick answer detection not supported in NORV.";
    TraceIfEnabled(TRACE_CLASS_PREDICTIVE_DIALER, TRACE_LEVEL_PROC5, 0, "%s", line);
    return false;
}

bool CSoftphoneServer::SetLongValue(const char* key, int32_t value) {
    if (key != nullptr && std::strcmp(key, kRtpStartKey) == 0) {
        CRTPPortAllocator::Instance().SetBase(value);
        return true;
    }
    const int i = FindLong(key);
    if (i >= 0) m_longs[i].store(value);
    // An unknown key is dropped, yet the call still reports success; SetStringValue does the same.
    return true;
}

bool CSoftphoneServer::SetStringValue(const char* key, const char* value) {
    const int i = FindString(key);
    if (i >= 0) {
        std::lock_guard<std::mutex> g(m_stringLock);
        m_strings[i].assign(value != nullptr ? value : "");
    }
    return true;
}

bool CSoftphoneServer::GetBoolValue(const char* key, bool& out) {
    const int i = FindBool(key);
    if (i < 0) return false;
    out = m_bools[i].load();
    return true;
}

bool CSoftphoneServer::GetLongValue(const char* key, int32_t& out) {
    const int i = FindLong(key);
    // A key marked not gettable reads as unknown, though it can still be set.
    if (i < 0 || !kLongKeys[i].gettable) return false;
    out = m_longs[i].load();
    return true;
}

bool CSoftphoneServer::GetStringValue(const char* key, char* buffer, size_t size) {
    const int i = FindString(key);
    if (i < 0 || buffer == nullptr || size == 0) return false;
    std::lock_guard<std::mutex> g(m_stringLock);
    // Truncates to fit, with room for the terminator: size 5 and a stored "abcdefgh" give "abcd".
    const size_t n = std::min(size - 1, m_strings[i].size());
    std::memcpy(buffer, m_strings[i].data(), n);
    buffer[n] = '\0';
    return true;
}

std::string CSoftphoneServer::GetString(SoftphoneStringKey key) const {
    std::lock_guard<std::mutex> g(m_stringLock);
    return m_strings[key];
}

// ---- channels -------------------------------------------------------------------

CSoftphoneChannel* CSoftphoneServer::GetSoftphoneChannel(int32_t index) {
    CSoftphoneChannel* channel = m_channels.Find(index);
    if (channel == nullptr)
        OVLTraceMessage(
            "(SoftPhS)\tWARNING: Invalid channel in SoftphoneServer::GetChannel(): [%d].",
            static_cast<int>(index));
    return channel;
}

CTelephonyChannel* CSoftphoneServer::GetChannel(int32_t index) {
    return GetSoftphoneChannel(index);
}

void CSoftphoneServer::SetChannelRecordingName(int32_t index, uint32_t number) {
    if (CSoftphoneChannel* channel = m_channels.Find(index))
        channel->SetWaveFileName(std::to_string(number));
}

void CSoftphoneServer::SetPortThrottle(double callsPerSecond) {
    m_dPortThrottle.store(callsPerSecond);
    // The rate is always stored, so a later Start uses it. With zero, or before Start, the ticks
    // are left alone.
    if (callsPerSecond == 0 || !m_pCallRateManager) return;
    const int32_t ms = CallRateManager::TickIntervalFor(callsPerSecond);
    OVLTraceMessage(
        "(SoftPhS)\tre-start the call rate manager timer, m_fPortThrottle: [%f], "
        "lMsec: [%d].",
        callsPerSecond, static_cast<int>(ms));
    m_pCallRateManager->RestartTicks(callsPerSecond);
}

void CSoftphoneServer::SetClientFactory(WispClientFactory make) {
    m_makeClient = std::move(make);
}

bool CSoftphoneServer::Post(int32_t id, const void* data, int32_t length) {
    std::lock_guard<std::mutex> g(m_postLock);
    // Returns false before Start and after Stop, when no dispatch thread exists; the message is
    // then not queued.
    if (!m_pDispatch) return false;
    m_pDispatch->QMessage(id, data, length, m_pDispatch->GetName(), -1, -1);
    return true;
}

CThread* CSoftphoneServer::GetDispatchThread() {
    std::lock_guard<std::mutex> g(m_postLock);
    return m_pDispatch.get();
}

bool CSoftphoneServer::HasDispatchThread() {
    std::lock_guard<std::mutex> g(m_postLock);
    return m_pDispatch != nullptr;
}

// ---- start and stop ---------------------------------------------------------------

bool CSoftphoneServer::Start() {
    const int32_t count = GetLong(SPL_NUM_CHANNELS);
    // A zero or negative count refuses to start before any thread exists.
    if (count <= 0) {
        OVLTraceMessage("(SoftPhS)\tError: Start called before number of channels specified.");
        return false;
    }
    // Answer detection is switched off on every Start, even one that then returns false below. For
    // a non-settable key this only writes a trace line.
    SetBoolValue("SP_CONFIG_ANSWER_DETECT", false);
    // A second Start while channels exist returns false and builds nothing more.
    if (m_bChannelsInitialised.load()) return false;

    {
        auto dispatch = std::make_unique<CSoftPhoneDispatch>(&m_channels);
        if (!dispatch->Start(kThreadModeTick, CSoftPhoneDispatch::kTickMs))
            OVLFailMessage("(SoftPhS)\tCould not create message dispatch thread.");
        // The thread is started before it is published under the post lock, so Post only ever sees
        // a started dispatcher. A failed start is only reported.
        std::lock_guard<std::mutex> g(m_postLock);
        m_pDispatch = std::move(dispatch);
    }

    const double throttle = GetPortThrottle();
    m_pCallRateManager = std::make_unique<CallRateManager>(throttle);
    const int32_t tick = m_pCallRateManager->GetTickMs();
    // A throttle of zero or less changes only the trace wording; the manager is made and ticked
    // either way.
    if (throttle > 0)
        OVLTraceMessage(
            "(SoftPhS)\tStart the call rate manager timer, m_fPortThrottle: [%f], "
            "m_dwTickTimeout: [%d].",
            throttle, static_cast<int>(tick));
    else
        OVLTraceMessage(
            "(SoftPhS)\tStart the call throttle timer, m_fPortThrottle: [%f], "
            "m_dwTickTimeout: [%d].",
            throttle, static_cast<int>(tick));
    if (!m_pCallRateManager->StartTicks())
        OVLFailMessage("(SoftPhS)\tCould not create CallRateManager thread");
    // Set before the channels exist, so IsStarted is already true while they are being built.
    m_bStarted.store(true);

    m_pSocketReader = std::make_unique<CWispSocketReader>(this);
    if (!m_pSocketReader->CreateWorkerThread())
        OVLFailMessage("(SoftPhS)\tCould not start wisp socket reader thread.");

    m_channels.Reserve(static_cast<size_t>(count));
    // The list holds one port index per entry, each ended by ';'. For example, "4;7;9;" counts as
    // three phones and gives ports 4, 7 and 9.
    std::string list = GetString(SPS_PORT_INDEXES);
    int32_t phones = 0;
    for (char c : list)
        if (c == ';') ++phones;
    // A mismatch is reported, but the loop still reads count entries.
    if (phones != count)
        OVLFailMessage("(SoftPhS)\tConfigured channels: [%d] do not match CM phone count: [%d].",
                       static_cast<int>(count), static_cast<int>(phones));

    const std::string address = GetString(SPS_SERVER_ADDRESS);
    const int32_t dialerId = GetLong(SPL_DIALER_ID);
    size_t at = 0;
    for (int32_t i = 0; i < count; ++i) {
        const size_t semi = list.find(';', at);
        // Text that is no number counts as port 0.
        const int32_t index = std::atoi(list.substr(at, semi - at).c_str());
        at = semi + 1;
        auto channel = std::make_unique<CSoftphoneChannel>(index, this);
        // The client is made and set up before the dispatch thread can tick it.
        auto setUp = [&](CSoftphoneChannel& c) {
            c.CreateClient(m_makeClient, address.c_str(), dialerId, m_nInstanceNumber);
        };
        // A duplicate index, as in "4;4;", is traced and its channel discarded. The map may then
        // hold fewer channels than count, while the trace below still reports count.
        if (!m_channels.Add(std::move(channel), setUp)) {
            OVLTraceMessage("(SoftPhS)\tPort index: [%d] is listed twice; one channel serves it.",
                            static_cast<int>(index));
            continue;
        }
    }
    OVLTraceMessage("(SoftPhS)\t[%d] softphone channels intialized.", static_cast<int>(count));
    m_bChannelsInitialised.store(true);
    return true;
}

bool CSoftphoneServer::Stop() {
    if (!m_bChannelsInitialised.load()) {
        OVLTraceMessage("(SoftPhS)\tStop called before Start!");
        return false;
    }
    std::vector<int32_t> indexes;
    // Indexes are gathered first because ForEach holds the map while walking it, and Remove erases
    // from it.
    m_channels.ForEach([&](CSoftphoneChannel& c) { indexes.push_back(c.GetPortIndex()); });
    for (int32_t index : indexes) {
        std::unique_ptr<CSoftphoneChannel> channel = m_channels.Remove(index);
        // Each channel is disconnected, then destroyed with its client when the pointer leaves
        // scope. Routing holds the map's lock, so a client is never freed mid-message.
        if (channel && channel->Client() != nullptr) channel->Client()->Disconnect();
    }
    if (m_pSocketReader) m_pSocketReader->StopReader();
    m_pSocketReader.reset();
    {
        std::unique_ptr<CSoftPhoneDispatch> dispatch;
        {
            std::lock_guard<std::mutex> g(m_postLock);
            // The dispatcher is taken out under the lock and stopped outside it. Post returns
            // false from here on and never waits on the thread's shutdown.
            dispatch = std::move(m_pDispatch);
        }
        if (dispatch) dispatch->Stop();
    }
    m_bStarted.store(false);
    if (m_pCallRateManager) {
        m_pCallRateManager->Stop();
        m_pCallRateManager->Clear();
        m_pCallRateManager.reset();
    }
    // Cleared before the self-delete, so the destructor skips its own channel teardown.
    m_bChannelsInitialised.store(false);
    bool process;
    {
        std::lock_guard<std::recursive_mutex> g(g_singletonLock);
        process = g_server == this;
    }
    // Only the process server deletes itself. The destructor then clears the singleton, destroys
    // the adapter and releases the slot, and the caller must not touch this server afterwards.
    if (process) delete this;
    return true;
}
