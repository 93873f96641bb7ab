#include "testing/peers/WholeRoad.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "cti/CTIDictionary.h"
#include "cti/CTIMessages.h"
#include "dialer/cmlink/CCampaignEventReporter.h"
#include "dialer/cmlink/CMMessages.h"
#include "dialer/config/SkillGroupRecord.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CSkillGroup.h"
#include "logging/OVLEventRecord.h"
#include "platform/PerfCounters.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"
#include "telephony/phone/CSoftphoneChannel.h"

namespace road {

namespace {

// The campaign manager's outbound mode of a dedicated group in the dialer's
// mode (SG_MODE_...): the group record carries the former, not the latter.
int32_t OutboundModeOf(int32_t mode) {
    for (int32_t wire = 0;; ++wire) {
        const OutboundModeEntry& e = OutboundModeFor(wire);
        if (e.disable && wire > 0) return mode;  // past the table: sent as given
        if (e.mode == mode && e.type == SG_TYPE_OUTBOUND) return wire;
    }
}

using Clock = std::chrono::steady_clock;

// ThreadSanitizer's exit status after a report (its exitcode option); no
// code of the dialer's exit-code table ends in it.
constexpr int kThreadSanitizerExit = 66;

// The dialer's statistics the ledger keeps, by the names the dump shows.
struct CounterName {
    const char* name;
    int32_t id;
};
constexpr CounterName kCounters[] = {
    {"call attempts", 14},          {"answered", 22},      {"answering machine", 20},
    {"not answered", 24},           {"errors", 26},        {"abandoned", 16},
    {"reservation calls", 18},      {"talking agents", 6}, {"busy customer ports", 8},
    {"busy reservation ports", 10}, {"idle ports", 12},
};

constexpr Outcome kOutcomeOfDigit[10] = {
    Outcome::Live, Outcome::Live,     Outcome::Live,    Outcome::LiveByVerdict, Outcome::Machine,
    Outcome::Busy, Outcome::NoAnswer, Outcome::Failure, Outcome::LowEnergy,     Outcome::Piano,
};

// As uas_gateway_mix.xml answers them.
constexpr GatewayFailure kFailureOfDigit[10] = {
    {503, 34, "NO_DIALTONE"}, {404, 1, "NUMBER_NOT_ALLOCATED"}, {486, 17, "BUSY"},
    {480, 19, "NO_ANSWER"},   {403, 57, "NOT_IN_SERVICE"},      {410, 22, "NUMBER_NOT_ALLOCATED"},
    {500, 44, "NO_DIALTONE"}, {488, 47, "NOT SUPPORTED"},       {438, 41, "INVALID NETWORK MSG"},
    {600, 17, "BUSY"},
};

void SetNumber(BaseMSG& m, uint32_t id, uint32_t value) {
    if (BaseElement* e = m.FindElement(id, 0, false)) e->SetNumber(value);
}

void CopyNumber(BaseMSG& from, BaseMSG& to, uint32_t id) {
    BaseElement* e = from.FindElement(id, 0, false);
    uint32_t value = 0;
    if (e && e->IsPresent() && e->GetNumber(value)) SetNumber(to, id, value);
}

// A skill group's statistics as the agents the simulator plays stand now:
// what the pacing monitor reserves and dials from.
void AnswerStatistics(CtiServerSim& sim, int side, BaseMSG& request, int agents) {
    uint32_t loggedOn = 0, available = 0, reserved = 0, talking = 0, wrapUp = 0;
    for (int i = 0; i < agents; ++i) {
        const int state = sim.AgentState(i);
        if (state < 0 || state == CtiSimAgents::kLogout) continue;
        ++loggedOn;
        available += state == CtiSimAgents::kAvailable;
        reserved += state == CtiSimAgents::kReserved;
        talking += state == CtiSimAgents::kTalking;
        wrapUp += state == CtiSimAgents::kWorkReady;
    }
    QuerySkillGroupStatisticsConfMSG conf;
    CtiServerSim::FillMandatory(conf);
    for (uint32_t id : {CTIElem::InvokeID, CTIElem::PeripheralID, CTIElem::SkillGroupNumber,
                        CTIElem::SkillGroupID})
        CopyNumber(request, conf, id);
    SetNumber(conf, CTIElem::AgentsLoggedOn, loggedOn);
    SetNumber(conf, CTIElem::AgentsAvail, available);
    SetNumber(conf, CTIElem::AgentsPYXAvailable, available);
    SetNumber(conf, CTIElem::AgentsReserved, reserved);
    SetNumber(conf, CTIElem::AgentsTalkingAutoOut, talking);
    SetNumber(conf, CTIElem::AgentsWorkReady, wrapUp);
    sim.Send(side, conf);
}

void SetText(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

bool BindFree(int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A closed TCP connection's wait does not hold the port; a listener does.
    const int on = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

int FreePort(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

std::string Hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int32_t RecordIdOf(const uint8_t* record) {
    CMDialingListRecord rec;
    CMDecode(record, &rec);
    return rec.DialingListId;
}

int32_t CallbackIdOf(const uint8_t* record) {
    CMPersonalCallbackRecord rec;
    CMDecode(record, &rec);
    return WholeRoad::CallbackKey(rec.CallbackListID);
}

// The logging library's keys as an installed node holds them, with the
// defaults the library would take anyway; the trace mask and the component
// classes (the first two user-data bytes) are the run's. Without them the
// dialer's log begins with a warning for each missing key.
std::string LoggingKeys(const std::string& instance, uint32_t traceMask, uint16_t traceClasses) {
    const std::string library = "[Software\\Quorvex Systems, Inc.\\PYX\\" + instance +
                                "\\Dialer\\OVL\\CurrentVersion\\Library";
    std::string keys = library + "]\n\"OVLSystemType\"=dword:00000000\n";
    keys += library + "\\Processes\\Dialer]\n";
    const std::pair<const char*, uint32_t> dwords[] = {
        {"OVLEnableGlobalExceptionHandler", 1},
        {"OVLGenerateSmallMemoryDump", 1},
        {"OVLTraceMask", traceMask},
        {"OVLNTEventLogLevel", 4},
        {"OVLLogFileMax", 1000000},
        {"OVLAllLogFilesMax", 2000000},
        {"OVLLogFileCountMax", 1000},
        {"OVLDebugBreak", 0},
        {"OVLBreakOnInit", 0},
        {"OVLBreakOnExit", 0},
        {"OVLDisplayToScreen", 1},
        {"OVLZipCompressionEnabled", 0},
    };
    for (const auto& [name, value] : dwords)
        keys += "\"" + std::string(name) + "\"=dword:" + Hex8(value) + "\n";
    keys += "\"OVLLogFileLocation\"=\"\"\n";
    // An empty binary value reads as missing: two zero bytes trace no class.
    const uint16_t classes = traceMask != 0 ? traceClasses : 0;
    keys += "\"OVLUserData\"=hex:" + Hex8(classes >> 8u).substr(6) + "," +
            Hex8(classes & 0xffu).substr(6) + "\n";
    return keys;
}

std::string Ids(const std::vector<int32_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size() && i < 20; ++i)
        out += (i ? "," : "") + std::to_string(ids[i]);
    if (ids.size() > 20) out += ",...";
    return out;
}

}  // namespace

Outcome OutcomeOfDigit(int digit) {
    return kOutcomeOfDigit[((digit % 10) + 10) % 10];
}

const GatewayFailure& FailureOfDigit(int digitBeforeLast) {
    return kFailureOfDigit[((digitBeforeLast % 10) + 10) % 10];
}

Outcome OutcomeOfNumber(const std::string& number, const GatewayFailure** failure) {
    const size_t n = number.size();
    const Outcome o = n == 0 ? Outcome::Live : OutcomeOfDigit(number[n - 1] - '0');
    if (failure != nullptr)
        *failure = o == Outcome::Failure && n >= 2 ? &FailureOfDigit(number[n - 2] - '0') : nullptr;
    return o;
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Live:
            return "live voice";
        case Outcome::LiveByVerdict:
            return "live voice (gateway verdict)";
        case Outcome::Machine:
            return "answering machine";
        case Outcome::Busy:
            return "busy";
        case Outcome::NoAnswer:
            return "no answer";
        case Outcome::Failure:
            return "failure status";
        case Outcome::LowEnergy:
            return "low energy (gateway verdict)";
        case Outcome::Piano:
            return "piano tone (gateway verdict)";
    }
    return "?";
}

std::string SanitizerReport(const std::string& output, size_t lines) {
    static constexpr const char* kMarkers[] = {"WARNING: ThreadSanitizer",
                                               "ERROR: AddressSanitizer", "runtime error:"};
    size_t first = std::string::npos;
    size_t reports = 0;
    for (const char* marker : kMarkers)
        for (size_t at = output.find(marker); at != std::string::npos;
             at = output.find(marker, at + 1)) {
            ++reports;
            first = std::min(first, at);
        }
    if (reports == 0) return "";
    const size_t lineStart = output.rfind('\n', first);
    size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    size_t to = from;
    for (size_t n = 0; n < lines && to < output.size(); ++n) {
        const size_t end = output.find('\n', to);
        to = end == std::string::npos ? output.size() : end + 1;
    }
    return std::to_string(reports) + (reports == 1 ? " report" : " reports") + ", the first:\n" +
           output.substr(from, to - from);
}

std::optional<ReferredCall> ReferOf(const std::string& message) {
    static const std::regex referTo("\\nRefer-To:\\s*<?sip:([^@>;]+)@", std::regex::icase);
    static const std::regex to("\\nTo:\\s*<?sip:([^@>;]+)@", std::regex::icase);
    static const std::regex callId("\\nCall-ID:\\s*(\\S+)", std::regex::icase);
    std::smatch target, customer, id;
    if (!std::regex_search(message, target, referTo) || !std::regex_search(message, customer, to) ||
        !std::regex_search(message, id, callId))
        return std::nullopt;
    return ReferredCall{id[1], target[1], customer[1]};
}

MatchingLines LinesContaining(const std::string& output, const std::string& text) {
    MatchingLines m;
    if (text.empty()) return m;
    for (size_t at = output.find(text); at != std::string::npos;) {
        const size_t start = output.rfind('\n', at);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        const size_t end = output.find('\n', at);
        if (m.count++ == 0)
            m.first = output.substr(from, end == std::string::npos ? end : end - from);
        if (end == std::string::npos) break;
        at = output.find(text, end);
    }
    return m;
}

std::string Ledger::Describe() const {
    std::ostringstream s;
    s << returnedOnce << " of " << records << " records returned exactly once";
    if (!missing.empty()) s << "; never returned: " << Ids(missing);
    if (!repeated.empty()) s << "; returned twice or more: " << Ids(repeated);
    if (!strangers.empty()) s << "; unknown records returned: " << Ids(strangers);
    if (!dialerAlive) {
        s << "; the dialer died";
        if (dialerExit != -1) s << " (exit " << dialerExit << ")";
    }
    if (!gatewayAlive) s << "; SIPp died";
    if (busyPortsAtEnd != 0) s << "; busy ports at the end: " << busyPortsAtEnd;
    for (const std::string& p : busyNetworkPorts) s << "; still held: " << p;
    if (!sanitizerReport.empty()) s << "; a sanitizer reported in the dialer: " << sanitizerReport;
    return s.str();
}

WholeRoad::WholeRoad(Options options) : m_options(std::move(options)) {}

WholeRoad::~WholeRoad() {
    m_stopBridge = true;
    if (m_bridge.joinable()) m_bridge.join();
    m_mr.reset();
    JoinTransfers();
    m_sipp.Stop();
    m_station.reset();
    m_tftp.reset();
    // The node manager's simulator kills a node still running.
    m_cti.Stop();
    m_systemLog.reset();
    if (!m_instance.empty())
        shm_unlink(ShmName("Global\\" + m_instance + "-Dialer-QMDialer_SIP").c_str());
    if (m_ownDir) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

bool WholeRoad::Start(std::string* error) {
    if (m_options.workDir.empty()) {
        char tmpl[] = "/tmp/pyxroadXXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            *error = "mkdtemp failed";
            return false;
        }
        m_dir = tmpl;
        m_ownDir = std::getenv("PYX_KEEP_ROAD") == nullptr;
    } else {
        m_dir = m_options.workDir;
    }
    std::filesystem::create_directories(m_dir + "/run");
    std::filesystem::create_directories(m_dir + "/root");
    // The store and the runtime folder are this run's own, in this process
    // (which seeds the store) as in the dialer.
    if (std::getenv("PYX_RUNTIME_DIR") == nullptr)
        setenv("PYX_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
    if (std::getenv("PYX_REGISTRY") == nullptr)
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
    // The node's event log, as the machine of an installed node has one; a
    // kept run keeps its entries beside the dialer's log.
    m_systemLog =
        std::make_unique<SystemLogSim>(m_dir + "/run/eventlog.sock", m_dir + "/eventlog.log");
    if (m_systemLog->Start()) setenv("PYX_EVENT_LOG", m_systemLog->SocketPath().c_str(), 1);
    m_instance =
        m_options.instance.empty() ? "road" + std::to_string(getpid()) : m_options.instance;
    m_instanceNumber = CMSimFreeInstanceNumber();
    m_mrPort = FreePort(SOCK_STREAM);

    // The campaign.
    CMSimScenario scenario =
        CMSimScenario::Default(m_options.ports, static_cast<int>(m_options.groups.size()), 0);
    int32_t recordId = 1;
    for (size_t g = 0; g < m_options.groups.size(); ++g) {
        const GroupPlan& plan = m_options.groups[g];
        CMSkillGroupRecord& r = scenario.groups[g];
        r.OutboundMode = OutboundModeOf(plan.mode);
        r.PortsPerAgent = plan.portsPerAgent;
        r.MaximumLinesPerAgent = std::max(2.0, plan.portsPerAgent);
        // Answering-machine detection on, as a campaign that hears the
        // gateway's verdicts runs.
        r.IPAnswerDetectEnabled = 1;
        r.CPAOff = 0;
        r.TransferToIVREnabled = plan.ivr ? 1 : 0;
        r.IVRPortCount = plan.ivr ? std::max<int32_t>(plan.ivrPorts, 1) : 0;
        if (plan.ivr) SetText(r.IVRExt, sizeof r.IVRExt, "8800");
        SetText(r.CampaignName, sizeof r.CampaignName, plan.name);
        m_groupName[r.SkillGroupID] = plan.name;
        auto& list = scenario.records[r.SkillGroupID];
        int earlier[10] = {};  // the group's numbers so far by last digit
        for (int n = 0; n < plan.records; ++n, ++recordId) {
            CMDialingListRecord d;
            d.DialingListId = recordId;
            d.CampaignID = static_cast<int32_t>(g) + 1;
            d.QueryRuleID = 1;
            const int digit = plan.digits.empty()
                                  ? recordId % 10
                                  : plan.digits[static_cast<size_t>(n) % plan.digits.size()];
            char phone[16];
            const int last = ((digit % 10) + 10) % 10;
            std::snprintf(phone, sizeof phone, "555%05d%d%d", recordId % 100000,
                          earlier[last]++ % 10, last);
            SetText(d.Phone, sizeof d.Phone, phone);
            SetText(d.LastName, sizeof d.LastName, "Customer");
            SetText(d.FirstName, sizeof d.FirstName, std::to_string(recordId));
            d.EndTime = 0x7fffffff;
            list.push_back(d);
            m_groupOfRecord[recordId] = plan.name;
        }
    }
    m_records = m_groupOfRecord.size();
    // The ports keep their numbers 0..n-1, as the allocation's round robin
    // needs; the stations' registered names may then repeat (an instance
    // number of three digits pushes the last digit out of the 12 characters),
    // which the simulator takes as distinct connections.
    if (m_options.dialerType == 2) scenario.config.DialerType = 2;
    if (m_options.setupCampaign) m_options.setupCampaign(scenario);
    for (const CMSkillGroupRecord& r : scenario.groups)
        m_groupSelectors.insert(
            std::string(r.DialedNumber, strnlen(r.DialedNumber, sizeof r.DialedNumber)));
    const std::vector<CMPortMapEntry> portMap = scenario.ports;
    m_cm = std::make_unique<CampaignManagerSim>(std::move(scenario));

    // The CTI server: every station of the port map is known.
    if (!m_cti.Start(*error)) return false;
    m_cti.SetResponder(QueryDeviceInfoReqMSG::kType,
                       [](CtiServerSim& sim, int side, BaseMSG& request) {
                           QueryDeviceInfoConfMSG conf;
                           conf.SetUINT(CTIElem::InvokeID, request.GetUINT(CTIElem::InvokeID));
                           conf.SetUSHORT(CTIElem::TypeOfDevice, 255);
                           sim.Send(side, conf);
                       });
    if (m_options.agents.count > 0) {
        m_cti.SetAgents(m_options.agents);
        const int agents = m_options.agents.count;
        m_cti.SetResponder(QuerySkillGroupStatisticsReqMSG::kType,
                           [agents](CtiServerSim& sim, int side, BaseMSG& request) {
                               AnswerStatistics(sim, side, request, agents);
                           });
    }
    if (m_options.setupCti) m_options.setupCti(m_cti);

    if (m_options.dialerType == 2) {
        if (!StartStations(portMap, error)) return false;
    } else if (!StartGateway(error)) {
        return false;
    }

    if (!SeedStore(error)) return false;
    const uint16_t portA = static_cast<uint16_t>(CMSideAPort(m_instanceNumber));
    if (!m_cm->StartSide(CMSimSide::A, portA, error)) return false;
    if (!StartDialer(error)) return false;
    if (m_options.agents.count > 0) m_bridge = std::thread([this] { BridgeTransfers(); });
    return WaitReady(error);
}

bool WholeRoad::StartStations(const std::vector<CMPortMapEntry>& portMap, std::string* error) {
    StationSimOptions o;
    o.outcomeOf = m_options.stationOutcome;
    if (!m_options.stationAudio.empty()) o.rtpAudio = m_options.stationAudio;
    m_station = std::make_unique<StationServerSim>(o);
    m_tftp = std::make_unique<StationTftpSim>();
    if (!m_station->Start() || !m_tftp->Start()) {
        *error = "the station server or its TFTP simulator did not start";
        return false;
    }
    const std::string file = station_sim::DeviceConfigXml({{"127.0.0.1", m_station->Port(), 1}});
    for (const CMPortMapEntry& port : portMap)
        m_tftp->SetFile(
            "DVK" +
                CSoftphoneChannel::DeviceName(m_instanceNumber, port.DialerID, port.PortNumber) +
                ".cnf.xml",
            file);
    return true;
}

bool WholeRoad::StartGateway(std::string* error) {
    peers::SippOptions sipp;
    sipp.scenario = m_options.sippScenario.empty()
                        ? std::string(PYX_SOURCE_DIR) + "/testing/peers/sipp/uas_gateway_mix.xml"
                        : m_options.sippScenario;
    // The transfers to agents are read from its message trace.
    sipp.quiet = m_records > 200 && m_options.agents.count == 0;
    sipp.tcp = m_options.tcp;
    // The runner's own global time-out would end a long campaign.
    sipp.args = {"-timeout", "1800s"};
    if (!m_sipp.Start(sipp) || !m_sipp.WaitReady(10000)) {
        *error = "SIPp did not start: " + m_sipp.ScreenLog();
        return false;
    }
    return true;
}

bool WholeRoad::SeedStore(std::string* error) {
    // The dialer's own SIP port is its base plus the instance number.
    for (int tries = 0; tries < 20 && m_sipPort <= m_instanceNumber; ++tries) {
        m_sipPort = FreePort(m_options.tcp ? SOCK_STREAM : SOCK_DGRAM);
        if (m_options.tcp && !BindFree(SOCK_DGRAM, m_sipPort)) m_sipPort = 0;
    }
    std::string seed =
        ReadFile(std::string(PYX_SOURCE_DIR) + "/dialer/tests/data/dialer-store.reg");
    for (size_t at; (at = seed.find("\\inst1\\")) != std::string::npos;)
        seed.replace(at, 7, "\\" + m_instance + "\\");
    auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = seed.find(from);
        if (at != std::string::npos) seed.replace(at, from.size(), to);
    };
    replace("\"InstanceNumber\"=dword:00000001",
            "\"InstanceNumber\"=dword:" + Hex8(static_cast<uint32_t>(m_instanceNumber)));
    replace("\"MRPort\"=dword:00009c40",
            "\"MRPort\"=dword:" + Hex8(static_cast<uint32_t>(m_mrPort)));
    const std::string key = "[Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance + "\\Dialer]\n";
    seed += key;
    seed += "\"CaptureEnabled\"=dword:00000000\n";
    seed += "\"SIPServerAddress\"=\"127.0.0.1\"\n";
    seed += "\"SIPServerPortNumber\"=dword:" + Hex8(static_cast<uint32_t>(m_sipp.Port())) + "\n";
    seed += "\"SIPDialerPortBaseNumber\"=dword:" +
            Hex8(static_cast<uint32_t>(m_sipPort - m_instanceNumber)) + "\n";
    seed += std::string("\"SIPServerTransportType\"=dword:0000000") + (m_options.tcp ? "2" : "1") +
            "\n";
    seed += "\"EnableHeartBeat\"=dword:00000001\n\"HBInterval\"=dword:00000005\n";
    seed += "\"CTIServerA\"=\"127.0.0.1\"\n\"CTIServerPortA\"=dword:" + Hex8(m_cti.Port(0)) + "\n";
    seed += "\"CTIServerB\"=\"127.0.0.1\"\n\"CTIServerPortB\"=dword:" + Hex8(m_cti.Port(1)) + "\n";
    seed +=
        "\"TimeToRingCustomer\"=dword:" + Hex8(static_cast<uint32_t>(m_options.ringSeconds)) + "\n";
    if (m_tftp) {
        seed += "\"DialerType\"=dword:00000002\n\"RQSServerAddress\"=\"127.0.0.1\"\n";
        seed += "\"RQSTFTPPort\"=dword:" + Hex8(m_tftp->Port()) + "\n";
    }
    for (const std::string& line : m_options.dialerValues) seed += line + "\n";
    seed += LoggingKeys(m_instance, m_options.traceMask, m_options.traceClasses);
    std::string why;
    if (reg::RegImportText(reg::HKEY_LOCAL_MACHINE, seed, false, &why) != reg::ERROR_SUCCESS) {
        *error = "the store could not be seeded: " + why;
        return false;
    }
    return true;
}

bool WholeRoad::StartDialer(std::string* error) {
    std::vector<std::string> args = {
        "Dialer", "CLEAN", "SIMPLEX", "A", m_dir + "/root", "1", "PYX\\" + m_instance + "\\Dialer"};
    NodeManagerSim::Launch launch{m_options.dialerProgram, args, {}, m_dir + "/dialer.log"};
    launch.env = {{"PYX_RUNTIME_DIR", std::getenv("PYX_RUNTIME_DIR")},
                  {"PYX_REGISTRY", std::getenv("PYX_REGISTRY")}};
    if (!m_node.Start(launch, error)) return false;
    if (!m_node.WaitReady(m_options.startBoundMs) || !m_node.Connect(error)) {
        *error = "the dialer did not come up: " + *error;
        return false;
    }
    return true;
}

bool WholeRoad::ConnectMediaRouting(uint32_t boundMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
    while (Clock::now() < end) {
        MRSimOptions o;
        o.port = static_cast<uint16_t>(m_mrPort);
        o.autoHeartbeat = true;
        auto mr = std::make_unique<MediaRoutingSim>(o);
        MRSimAnswer answer;
        answer.agent = m_options.agents.firstSkillTarget;
        answer.label = m_options.ivrLabel;
        mr->SetDefaultAnswer(answer);
        MediaRoutingSim* raw = mr.get();
        mr->SetNewTaskHook([this, raw](const MRSimNewTask& task) { ChooseAnswer(task, *raw); });
        if (m_options.setupMediaRouting) m_options.setupMediaRouting(*mr);
        if (mr->Connect() && mr->OpenSession()) {
            m_mr = std::move(mr);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

void WholeRoad::ChooseAnswer(const MRSimNewTask& task, MediaRoutingSim& mr) {
    MRSimAnswer answer;
    answer.label = m_options.ivrLabel;
    const bool ivr = task.scriptSelector == "8800";
    // A group's reservation names that group (the simulator's default); a
    // personal callback asks for its agent, for a port of the callback group.
    if (!ivr && m_groupSelectors.count(task.scriptSelector) == 0)
        answer.skillGroup = kCallbackSkillGroupID;
    if (!ivr && m_options.agents.count > 0) {
        std::lock_guard<std::mutex> g(m_chooseLock);
        const auto now = Clock::now();
        int chosen = -1;
        for (int i = 0; i < m_options.agents.count && chosen < 0; ++i) {
            auto it = m_named.find(i);
            if (m_cti.AgentState(i) == CtiSimAgents::kAvailable &&
                (it == m_named.end() || now - it->second > std::chrono::seconds(5)))
                chosen = i;
        }
        if (chosen < 0) {
            answer.fail = true;  // nobody free: the dialer asks again later
        } else {
            m_named[chosen] = now;
            answer.agent = m_options.agents.firstSkillTarget + chosen;
            answer.label = m_cti.AgentInstrument(chosen);
        }
    }
    mr.QueueAnswer(answer);
    if (m_station && ivr && task.hasPhoneNumber) SwitchTransfer(task.phoneNumber);
}

void WholeRoad::SwitchTransfer(const std::string& phone) {
    // The station client leaves a blind transfer to the switch and waits for
    // its first line to go on hook; the switch here clears the line a while
    // after the route point's answer, well inside the dialer's transfer bound.
    std::lock_guard<std::mutex> g(m_chooseLock);
    m_transfers.emplace_back([this, phone] {
        for (int i = 0; i < 40 && !m_stopBridge; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (m_stopBridge) return;
        StationServerSim& station = *m_station;
        for (size_t c = 0; c < station.AcceptedCount(); ++c) {
            const std::string dialled = station.Dialled(c);
            if (dialled.size() >= phone.size() && dialled.ends_with(phone))
                station.SendTo(c, station_sim::CallState(station_sim::kCallStateOnHook, 1,
                                                         station.CallRef(c)));
        }
    });
}

void WholeRoad::JoinTransfers() {
    m_stopBridge = true;
    std::vector<std::thread> transfers;
    {
        std::lock_guard<std::mutex> g(m_chooseLock);
        transfers.swap(m_transfers);
    }
    for (std::thread& t : transfers) t.join();
}

void WholeRoad::BridgeTransfers() {
    std::string path;
    std::streamoff offset = 0;
    std::string pending;
    while (!m_stopBridge) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (path.empty()) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(m_sipp.WorkDir(), ec))
                if (e.path().string().ends_with("_messages.log")) path = e.path().string();
            if (path.empty()) continue;
        }
        std::ifstream in(path, std::ios::binary);
        in.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += static_cast<std::streamoff>(chunk.size());
        pending += chunk;
        // Whole messages only: each ends where the next trace header starts.
        size_t at;
        while ((at = pending.find("\nREFER sip:")) != std::string::npos) {
            // A message ends at its blank line (CRLF as sent, or LF).
            const size_t end =
                std::min(pending.find("\n\n", at + 1), pending.find("\n\r\n", at + 1));
            if (end == std::string::npos) break;
            const std::string message = pending.substr(at, end - at + 1);
            pending.erase(0, end);
            const std::optional<ReferredCall> refer = ReferOf(message);
            if (!refer) continue;
            if (!m_referred.insert(refer->callId).second) continue;  // a retransmission
            for (int i = 0; i < m_options.agents.count; ++i)
                if (m_cti.AgentInstrument(i) == refer->target)
                    m_cti.DeliverCustomer(i, refer->customer);
        }
        if (pending.size() > (1u << 16) && pending.find("\nREFER sip:") == std::string::npos)
            pending.erase(0, pending.size() - 16);
    }
}

bool WholeRoad::ReconnectMediaRouting(uint32_t boundMs) {
    if (m_mr) m_mr->Close();
    m_mr.reset();
    return ConnectMediaRouting(boundMs);
}

bool WholeRoad::WaitReady(std::string* error) {
    const auto end = Clock::now() + std::chrono::milliseconds(m_options.startBoundMs);
    auto left = [&] {
        return static_cast<uint32_t>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
    };
    if (!m_cm->WaitForCount(CM_MSG_REGISTRATION, 1, left())) {
        *error = "the dialer never registered with the campaign manager";
        return false;
    }
    if (!ConnectMediaRouting(left())) {
        *error = "the media-routing simulator could not open its session";
        return false;
    }
    const std::string ports = "[Ports C:" + std::to_string(m_options.ports) +
                              ",R:" + std::to_string(m_options.ports) + ",";
    while (Clock::now() < end) {
        int status = 0;
        if (m_node.WaitExit(0, &status)) {
            *error = "the dialer ended while starting: status " + std::to_string(status);
            m_dialerDied = true;
            return false;
        }
        const std::string title = StatusTitle();
        if (title.find(ports) != std::string::npos && title.find("[MR-A]") != std::string::npos &&
            title.find("[SIP-A]") != std::string::npos && title.find("-Act]") != std::string::npos)
            return true;
        // The peripheral comes on-line, and each activation checks the stations anew.
        if (m_cti.OpenCount(m_cti.ActiveSide()) >= 1) {
            ClientSessionOpenedEventMSG opened;
            opened.SetSTRING(432, "simulator");  // ClientID
            opened.SetSTRING(434, "simulator");  // ClientSignature
            m_cti.Send(-1, opened);
            m_ctiOpensAnnounced[m_cti.ActiveSide()] = m_cti.OpenCount(m_cti.ActiveSide());
            std::vector<uint8_t> words(16, 0);
            const int32_t w[4] = {CM_MSG_ACTIVATION, 0, 0, 4};
            for (int i = 0; i < 16; ++i)
                words[static_cast<size_t>(i)] =
                    static_cast<uint8_t>(uint32_t(w[i / 4]) >> (8 * (i % 4)));
            m_cm->SendToSide(CMSimSide::A, words);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    *error = "the dialer was not ready in time; status line: [" + StatusTitle() + "]";
    return false;
}

std::string WholeRoad::StatusTitle() const {
    int err = 0;
    auto section =
        SharedMemory::Open(ShmName("Global\\" + m_instance + "-Dialer-QMDialer_SIP"), 256, &err);
    if (!section) return "";
    const char* text = reinterpret_cast<const char*>(section->Data());
    return std::string(text, strnlen(text, 256));
}

std::map<std::string, int32_t> WholeRoad::Counters() const {
    std::map<std::string, int32_t> out;
    int err = 0;
    auto block = PerfCounterBlock::Open(m_instance, &err);
    if (!block) return out;
    for (const CounterName& c : kCounters) {
        int32_t v = 0;
        if (block->Get(c.id, &v)) out[c.name] = v;
    }
    return out;
}

int32_t WholeRoad::Counter(const char* name) const {
    auto all = Counters();
    auto it = all.find(name);
    return it == all.end() ? -1 : it->second;
}

std::string WholeRoad::GroupOfRecord(int32_t id) const {
    auto it = m_groupOfRecord.find(id);
    return it == m_groupOfRecord.end() ? "?" : it->second;
}

Progress WholeRoad::Snapshot() const {
    Progress p;
    p.records = m_records;
    p.served = m_cm->Served().size();
    for (const CMCustomerResult& r : m_cm->Results()) {
        ++p.returned;
        ++p.results[CallResultName(r.CallResult)];
    }
    for (const CMCallbackResult& r : m_cm->CallbackResults()) {
        ++p.returned;
        ++p.results[CallResultName(r.CallResult)];
    }
    auto counters = Counters();
    p.callsUp = counters["busy customer ports"];
    p.agentsTalking = counters["talking agents"];
    p.attempts = counters["call attempts"];
    return p;
}

void WholeRoad::AnnounceCtiSession() {
    // The CTI server tells its clients of each session that opens; a session
    // opened again after a side switch brings the peripheral back on-line.
    const int side = m_cti.ActiveSide();
    const int opens = m_cti.OpenCount(side);
    if (opens <= m_ctiOpensAnnounced[side]) return;
    m_ctiOpensAnnounced[side] = opens;
    ClientSessionOpenedEventMSG opened;
    opened.SetSTRING(432, "simulator");  // ClientID
    opened.SetSTRING(434, "simulator");  // ClientSignature
    m_cti.Send(-1, opened);
}

void WholeRoad::KeepMediaRoutingUp() {
    // A peripheral whose session the dialer closed (its CTI side was away)
    // connects again as soon as the dialer listens once more; until then the
    // closed session stays in place.
    if (!m_mr || m_mr->IsConnected()) return;
    std::unique_ptr<MediaRoutingSim> closed = std::move(m_mr);
    if (!ConnectMediaRouting(300)) m_mr = std::move(closed);
}

bool WholeRoad::WaitAllReturned(uint32_t boundMs, const std::function<void(const Progress&)>& tick,
                                uint32_t tickMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        AnnounceCtiSession();
        KeepMediaRoutingUp();
        Progress p = Snapshot();
        if (tick) tick(p);
        if (p.returned >= m_records) return true;
        int status = 0;
        if (m_node.WaitExit(0, &status)) {
            m_dialerDied = true;
            return false;
        }
        if (Clock::now() >= end) return false;
        m_cm->WaitUntil([&] { return false; }, tickMs);
    }
}

bool WholeRoad::WaitProgress(const std::function<bool(const Progress&)>& done, uint32_t boundMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        AnnounceCtiSession();
        KeepMediaRoutingUp();
        if (done(Snapshot())) return true;
        int status = 0;
        if (m_node.WaitExit(0, &status)) {
            m_dialerDied = true;
            return false;
        }
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

size_t WholeRoad::EndCampaign() {
    const std::vector<int32_t> withdrawn = m_cm->WithdrawUnserved();
    for (int32_t id : withdrawn) m_groupOfRecord.erase(id);
    m_records = m_groupOfRecord.size();
    return withdrawn.size();
}

bool WholeRoad::SendCallbacks(const std::vector<CMPersonalCallbackRecord>& records) {
    CMCallbackRecords batch;
    batch.Records = records;
    for (const CMPersonalCallbackRecord& r : records)
        m_groupOfRecord[CallbackKey(r.CallbackListID)] = "callback";
    m_records = m_groupOfRecord.size();
    return m_cm->SendToSide(CMSimSide::A, CMEncodeCallbackRecords(batch));
}

bool WholeRoad::RequestMaintenance(uint32_t* reply) {
    return m_node.Request(9, reply, 20000);
}

bool WholeRoad::WaitDialerExit(uint32_t boundMs, int* exitCode) {
    int status = 0, signal = 0;
    if (!m_node.WaitExit(boundMs, &status, &signal)) return false;
    m_dialerExited = true;
    const ExitCodeInfo* info = NodeManagerSim::Decode(status);
    m_dialerExit = status < 0 ? -signal : (info ? info->code : status);
    if (status < 0) m_dialerDied = true;
    *exitCode = m_dialerExit;
    return true;
}

std::vector<uint32_t> WholeRoad::ReportedEvents() const {
    // The report carries the logging record from its version byte on.
    constexpr size_t kIdAt =
        kEventBlockOffset + kEventBlockRecordOffset + ovlrec::kMessageId - ovlrec::kVersion;
    std::vector<uint32_t> ids;
    for (const CMSimReceived& r : m_cm->Received())
        if (r.type == CM_MSG_EVENT_REPORT && r.payload.size() >= kIdAt + 4)
            ids.push_back(OVLGetU32(r.payload.data() + kIdAt));
    return ids;
}

Ledger WholeRoad::Finish(uint32_t boundMs) {
    m_stopBridge = true;
    if (m_bridge.joinable()) m_bridge.join();
    // Transfers asked for from here on return at once (the stations go soon).
    JoinTransfers();
    Ledger l;
    l.records = m_records;
    // Records that closed just after the last wait still count.
    m_cm->WaitUntil([&] { return false; }, 300);
    std::map<int32_t, int> seen;
    for (const CMCustomerResult& r : m_cm->Results()) {
        const int32_t id = RecordIdOf(r.Record);
        ++seen[id];
        l.table[GroupOfRecord(id)][CallResultName(r.CallResult)]++;
    }
    for (const CMCallbackResult& r : m_cm->CallbackResults()) {
        const int32_t id = CallbackIdOf(r.Record);
        ++seen[id];
        l.table[GroupOfRecord(id)][CallResultName(r.CallResult)]++;
    }
    for (const auto& [id, group] : m_groupOfRecord) {
        auto it = seen.find(id);
        if (it == seen.end())
            l.missing.push_back(id);
        else if (it->second > 1)
            l.repeated.push_back(id);
        else
            ++l.returnedOnce;
    }
    for (const auto& [id, count] : seen)
        if (!m_groupOfRecord.count(id)) l.strangers.push_back(id);
    l.counters = Counters();
    if (!m_dialerExited) {
        auto busy = [&] {
            auto c = Counters();
            return c["busy customer ports"] + c["busy reservation ports"];
        };
        // The counters follow the ports on the dispatch tick.
        const auto end = Clock::now() + std::chrono::milliseconds(5000);
        l.busyPortsAtEnd = busy();
        while (l.busyPortsAtEnd != 0 && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            l.busyPortsAtEnd = busy();
        }
        l.counters = Counters();
    } else {
        l.busyPortsAtEnd = 0;  // a dialer that left by itself freed its ports first
    }
    l.gatewayAlive = m_station ? true : !m_sipp.Wait(0);  // true once it has exited
    // A dialer that left unasked died, and its status says how (66: a report
    // of ThreadSanitizer with halt_on_error).
    int leftWith = 0;
    if (!m_dialerExited && WaitDialerExit(0, &leftWith)) m_dialerDied = true;
    if (!m_dialerExited) {
        uint32_t reply = 0;
        m_node.Request(4, &reply, boundMs);
        m_node.ClosePipe();
        int code = -1;
        if (!WaitDialerExit(boundMs, &code)) m_dialerDied = true;
    }
    l.dialerAlive = !m_dialerDied;
    l.dialerExit = m_dialerExit;
    // Its output is whole now that it has ended.
    const std::string output = m_node.Output();
    l.sanitizerReport = SanitizerReport(output);
    l.eventsWithoutText = LinesContaining(output, kEventWithoutText);
    if (l.sanitizerReport.empty() && m_dialerExit == kThreadSanitizerExit)
        l.sanitizerReport = "the dialer exited with status 66, ThreadSanitizer's after a report";
    m_sipp.Stop();
    m_station.reset();
    m_tftp.reset();
    m_systemLog.reset();
    // SIPp's folder goes with it: a kept run keeps its trace beside the dialer's log.
    if (!m_ownDir) {
        std::ofstream(m_dir + "/gateway-messages.log") << m_sipp.MessageLog();
        std::ofstream(m_dir + "/gateway-errors.log") << m_sipp.ErrorLog() << m_sipp.ScreenLog();
    }
    m_mr.reset();
    JoinTransfers();
    // Every network port the road used is free again once its owner stopped.
    const int sipType = m_options.tcp ? SOCK_STREAM : SOCK_DGRAM;
    const std::pair<std::string, std::pair<int, int>> held[] = {
        {"dialer SIP port", {sipType, m_sipPort}},
        {"dialer media-routing port", {SOCK_STREAM, m_mrPort}},
        {"gateway port", {sipType, m_sipp.Port()}},
    };
    for (const auto& [what, port] : held) {
        bool free = false;
        for (int i = 0; i < 50 && !(free = BindFree(port.first, port.second)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!free) l.busyNetworkPorts.push_back(what + " " + std::to_string(port.second));
    }
    return l;
}

}  // namespace road
