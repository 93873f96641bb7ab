/*
 * Plays the campaign-manager peer for tests. StartSide listens on loopback for side A or B; an
 * accept thread per side starts a receive thread per connection. Handle logs every payload under
 * m_lock and answers it: the configuration sequence after registration, record batches taken from
 * the scenario's queues, activation and records-ready replies, shaped by the fault set with
 * SetFault. Tests read the log and the served records and wait on m_changed, which is notified
 * after each change. DropSide stops a side's threads and must run before HUXCleanup, which the
 * destructor ensures.
 */
#include "testing/peers/CampaignManagerSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "dialer/cmlink/CMMessages.h"
#include "dialer/cmlink/CMWire.h"

namespace {

// Zero-fills the field and copies at most size - 1 bytes, so longer text is cut short and the
// field always ends in a zero byte.
void SetText(char* field, size_t size, const std::string& text) {
    memset(field, 0, size);
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Writes each word as a 32-bit integer at the next 4-byte offset of a zeroed buffer and drops
// words that do not fit. Payload({710, 0}, 8) fills both words, and Payload({}, 2) is two zero
// bytes.
std::vector<uint8_t> Payload(std::initializer_list<int32_t> words, size_t size) {
    std::vector<uint8_t> out(size);
    size_t at = 0;
    for (int32_t w : words) {
        if (at + 4 <= size) cmwire::PutI32(out.data() + at, w);
        at += 4;
    }
    return out;
}

}  // namespace

// Record ids run on across groups: with 2 groups of 3 records, group 5000 holds ids 1 to 3 and
// group 5001 holds 4 to 6, and record 4's phone is "555" followed by 1000004. Stations start at
// "1000" and dialed numbers at "7000".
CMSimScenario CMSimScenario::Default(int ports, int groups, int recordsPerGroup) {
    CMSimScenario s;
    CMDialerConfig& c = s.config;
    c.MessageType = CM_MSG_DIALER_CONFIG;
    c.DialerID = 1;
    c.PeripheralID = 5001;
    c.HangupTime = 30;
    c.PortThrottle = 5.0;
    SetText(c.PrefixDigits, sizeof c.PrefixDigits, "9");
    SetText(c.LocalAreaCodes, sizeof c.LocalAreaCodes, "617");
    SetText(c.LongdistancePrefix, sizeof c.LongdistancePrefix, "1");
    c.VersionMajor = CM_PROTOCOL_MAJOR;
    c.VersionMinor = CM_PROTOCOL_MINOR;
    c.VersionBuild = CM_PROTOCOL_BUILD;
    c.DialerType = CM_DIALER_TYPE_SIP;
    for (int i = 0; i < ports; ++i) {
        CMPortMapEntry e;
        e.DialerID = 1;
        e.PortNumber = i;
        SetText(e.Station, sizeof e.Station, std::to_string(1000 + i));
        s.ports.push_back(e);
    }
    int32_t recordId = 1;
    for (int g = 0; g < groups; ++g) {
        CMSkillGroupRecord r;
        r.PeripheralNumber = 1;
        r.PeripheralID = 5001;
        r.SkillGroupID = 5000 + g;
        r.OutboundMode = 2;
        r.AgentPercentage = 100;
        r.RecordsToCache = 10;
        r.PortsPerAgent = 1.5;
        r.MaximumLinesPerAgent = 2.0;
        r.NoAnswerRingLimit = 4;
        r.AbandonRate = 3.0;
        SetText(r.CampaignName, sizeof r.CampaignName, "Campaign" + std::to_string(g));
        SetText(r.DialedNumber, sizeof r.DialedNumber, std::to_string(7000 + g));
        s.groups.push_back(r);
        auto& list = s.records[r.SkillGroupID];
        for (int n = 0; n < recordsPerGroup; ++n) {
            CMDialingListRecord d;
            d.DialingListId = recordId++;
            d.CampaignID = g + 1;
            d.QueryRuleID = 1;
            SetText(d.Phone, sizeof d.Phone, "555" + std::to_string(1000000 + d.DialingListId));
            SetText(d.LastName, sizeof d.LastName, "Customer");
            SetText(d.FirstName, sizeof d.FirstName, std::to_string(d.DialingListId));
            d.EndTime = 0x7fffffff;
            list.push_back(d);
        }
    }
    s.callbackConfig.MessageType = CM_MSG_CALLBACK_CONFIG;
    s.callbackConfig.ReserveRetryTime = 60;
    s.callbackConfig.TimeToCheckForRecs = 30;
    s.callbackConfig.NoAnswerRingLimit = 4;
    return s;
}

// When HUXInitialize fails, StartSide refuses every side and the destructor skips HUXCleanup.
CampaignManagerSim::CampaignManagerSim(CMSimScenario scenario) : m_scenario(std::move(scenario)) {
    m_initialized = HUXInitialize(nullptr, 0, 0, 0) == 0;
}

// Both sides are dropped first so that no accept or receive thread still uses the transport when
// it is cleaned up.
CampaignManagerSim::~CampaignManagerSim() {
    DropSide(CMSimSide::A);
    DropSide(CMSimSide::B);
    if (m_initialized) HUXCleanup();
}

// Drops the side first, so starting a running side replaces its listener. The handle and the
// accept thread are stored under one lock, so DropSide sees either both or neither.
bool CampaignManagerSim::StartSide(CMSimSide side, uint16_t port, std::string* error) {
    if (!m_initialized) {
        if (error) *error = "transport not initialised";
        return false;
    }
    DropSide(side);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HUXHANDLE listen = HUX_NO_HANDLE;
    int rc = HUXListen(&local, &listen, 0, nullptr);
    if (rc != 0) {
        if (error) *error = "HUXListen failed: " + std::to_string(rc);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    SideState& s = m_sides[static_cast<int>(side)];
    s.listen = listen;
    s.acceptThread = std::thread([this, side, listen] { AcceptLoop(side, listen); });
    return true;
}

// Takes the side's state out under the lock but closes and joins outside it, because the accept
// and receive loops take m_lock themselves and a join while holding it could wait forever. Closing
// the listener makes HUXAccept fail, which ends the accept loop.
void CampaignManagerSim::DropSide(CMSimSide side) {
    std::thread accept;
    std::vector<std::shared_ptr<Connection>> conns;
    HUXHANDLE listen = HUX_NO_HANDLE;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        SideState& s = m_sides[static_cast<int>(side)];
        listen = s.listen;
        s.listen = HUX_NO_HANDLE;
        accept = std::move(s.acceptThread);
        conns.swap(s.connections);
    }
    if (listen != HUX_NO_HANDLE) HUXClose(listen);
    if (accept.joinable()) accept.join();
    // The accept loop may have added one more connection before it ended.
    {
        std::lock_guard<std::mutex> lock(m_lock);
        SideState& s = m_sides[static_cast<int>(side)];
        for (auto& c : s.connections) conns.push_back(c);
        s.connections.clear();
    }
    // Closing each handle makes its HUXReceive fail, so each receive loop ends and can be joined.
    for (auto& c : conns) HUXClose(c->handle.load());
    for (auto& c : conns)
        if (c->thread.joinable()) c->thread.join();
    m_changed.notify_all();
}

bool CampaignManagerSim::SideUp(CMSimSide side) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sides[static_cast<int>(side)].listen != HUX_NO_HANDLE;
}

size_t CampaignManagerSim::Connections(CMSimSide side) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sides[static_cast<int>(side)].connections.size();
}

void CampaignManagerSim::SetFault(CMSimFault fault, uint32_t answerDelayMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fault = fault;
    m_answerDelayMs = answerDelayMs;
}

// Runs until HUXAccept fails. If the side's listener changed while it waited, because the side was
// dropped or restarted, the new connection is closed and the loop ends.
void CampaignManagerSim::AcceptLoop(CMSimSide side, HUXHANDLE listen) {
    for (;;) {
        HUXHANDLE h = HUX_NO_HANDLE;
        if (HUXAccept(listen, nullptr, nullptr, &h) != 0) return;
        auto conn = std::make_shared<Connection>();
        conn->handle.store(h);
        std::lock_guard<std::mutex> lock(m_lock);
        SideState& s = m_sides[static_cast<int>(side)];
        if (s.listen != listen) {  // dropped meanwhile
            HUXClose(h);
            return;
        }
        // Connections the dialer gave up on end with their threads.
        for (auto it = s.connections.begin(); it != s.connections.end();) {
            // A marked entry's thread set the mark under m_lock and has released that lock, so
            // this join waits only for its return.
            if ((*it)->handle == HUX_NO_HANDLE) {
                if ((*it)->thread.joinable()) (*it)->thread.join();
                it = s.connections.erase(it);
            } else {
                ++it;
            }
        }
        // The thread may start before the entry is pushed, but its first use of m_lock waits until
        // this scope has finished adding it.
        conn->thread = std::thread([this, side, conn] { ReceiveLoop(side, conn); });
        s.connections.push_back(conn);
        m_changed.notify_all();
    }
}

// The buffer holds a 4-byte header and the largest 16-bit payload; the payload length is read from
// the header's first 16 bits. The loop ends when HUXReceive fails, on close or on error.
void CampaignManagerSim::ReceiveLoop(CMSimSide side, std::shared_ptr<Connection> conn) {
    std::vector<uint8_t> packet(4 + 65535);
    HUXHANDLE h = conn->handle.load();
    while (HUXReceive(h, packet.data(), static_cast<uint32_t>(packet.size())) == 0) {
        uint16_t length = cmwire::GetU16(packet.data());
        Handle(side, *conn, packet.data() + 4, length);
    }
    HUXClose(h);
    std::lock_guard<std::mutex> lock(m_lock);
    // Marks the entry for the accept loop to reap (DropSide joins it itself).
    conn->handle = HUX_NO_HANDLE;
    m_changed.notify_all();
}

// Logs the message and takes a copy of the fault and delay under the lock, then answers outside
// it, since sends and the SlowAnswer sleep can block.
void CampaignManagerSim::Handle(CMSimSide side, Connection& conn, const uint8_t* payload,
                                size_t length) {
    int32_t type = CMMessageTypeOf(payload, length);
    CMSimFault fault;
    uint32_t delay;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_received.push_back({side, type, std::vector<uint8_t>(payload, payload + length)});
        fault = m_fault;
        delay = m_answerDelayMs;
    }
    m_changed.notify_all();

    switch (type) {
        case CM_MSG_REGISTRATION:
            // Each connection is configured once, so a repeated registration gets no second
            // configuration. Silence answers nothing at all.
            if (fault == CMSimFault::Silence || conn.configured) break;
            conn.configured = true;
            if (fault == CMSimFault::SlowAnswer)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            // The malformed and wrong-length messages go out ahead of the real configuration, so
            // the dialer meets them first.
            if (fault == CMSimFault::MalformedCounts)
                for (auto& [name, bytes] : MalformedCountMessages()) Send(conn, bytes);
            if (fault == CMSimFault::WrongLengths)
                for (auto& [name, bytes] : WrongLengthMessages()) Send(conn, bytes);
            SendConfiguration(conn);
            break;
        case CM_MSG_RECORD_REQUEST:
            if (fault != CMSimFault::Silence) AnswerRecordRequest(conn, payload, length);
            break;
        case CM_MSG_DIALER_STATUS: {
            // A configured dialer that says it is up (again, after its CTI or
            // telephony side came back) is activated again.
            CMDialerStatus status;
            if (fault == CMSimFault::Silence || !conn.configured ||
                CMDecodeMessage(payload, length, &status) != CMStatus::Ok || status.Status != 3)
                break;
            int32_t activation;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                activation = m_scenario.activationStatus;
            }
            // A 16-byte activation message: type, two zero words, then the scenario's activation
            // status.
            Send(conn, Payload({CM_MSG_ACTIVATION, 0, 0, activation}, 16));
            break;
        }
        case CM_MSG_RECORDS_READY_QUERY: {
            CMRecordsReadyQuery q;
            if (fault == CMSimFault::Silence ||
                CMDecodeMessage(payload, length, &q) != CMStatus::Ok)
                break;
            CMRecordsReadyAnswer a;
            a.MessageType = CM_MSG_RECORDS_READY_ANSWER;
            a.SkillGroupID = q.SkillGroupID;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                auto it = m_scenario.records.find(q.SkillGroupID);
                // True only when the group exists and still has queued records.
                a.RecordsAvailable = it != m_scenario.records.end() && !it->second.empty();
            }
            Send(conn, CMEncodeMessage(a));
            break;
        }
        default:
            break;
    }
}

// Copies every scenario field except the record queues under the lock, then sends in this order:
// config, skill groups in 16s, port map in pieces, an empty map, active dialers, callback config
// when enabled, activation, and congestion when it lies in 0 to 100. With 5 ports at 2 per
// message, that gives maps of 2, 2 and 1, then the empty one.
void CampaignManagerSim::SendConfiguration(Connection& conn) {
    CMSimScenario s;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        s.config = m_scenario.config;
        s.groups = m_scenario.groups;
        s.ports = m_scenario.ports;
        s.portsPerMessage = m_scenario.portsPerMessage;
        s.activeDialers = m_scenario.activeDialers;
        s.sendCallbackConfig = m_scenario.sendCallbackConfig;
        s.callbackConfig = m_scenario.callbackConfig;
        s.activationStatus = m_scenario.activationStatus;
        s.congestion = m_scenario.congestion;
    }
    s.config.MessageType = CM_MSG_DIALER_CONFIG;
    Send(conn, CMEncodeMessage(s.config));

    for (size_t i = 0; i < s.groups.size(); i += 16) {
        CMSkillGroups m;
        m.Groups.assign(s.groups.begin() + i, s.groups.begin() + std::min(i + 16, s.groups.size()));
        Send(conn, CMEncodeSkillGroups(m));
    }
    size_t piece = std::clamp<size_t>(s.portsPerMessage, 1, 200);
    for (size_t i = 0; i < s.ports.size(); i += piece) {
        CMPortMap m;
        m.Entries.assign(s.ports.begin() + i,
                         s.ports.begin() + std::min(i + piece, s.ports.size()));
        Send(conn, CMEncodePortMap(m));
    }
    Send(conn, CMEncodePortMap(CMPortMap{}));  // the map is complete

    Send(conn, Payload({CM_MSG_ACTIVE_DIALERS, 0, 0, s.activeDialers}, 16));
    if (s.sendCallbackConfig) {
        s.callbackConfig.MessageType = CM_MSG_CALLBACK_CONFIG;
        Send(conn, CMEncodeMessage(s.callbackConfig));
    }
    Send(conn, Payload({CM_MSG_ACTIVATION, 0, 0, s.activationStatus}, 16));
    if (s.congestion >= 0 && s.congestion <= 100)
        Send(conn, Payload({CM_MSG_CONGESTION, 0, 0, s.congestion}, 16));
}

// Takes up to RecordsWanted, clamped to 0 to 16, from the front of the group's queue and logs them
// as served. A request for 20 with 3 queued gets 3, and a negative request gets an empty batch.
void CampaignManagerSim::AnswerRecordRequest(Connection& conn, const uint8_t* payload,
                                             size_t length) {
    CMRecordRequest req;
    if (CMDecodeMessage(payload, length, &req) != CMStatus::Ok) return;
    CMCustomerRecords batch;
    batch.SkillGroupID = req.SkillGroupID;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_scenario.records.find(req.SkillGroupID);
        int32_t wanted = std::clamp(req.RecordsWanted, 0, 16);
        while (it != m_scenario.records.end() && !it->second.empty() &&
               static_cast<int32_t>(batch.Records.size()) < wanted) {
            batch.Records.push_back(it->second.front());
            it->second.pop_front();
        }
        m_served.insert(m_served.end(), batch.Records.begin(), batch.Records.end());
    }
    // An empty batch tells the dialer the group has nothing more.
    if (Send(conn, CMEncodeCustomerRecords(batch)) || batch.Records.empty()) return;
    // The link went down under the answer (a side dropped by the test): the
    // records never left, so they are not the dialer's to return.
    std::lock_guard<std::mutex> lock(m_lock);
    // Takes the unsent records back out of the served log and returns them to the front of their
    // queue in their original order, so the next request gets them first.
    for (const CMDialingListRecord& d : batch.Records)
        std::erase_if(m_served, [&](const CMDialingListRecord& r) {
            return r.DialingListId == d.DialingListId;
        });
    auto& list = m_scenario.records[req.SkillGroupID];
    list.insert(list.begin(), batch.Records.begin(), batch.Records.end());
}

// Prefixes a 4-byte header whose first 16 bits carry the payload length, which is why payloads
// over 65535 bytes are refused. sendLock keeps the receive thread's answers and SendToSide from
// interleaving on one connection.
bool CampaignManagerSim::Send(Connection& conn, const std::vector<uint8_t>& payload) {
    if (payload.size() > 65535) return false;
    std::vector<uint8_t> packet(4 + payload.size());
    cmwire::PutU16(packet.data(), static_cast<uint16_t>(payload.size()));
    if (!payload.empty()) memcpy(packet.data() + 4, payload.data(), payload.size());
    std::lock_guard<std::mutex> lock(conn.sendLock);
    return HUXSend(conn.handle.load(), packet.data()) == 0;
}

// Copies the list under the lock so sends run without it, skips connections whose receive loop has
// ended, and reports whether at least one send succeeded.
bool CampaignManagerSim::SendToSide(CMSimSide side, const std::vector<uint8_t>& payload) {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        conns = m_sides[static_cast<int>(side)].connections;
    }
    bool any = false;
    for (auto& c : conns)
        if (c->handle != HUX_NO_HANDLE && Send(*c, payload)) any = true;
    return any;
}

// Each message's count field disagrees with the bytes behind it, for example a count of 2 with
// room for one record.
std::vector<std::pair<std::string, std::vector<uint8_t>>>
CampaignManagerSim::MalformedCountMessages() {
    return {
        {"230 count -1", Payload({CM_MSG_CUSTOMER_RECORDS, -1, 0, 5000}, 16 + 248)},
        {"230 count 2 with one record", Payload({CM_MSG_CUSTOMER_RECORDS, 2, 0, 5000}, 16 + 248)},
        {"230 count 0x7fffffff", Payload({CM_MSG_CUSTOMER_RECORDS, 0x7fffffff, 0, 5000}, 16)},
        {"220 count 3 with one entry", Payload({CM_MSG_PORT_MAP, 3, 0}, 12 + 20)},
        {"220 count 201", Payload({CM_MSG_PORT_MAP, 201}, 4024)},
        {"280 count -2", Payload({CM_MSG_SKILL_GROUPS, -2}, 16 + 248)},
        {"280 count 17", Payload({CM_MSG_SKILL_GROUPS, 17}, 4024)},
        {"510 count 1 without a record", Payload({CM_MSG_CALLBACK_RECORDS, 1}, 16)},
    };
}

// Each message is shorter or longer than its type calls for, down to a 2-byte payload too short
// for a type word.
std::vector<std::pair<std::string, std::vector<uint8_t>>>
CampaignManagerSim::WrongLengthMessages() {
    return {
        {"200 of 100 bytes", Payload({CM_MSG_DIALER_CONFIG}, 100)},
        {"500 of 20 bytes", Payload({CM_MSG_CALLBACK_CONFIG}, 20)},
        {"710 of 8 bytes", Payload({CM_MSG_ACTIVATION, 0}, 8)},
        {"230 of 10 bytes", Payload({CM_MSG_CUSTOMER_RECORDS, 0}, 10)},
        {"two bytes", Payload({}, 2)},
    };
}

std::vector<CMSimReceived> CampaignManagerSim::Received() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
}

size_t CampaignManagerSim::CountOf(int32_t type) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(
        std::count_if(m_received.begin(), m_received.end(),
                      [&](const CMSimReceived& r) { return r.type == type; }));
}

size_t CampaignManagerSim::CountOf(int32_t type, CMSimSide side) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(
        std::count_if(m_received.begin(), m_received.end(),
                      [&](const CMSimReceived& r) { return r.type == type && r.side == side; }));
}

// Decodes the logged customer results; a message that fails to decode is skipped.
std::vector<CMCustomerResult> CampaignManagerSim::Results() const {
    std::vector<CMCustomerResult> out;
    for (const CMSimReceived& r : Received()) {
        CMCustomerResult m;
        if (r.type == CM_MSG_CUSTOMER_RESULT &&
            CMDecodeMessage(r.payload.data(), r.payload.size(), &m) == CMStatus::Ok)
            out.push_back(m);
    }
    return out;
}

std::vector<CMCallbackResult> CampaignManagerSim::CallbackResults() const {
    std::vector<CMCallbackResult> out;
    for (const CMSimReceived& r : Received()) {
        CMCallbackResult m;
        if (r.type == CM_MSG_CALLBACK_RESULT &&
            CMDecodeMessage(r.payload.data(), r.payload.size(), &m) == CMStatus::Ok)
            out.push_back(m);
    }
    return out;
}

// Empties every queue but keeps the groups' keys, so later record requests get empty batches and
// records-ready answers say none.
std::vector<int32_t> CampaignManagerSim::WithdrawUnserved() {
    std::vector<int32_t> ids;
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& [group, list] : m_scenario.records) {
        for (const CMDialingListRecord& d : list) ids.push_back(d.DialingListId);
        list.clear();
    }
    return ids;
}

std::vector<CMDialingListRecord> CampaignManagerSim::Served() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_served;
}

// The predicate runs without the lock, since CountOf takes m_lock. Waking at least every 50 ms
// catches a change made between the check and the wait, and after the deadline the predicate gets
// one last check.
bool CampaignManagerSim::WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                              std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return pred();
        }
    }
}

bool CampaignManagerSim::WaitForCount(int32_t type, size_t count, uint32_t timeoutMs) const {
    return WaitUntil([&] { return CountOf(type) >= count; }, timeoutMs);
}

namespace {

// Binds both a TCP and a UDP socket on any address to the port and closes them at once; either
// bind failing, or a socket that cannot be made, counts as taken.
bool PortIsFree(int32_t port) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (!ok) return false;
    }
    return true;
}

// Holds a lock on the number for the rest of the process: two tests started
// together see the same ports free, and only the lock tells them apart.
bool ClaimInstanceNumber(int32_t n) {
    // The descriptors in this map are never closed, so each flock is held for the life of the
    // process, and claiming a number twice in one process succeeds.
    static std::mutex lock;
    static std::map<int32_t, int> claimed;
    std::lock_guard<std::mutex> guard(lock);
    if (claimed.count(n)) return true;
    const std::string path = "/tmp/pyx-cmsim-instance-" + std::to_string(n) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no shared /tmp: the port check is all there is
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    claimed[n] = fd;
    return true;
}

}  // namespace

// Starts at 525 plus the pid modulo 88 and steps by 7 modulo 88. Since 7 and 88 share no factor,
// all 88 numbers are tried; pid 1000 starts at 557, then 564. When none passes, the loop has come
// back to its start and returns that number.
int32_t CMSimFreeInstanceNumber() {
    constexpr int32_t kFirst = 525, kCount = 88;
    int32_t n = kFirst + static_cast<int32_t>(getpid()) % kCount;
    for (int tries = 0; tries < kCount; ++tries) {
        if (PortIsFree(CMSideAPort(n)) && PortIsFree(CMSideBPort(n)) && ClaimInstanceNumber(n))
            return n;
        n = kFirst + (n - kFirst + 7) % kCount;
    }
    return n;
}
