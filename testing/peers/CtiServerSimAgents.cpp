// The agents the CTI server simulator plays: their state, the answers to
// the dialer's agent requests and the call events of their calls.
#include <algorithm>
#include <cstdio>
#include <string>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "cti/CTIMessages.h"
#include "testing/peers/CtiServerSim.h"

namespace {

// Local connection states the call events carry: alerting while a device rings, connect once the
// call is answered (and on the service-initiated event), hold on the reservation call's held
// event, null on the cleared event.
constexpr uint16_t kLcsAlerting = 2;
constexpr uint16_t kLcsConnect = 3;
constexpr uint16_t kLcsHold = 4;
constexpr uint16_t kLcsNull = 0;
constexpr uint16_t kCauseNone = 0xFFFF;
// FAILURE_CONF status of an agent call refused: the device is busy.
constexpr uint32_t kStatusDeviceBusy = 12;

// Whether FindElement finds the element in the message; the helpers below use it so that a field
// is set or read only where the message type has it.
bool Has(BaseMSG& m, uint32_t id) {
    return m.FindElement(id, 0, false) != nullptr;
}

// An empty value leaves the field unset, so Send's filling of mandatory fields leaves it empty.
void Text(BaseMSG& m, uint32_t id, const std::string& value) {
    if (Has(m, id) && !value.empty()) m.SetSTRING(id, value.c_str());
}

// Returns an empty string when the message lacks the field, the field is not present, or GetSTRING
// gives null, so callers treat empty as "not given".
std::string RequestText(BaseMSG& m, uint32_t id) {
    if (!Has(m, id) || !m.Present(id)) return "";
    const char* s = m.GetSTRING(id);
    return s != nullptr ? s : "";
}

// The ECC counts the message announces follow what it carries.
void CountVariables(BaseMSG& m) {
    // A message type without NumNamedVariables is left alone. One without an ECC element announces
    // 0 variables and 0 arrays.
    if (!Has(m, CTIElem::NumNamedVariables)) return;
    int v = 0, a = 0, dv = 0, da = 0;
    if (Has(m, CTIElem::ExpandedCallContxt))
        m.GetECCCounts(CTIElem::ExpandedCallContxt, v, a, dv, da);
    m.SetUSHORT(CTIElem::NumNamedVariables, static_cast<uint16_t>(v));
    m.SetUSHORT(CTIElem::NumNamedArrays, static_cast<uint16_t>(a));
}

}  // namespace

// Always names media routing domain 1, the same one QUERY_AGENT_STATE_CONF reports. An empty agent
// id or instrument leaves that field to Encode's filling, and the frame is empty when the message
// does not encode.
std::vector<uint8_t> CtiServerSim::AgentStateEventFrame(uint32_t peripheralId, uint16_t state,
                                                        int32_t skillTarget,
                                                        const std::string& agentId,
                                                        const std::string& instrument) {
    AgentStateEventMSG m;
    m.SetUINT(CTIElem::PeripheralID, peripheralId);
    m.SetUSHORT(CTIElem::AgentState, state);
    m.SetINT(CTIElem::PYXAgentID, skillTarget);
    m.SetINT(CTIElem::MRDID, 1);
    Text(m, CTIElem::AgentID, agentId);
    Text(m, CTIElem::AgentInstrument, instrument);
    return Encode(m);
}

// The local connection state is always hold. PlayReservationCall passes the dialer station as both
// device and holding device.
std::vector<uint8_t> CtiServerSim::CallHeldEventFrame(uint32_t peripheralId, uint32_t callId,
                                                      const std::string& device,
                                                      const std::string& holding) {
    CallHeldEventMSG m;
    m.SetUINT(CTIElem::PeripheralID, peripheralId);
    m.SetUINT(CTIElem::ConnectionCallID, callId);
    m.SetUSHORT(CTIElem::LocalConnectionState, kLcsHold);
    m.SetUSHORT(CTIElem::EventCause, kCauseNone);
    Text(m, CTIElem::ConnectionDeviceID, device);
    Text(m, CTIElem::HoldingDeviceID, holding);
    return Encode(m);
}

std::vector<uint8_t> CtiServerSim::EndCallEventFrame(uint32_t peripheralId, uint32_t callId,
                                                     const std::string& device) {
    EndCallEventMSG m;
    m.SetUINT(CTIElem::PeripheralID, peripheralId);
    m.SetUINT(CTIElem::ConnectionCallID, callId);
    Text(m, CTIElem::ConnectionDeviceID, device);
    return Encode(m);
}

// autoAnswer sets bit 0x4 of the mask, the only bit ever set; without it the mask is 0.
std::vector<uint8_t> CtiServerSim::DeskSettingsConfFrame(uint32_t invokeId, uint32_t peripheralId,
                                                         bool autoAnswer) {
    AgentDeskSettingsConfMSG m;
    m.SetUINT(CTIElem::InvokeID, invokeId);
    m.SetUINT(CTIElem::PeripheralID, peripheralId);
    m.SetUINT(CTIElem::DeskSettingsMask, autoAnswer ? 0x4u : 0u);
    return Encode(m);
}

// The options are swapped first, under their own lock, so a caller that already holds an Opt()
// snapshot keeps the old one. Resizing keeps the states of agents that remain, starts new agents
// at kLogout, drops those beyond count, and treats a negative count as 0.
void CtiServerSim::SetAgents(const CtiSimAgents& agents) {
    {
        std::lock_guard<std::mutex> g(m_optionsLock);
        m_agentOptions = std::make_shared<const CtiSimAgents>(agents);
    }
    std::lock_guard<std::mutex> g(m_agentLock);
    m_agents.resize(static_cast<size_t>(std::max(agents.count, 0)));
}

// The returned pointer keeps its snapshot alive even if SetAgents replaces the options meanwhile.
std::shared_ptr<const CtiSimAgents> CtiServerSim::Opt() const {
    std::lock_guard<std::mutex> g(m_optionsLock);
    return m_agentOptions;
}

// Decimal text of firstInstrument + index, e.g. index 2 with 4001 gives "4002". The index is not
// checked against the agents.
std::string CtiServerSim::InstrumentOf(int index) const {
    return std::to_string(Opt()->firstInstrument + index);
}

std::string CtiServerSim::AgentInstrument(int index) const {
    return InstrumentOf(index);
}

// Reads under m_agentLock; an index outside the agents gives -1.
int CtiServerSim::AgentState(int index) {
    std::lock_guard<std::mutex> g(m_agentLock);
    if (index < 0 || index >= static_cast<int>(m_agents.size())) return -1;
    return m_agents[static_cast<size_t>(index)].state;
}

int CtiServerSim::AgentByInstrument(const std::string& device) const {
    // Instruments are numbers from the first one: read it back, no search.
    if (device.empty() || device.size() > 9 || device[0] == '0' ||
        device.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // The checks above keep stoi within int (at most 9 digits) and reject leading zeros, so
    // "04002" never matches "4002". Example: "4003" with first 4001 gives 2 when there are at
    // least 3 agents. m_agents is read without locking here, so callers hold m_agentLock.
    const int index = std::stoi(device) - Opt()->firstInstrument;
    return index >= 0 && index < static_cast<int>(m_agents.size()) ? index : -1;
}

// Lookup order: a positive skill-target id decides alone (5003 with first 5001 gives 1; out of
// range gives -1 with no fallback); zero or negative falls through to the agent id text, then to
// the instrument.
int CtiServerSim::FindAgent(BaseMSG& request) {
    const int count = static_cast<int>(m_agents.size());
    if (Has(request, CTIElem::PYXAgentID) && request.Present(CTIElem::PYXAgentID)) {
        const int32_t target = request.GetINT(CTIElem::PYXAgentID);
        const int i = target - Opt()->firstSkillTarget;
        if (target > 0) return i >= 0 && i < count ? i : -1;
    }
    // Each agent's id is compared as decimal text; an empty id skips the loop.
    const std::string id = RequestText(request, CTIElem::AgentID);
    for (int i = 0; i < count && !id.empty(); ++i)
        if (id == std::to_string(Opt()->firstAgentId + i)) return i;
    return AgentByInstrument(RequestText(request, CTIElem::AgentInstrument));
}

void CtiServerSim::After(uint32_t ms, Action action) {
    // kUntilTold schedules nothing; the step waits for HangUpCustomer or FinishWrapUp. Set as
    // answerMs or previewAnswerMs, it means that step never comes.
    if (ms == CtiSimAgents::kUntilTold) return;
    if (ms == 0) {
        // Played here and now, in the caller's batch: its events follow what
        // the caller sends in order, with no hand-over to the player thread.
        action();
        return;
    }
    // The multimap orders entries by due time and keeps equal times in insertion order. The notify
    // wakes the player so it recomputes its wait for an earlier entry.
    std::lock_guard<std::mutex> g(m_agentLock);
    m_schedule.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                       std::move(action));
    m_agentCv.notify_all();
}

// Holds m_agentLock except while running actions. The 50 ms timeout makes an idle player look at
// m_stop again even without a notify.
void CtiServerSim::PlayerThread() {
    std::unique_lock<std::mutex> g(m_agentLock);
    while (!m_stop) {
        if (m_schedule.empty()) {
            m_agentCv.wait_for(g, std::chrono::milliseconds(50));
            continue;
        }
        const auto first = m_schedule.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            // Wakes early when After adds an entry, then re-reads the earliest one.
            m_agentCv.wait_until(g, first->first);
            continue;
        }
        // Every action due now plays as one batch on the active side.
        std::vector<Action> due;
        const auto now = std::chrono::steady_clock::now();
        while (!m_schedule.empty() && m_schedule.begin()->first <= now) {
            due.push_back(std::move(m_schedule.begin()->second));
            m_schedule.erase(m_schedule.begin());
        }
        // The lock is released before the actions run because they take m_agentLock themselves,
        // and std::mutex would deadlock on a second lock by the same thread.
        g.unlock();
        // The side is resolved once, so the whole batch is queued for the side that was active
        // when it began.
        const int side = Resolve(-1);
        Batch(side, true);
        for (Action& action : due) action();
        Batch(side, false);
        g.lock();
    }
}

// The state is recorded first, under the lock, and the event is written after release, so no write
// happens while m_agentLock is held. An index outside the agents sends nothing. The event carries
// the peripheral of the last session opened.
void CtiServerSim::SendAgentState(int index, uint16_t state) {
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        if (index < 0 || index >= static_cast<int>(m_agents.size())) return;
        m_agents[static_cast<size_t>(index)].state = state;
    }
    SendRaw(-1,
            AgentStateEventFrame(m_peripheral, state, Opt()->firstSkillTarget + index,
                                 std::to_string(Opt()->firstAgentId + index), InstrumentOf(index)));
}

// The agent count is read once under the lock. Each agent sends kLogin then kAvailable, agent 0's
// pair first.
void CtiServerSim::LogOnAgents() {
    int count = 0;
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        count = static_cast<int>(m_agents.size());
    }
    for (int i = 0; i < count; ++i) {
        SendAgentState(i, CtiSimAgents::kLogin);
        SendAgentState(i, CtiSimAgents::kAvailable);
    }
}

bool CtiServerSim::SendCallEvent(uint32_t type, uint32_t callId, const std::string& connection,
                                 const std::string& calling, const std::string& called,
                                 uint16_t connectionState) {
    // A type with no message class returns false and sends nothing.
    std::unique_ptr<BaseMSG> m = CTICreateMessage(static_cast<int>(type));
    if (!m) return false;
    m->SetUINT(CTIElem::PeripheralID, m_peripheral);
    m->SetUINT(CTIElem::ConnectionCallID, callId);
    if (Has(*m, CTIElem::LocalConnectionState))
        m->SetUSHORT(CTIElem::LocalConnectionState, connectionState);
    if (Has(*m, CTIElem::EventCause)) m->SetUSHORT(CTIElem::EventCause, kCauseNone);
    Text(*m, CTIElem::ConnectionDeviceID, connection);
    Text(*m, CTIElem::CallingDeviceID, calling);
    Text(*m, CTIElem::CalledDeviceID, called);
    // The type-specific device repeats the connection device: alerting for delivered, answering
    // for established, releasing for cleared.
    switch (type) {
        case CallDeliveredEventMSG::kType:
            Text(*m, CTIElem::AlertingDeviceID, connection);
            break;
        case CallEstablishedEventMSG::kType:
            Text(*m, CTIElem::AnsweringDeviceID, connection);
            break;
        case CallClearedEventMSG::kType:
            Text(*m, CTIElem::ReleasingDeviceID, connection);
            break;
        default:
            break;
    }
    CountVariables(*m);
    // Goes to the active side; Send fills what is still missing.
    return Send(-1, *m);
}

// Returns true when it wrote an answer, and false for request types it leaves to other answers,
// SET_CALL_DATA_REQ included after its preview check.
bool CtiServerSim::AnswerAgentRequest(int side, BaseMSG& request, uint32_t invoke) {
    const uint32_t type = request.MessageType();
    switch (type) {
        case QueryAgentStateReqMSG::kType: {
            QueryAgentStateConfMSG conf;
            conf.SetUINT(CTIElem::InvokeID, invoke);
            conf.SetINT(CTIElem::MRDID, 1);
            int index = -1;
            // An agent not found is reported as logged out.
            uint16_t state = CtiSimAgents::kLogout;
            {
                std::lock_guard<std::mutex> g(m_agentLock);
                index = FindAgent(request);
                if (index >= 0) state = m_agents[static_cast<size_t>(index)].state;
            }
            conf.SetUSHORT(CTIElem::AgentState, state);
            if (index >= 0) {
                // An unknown agent gets no instrument: the dialer lets it go.
                conf.SetINT(CTIElem::PYXAgentID, Opt()->firstSkillTarget + index);
                Text(conf, CTIElem::AgentID, std::to_string(Opt()->firstAgentId + index));
                Text(conf, CTIElem::AgentInstrument, InstrumentOf(index));
            }
            return Send(side, conf);
        }
        case AgentDeskSettingsReqMSG::kType:
            // The peripheral id is echoed from the request.
            return Write(side, DeskSettingsConfFrame(invoke, request.GetUINT(CTIElem::PeripheralID),
                                                     Opt()->autoAnswer));
        case MakeCallReqMSG::kType: {
            const std::string from = RequestText(request, CTIElem::AgentInstrument);
            const std::string number = RequestText(request, CTIElem::DialedNumber);
            int index = -1;
            bool direct = false, accepted = false;
            {
                std::lock_guard<std::mutex> g(m_agentLock);
                // A request from an agent's own instrument is a direct-preview call.
                index = AgentByInstrument(from);
                direct = index >= 0;
                // The switch prefix comes first: the longest tail naming an agent.
                for (size_t n = number.size(); !direct && index < 0 && n > 0; --n)
                    index = AgentByInstrument(number.substr(number.size() - n));
                if (index >= 0 && !m_refuseCalls) {
                    Agent& a = m_agents[static_cast<size_t>(index)];
                    // A direct call needs a held reservation call and no customer call. A
                    // reservation call needs an available agent, who is marked reserved here,
                    // under the lock, so a second request for the same agent is refused.
                    accepted = direct ? a.reservationCall != 0 && a.customerCall == 0
                                      : a.state == CtiSimAgents::kAvailable;
                    if (accepted && !direct) a.state = CtiSimAgents::kReserved;
                }
            }
            // An unknown agent, a busy one or RefuseAgentCalls all get FAILURE_CONF with the
            // device-busy status.
            if (!accepted) {
                FailureConfMSG failure;
                failure.SetUINT(CTIElem::InvokeID, invoke);
                failure.SetUINT(CTIElem::Status, kStatusDeviceBusy);
                return Send(side, failure);
            }
            // Post-increment: with the default 1001 this call gets 1001 and the next 1002.
            const uint32_t callId = m_nextCallId++;
            MakeCallConfMSG conf;
            conf.SetUINT(CTIElem::InvokeID, invoke);
            conf.SetUINT(CTIElem::NewConnectionCallID, callId);
            Text(conf, CTIElem::NewConnectionDeviceID, from);
            // The confirmation is written before the call events, so the dialer sees the call id
            // first.
            if (!Send(side, conf)) return false;
            if (direct)
                PlayCustomerCall(index, callId, number, true);
            else
                PlayReservationCall(index, callId, from, number);
            return true;
        }
        case SetCallDataReqMSG::kType: {
            // After a skip the dialer shows the agent the next record on the
            // same call: the agent answers that one too. The generic answer
            // confirms the request.
            const uint32_t callId = request.GetUINT(CTIElem::ConnectionCallID);
            int index = -1;
            {
                std::lock_guard<std::mutex> g(m_agentLock);
                for (size_t i = 0; i < m_agents.size() && index < 0; ++i) {
                    Agent& a = m_agents[i];
                    if (a.skipped && a.reservationCall == callId && callId != 0) {
                        a.skipped = false;
                        index = static_cast<int>(i);
                    }
                }
            }
            if (index >= 0) AnswerPreview(index);
            return false;
        }
        case ClearConnectionReqMSG::kType:
        case ClearCallReqMSG::kType: {
            // The confirmation's type is the request's type plus one. It is sent before the clear,
            // so it precedes the cleared events, and true is returned whatever Send gives.
            std::unique_ptr<BaseMSG> conf = CTICreateMessage(static_cast<int>(type) + 1);
            conf->SetUINT(CTIElem::InvokeID, invoke);
            Send(side, *conf);
            ClearAgentCall(request.GetUINT(CTIElem::ConnectionCallID));
            return true;
        }
        default:
            return false;
    }
}

// The reservation is recorded before any event goes out. The state event, then the delivered event
// at the agent's instrument, ring at once; the answer comes after answerMs, inline in the caller's
// batch when that is 0.
void CtiServerSim::PlayReservationCall(int index, uint32_t callId, const std::string& station,
                                       const std::string& number) {
    const std::string inst = InstrumentOf(index);
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        Agent& a = m_agents[static_cast<size_t>(index)];
        a.reservationCall = callId;
        a.station = station;
    }
    SendAgentState(index, CtiSimAgents::kReserved);
    SendCallEvent(CallDeliveredEventMSG::kType, callId, inst, station, number, kLcsAlerting);
    After(Opt()->answerMs, [this, index, callId, inst, station, number] {
        {
            std::lock_guard<std::mutex> g(m_agentLock);
            // The dialer may have cleared the call while it rang; nothing more is played then.
            if (m_agents[static_cast<size_t>(index)].reservationCall != callId) return;
        }
        SendCallEvent(CallEstablishedEventMSG::kType, callId, inst, station, number, kLcsConnect);
        // The held event names the dialer station as both device and holding device.
        SendRaw(-1, CallHeldEventFrame(m_peripheral, callId, station, station));
        AnswerPreview(index);
    });
}

// Answers are split at commas and empty pieces are kept, so "Accept,,Skip" gives three.
// m_previewTurn is shared by all agents: "Accept,Skip" gives Accept, Skip, Accept over turns 0, 1,
// 2, whichever agents ask.
void CtiServerSim::AnswerPreview(int index) {
    const std::string all = Opt()->previewAnswer;
    if (all.empty()) return;
    std::vector<std::string> answers;
    for (size_t from = 0;;) {
        const size_t comma = all.find(',', from);
        // With no comma left, a length of npos takes the rest of the text.
        answers.push_back(all.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    const std::string answer = answers[m_previewTurn++ % answers.size()];
    After(Opt()->previewAnswerMs, [this, index, answer] {
        // Only call data the dialer sends after the skip is the next record.
        if (answer.rfind("Skip", 0) == 0) {
            std::lock_guard<std::mutex> g(m_agentLock);
            m_agents[static_cast<size_t>(index)].skipped = true;
        }
        SendDesktopAnswer(index, answer);
    });
}

// False for an unknown agent or one with no reservation call. The text goes out as the ECC
// variable "QMResponse" in a CALL_DATA_UPDATE_EVENT on that call, and CountVariables then
// announces what the ECC carries.
bool CtiServerSim::SendDesktopAnswer(int index, const std::string& text) {
    uint32_t callId = 0;
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        if (index < 0 || index >= static_cast<int>(m_agents.size())) return false;
        callId = m_agents[static_cast<size_t>(index)].reservationCall;
    }
    if (callId == 0) return false;
    CallDataUpdateEventMSG m;
    m.SetUINT(CTIElem::PeripheralID, m_peripheral);
    m.SetUINT(CTIElem::ConnectionCallID, callId);
    Text(m, CTIElem::ConnectionDeviceID, InstrumentOf(index));
    m.SetECC(CTIElem::ExpandedCallContxt, "QMResponse", text.c_str());
    CountVariables(m);
    return Send(-1, m);
}

// False for an unknown agent or one with no reservation call. The new call takes the next call id
// and rings at the agent's instrument (not direct).
bool CtiServerSim::DeliverCustomer(int index, const std::string& customerDevice) {
    uint32_t reservation = 0;
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        if (index < 0 || index >= static_cast<int>(m_agents.size())) return false;
        reservation = m_agents[static_cast<size_t>(index)].reservationCall;
    }
    if (reservation == 0) return false;
    // The customer reaches the agent while the reservation call is still
    // held; the dialer ends that call itself once it has seen the customer
    // arrive (ClearCallReq).
    PlayCustomerCall(index, m_nextCallId++, customerDevice, false);
    return true;
}

// The customer call is recorded before its events. After answerMs it is established and the agent
// talks; after talkMs it is cleared (kUntilTold waits for HangUpCustomer).
void CtiServerSim::PlayCustomerCall(int index, uint32_t callId, const std::string& customer,
                                    bool direct) {
    const std::string inst = InstrumentOf(index);
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        Agent& a = m_agents[static_cast<size_t>(index)];
        a.customerCall = callId;
        a.customer = customer;
    }
    // A direct-preview call rings at the customer; a transferred one at the agent.
    const std::string ringing = direct ? customer : inst;
    const std::string calling = direct ? inst : customer;
    // The call manager follows a call from its service-initiated event.
    SendCallEvent(CallServiceInitiatedEventMSG::kType, callId, calling, calling, ringing,
                  kLcsConnect);
    SendCallEvent(CallDeliveredEventMSG::kType, callId, ringing, calling, ringing, kLcsAlerting);
    After(Opt()->answerMs, [this, index, callId, ringing, calling] {
        SendCallEvent(CallEstablishedEventMSG::kType, callId, ringing, calling, ringing,
                      kLcsConnect);
        SendAgentState(index, CtiSimAgents::kTalking);
        After(Opt()->talkMs, [this, callId] { ClearAgentCall(callId); });
    });
}

// Each agent is checked for a customer call first. Clearing a customer call also forgets the
// reservation call, so a later clear of that reservation finds no agent and plays no events.
void CtiServerSim::ClearAgentCall(uint32_t callId) {
    int index = -1;
    bool customer = false;
    std::string device;
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        for (size_t i = 0; i < m_agents.size() && index < 0; ++i) {
            Agent& a = m_agents[i];
            if (a.customerCall == callId) {
                index = static_cast<int>(i);
                customer = true;
                device = a.customer;
                a.customerCall = 0;
                a.reservationCall = 0;  // a direct-preview call began from it
            } else if (a.reservationCall == callId) {
                index = static_cast<int>(i);
                device = a.station;
                a.reservationCall = 0;
            }
        }
    }
    if (index < 0) return;  // cleared already
    SendCallEvent(CallClearedEventMSG::kType, callId, device, "", "", kLcsNull);
    // A reservation call ends at once. The agent becomes available unless a delivered customer is
    // still talking; that call's own wrap-up makes the agent available later.
    if (!customer) {
        SendRaw(-1, EndCallEventFrame(m_peripheral, callId, device));
        bool talking = false;
        {
            std::lock_guard<std::mutex> g(m_agentLock);
            talking = m_agents[static_cast<size_t>(index)].customerCall != 0;
        }
        if (!talking) SendAgentState(index, CtiSimAgents::kAvailable);
        return;
    }
    // Wrap-up: the call's data stays open until the agent is done.
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        Agent& a = m_agents[static_cast<size_t>(index)];
        a.wrapUpCall = callId;
        a.wrapUpDevice = device;
    }
    SendAgentState(index, CtiSimAgents::kWorkReady);
    // With wrapUpMs kUntilTold the wrap-up lasts until FinishWrapUp.
    After(Opt()->wrapUpMs, [this, index, callId] { EndWrapUp(index, callId); });
}

void CtiServerSim::EndWrapUp(int index, uint32_t callId) {
    std::string device;
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        Agent& a = m_agents[static_cast<size_t>(index)];
        // The guard lets the timer and FinishWrapUp both call here while only the first ends the
        // wrap-up; a stale timer also stops here once a newer call's wrap-up has started.
        if (a.wrapUpCall != callId || callId == 0) return;  // ended already
        a.wrapUpCall = 0;
        device = a.wrapUpDevice;
    }
    SendRaw(-1, EndCallEventFrame(m_peripheral, callId, device));
    SendAgentState(index, CtiSimAgents::kAvailable);
}

// Clears at once; the pending talk timer later finds no agent on that call and does nothing.
bool CtiServerSim::HangUpCustomer(int index) {
    uint32_t callId = 0;
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        if (index < 0 || index >= static_cast<int>(m_agents.size())) return false;
        callId = m_agents[static_cast<size_t>(index)].customerCall;
    }
    if (callId == 0) return false;
    ClearAgentCall(callId);
    return true;
}

// Ends the wrap-up now; the scheduled EndWrapUp later stops at its guard.
bool CtiServerSim::FinishWrapUp(int index) {
    uint32_t callId = 0;
    {
        std::lock_guard<std::mutex> g(m_agentLock);
        if (index < 0 || index >= static_cast<int>(m_agents.size())) return false;
        callId = m_agents[static_cast<size_t>(index)].wrapUpCall;
    }
    if (callId == 0) return false;
    EndWrapUp(index, callId);
    return true;
}
