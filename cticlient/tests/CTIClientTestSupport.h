// Fixtures of the call manager and request builder tests: a connection that
// encodes what it is given into frames (through the real codec) and keeps
// them, the dialer's ports, its state, a listener keeping copies of every
// record fired, and server messages that cross the codec on their way in.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "cti/CTIMessages.h"
#include "cticlient/CCTIRequestBuilder.h"
#include "cticlient/CCallMgrSIP.h"

namespace ctitest {

constexpr int kVersion = 24;
constexpr uint16_t kPeripheral = 5000;

// Every mandatory field the test did not set gets a neutral value, so a
// message can be encoded with only the fields a case is about.
inline void FillMandatory(BaseMSG& m) {
    m.ForEachElement([&](BaseElement* e) {
        if (!e->IsMandatory() || e->IsPresent() || e->MinVersion() > kVersion) return true;
        switch (e->Kind()) {
            case CTIKind::kSTRING:
                m.SetSTRING(e->ElementId(), "", e->Occurrence());
                break;
            case CTIKind::kUINT:
            case CTIKind::kINT:
            case CTIKind::kUSHORT:
            case CTIKind::kUCHAR:
            case CTIKind::kBOOL:
                // The codes without a 0 get their "none" or first value.
                e->SetNumber(e->ElementId() == CTIElem::EventCause      ? 0xFFFF
                             : e->ElementId() == CTIElem::SystemEventID ? 1
                                                                        : 0);
                break;
            default:
                break;
        }
        return true;
    });
}

inline std::vector<uint8_t> Encode(BaseMSG& m) {
    std::vector<uint8_t> frame(12500);
    if (m.Validate(kVersion) != 0) {
        ADD_FAILURE() << "not valid: " << BaseMSG::MessageTypeName(m.MessageType()) << " err "
                      << m.ErrorCode() << " element " << m.FailingElementId();
        return {};
    }
    const int n =
        m.Encode(frame.data(), static_cast<int>(frame.size()), kVersion, 0x3FF, nullptr, 0);
    if (n < 0) {
        ADD_FAILURE() << "encode failed for " << BaseMSG::MessageTypeName(m.MessageType())
                      << " err " << m.ErrorCode() << " element " << m.FailingElementId();
        return {};
    }
    frame.resize(static_cast<size_t>(n));
    return frame;
}

inline std::unique_ptr<BaseMSG> Decode(const std::vector<uint8_t>& frame) {
    auto m = BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), kVersion);
    if (!m || m->ErrorCode() != 0) ADD_FAILURE() << "frame does not decode cleanly";
    return m;
}

// What the connection wrote, decoded again.
struct Sent {
    int side;
    std::vector<uint8_t> frame;
    std::unique_ptr<BaseMSG> Message() const { return Decode(frame); }
};

class FakeConnection : public ICTIConnection {
public:
    void SetListener(ICTIProxyListener* l) override { listener = l; }
    bool ProcessCommand(BaseMSG& m, int side) override {
        if (m.Validate(kVersion) != 0) {
            refused.push_back(m.MessageType());
            return false;
        }
        sent.push_back({side, Encode(m)});
        return writes;
    }
    bool HandleMaintenanceMessage(BaseMSG& m) override {
        maintenance.push_back(m.MessageType());
        return true;
    }
    uint16_t PeripheralID() const override { return kPeripheral; }
    void Shutdown() override {
        ++shutdowns;
        listener = nullptr;
    }

    ICTIProxyListener* listener = nullptr;
    std::vector<Sent> sent;
    std::vector<uint32_t> refused;  // failed validation
    std::vector<uint32_t> maintenance;
    bool writes = true;  // false: the frame is built but the write fails
    int shutdowns = 0;
};

class FakePorts : public CCallManagerOwner {
public:
    bool FindStation(const char* station, int32_t& port, int32_t& context) override {
        bool reservation = false;
        return FindStation(station, port, context, reservation);
    }
    bool FindStation(const char* station, int32_t& port, int32_t& context,
                     bool& reservation) override {
        context = 0;
        reservation = false;
        auto it = ports.find(station);
        if (it == ports.end()) return false;
        port = it->second.first;
        reservation = it->second.second;
        return true;
    }
    std::map<std::string, std::pair<int32_t, bool>> ports;  // station -> port, reservation
};

class FakeState : public CDialerStateSource {
public:
    int32_t GetDialerState() override { return state; }
    int32_t state = 4;
};

// Keeps a copy of every record, as the dispatch thread would.
class Recorder : public CEventListener {
public:
    bool OnEvent(void* data) override {
        CCall copy;
        std::memcpy(static_cast<void*>(&copy), data, sizeof copy);
        records.push_back(copy);
        return true;
    }
    std::vector<int32_t> Kinds() const {
        std::vector<int32_t> k;
        for (const CCall& c : records) k.push_back(c.m_nEventType);
        return k;
    }
    std::vector<CCall> records;
};

// A message from the server: built, encoded and decoded again.
class ServerMessage {
public:
    explicit ServerMessage(int type) : m_msg(CTICreateMessage(type)) {}
    // Each setter works on a named message and on a temporary in a chain.
#define CTITEST_SETTER(Name, Type, Call)          \
    ServerMessage& Name(uint32_t id, Type v)& {   \
        Call;                                     \
        return *this;                             \
    }                                             \
    ServerMessage&& Name(uint32_t id, Type v)&& { \
        Call;                                     \
        return std::move(*this);                  \
    }
    CTITEST_SETTER(U, uint32_t, m_msg->SetUINT(id, v))
    CTITEST_SETTER(I, int32_t, m_msg->SetINT(id, v))
    CTITEST_SETTER(S16, uint16_t, m_msg->SetUSHORT(id, v))
    CTITEST_SETTER(B, uint16_t, m_msg->SetBOOL(id, v))
    CTITEST_SETTER(Str, const char*, m_msg->SetSTRING(id, v))
#undef CTITEST_SETTER
    ServerMessage&& Ecc(const char* name, const char* v) && {
        m_msg->SetECC(CTIElem::ExpandedCallContxt, name, v);
        return std::move(*this);
    }
    // The frame as the server writes it.
    std::vector<uint8_t> Frame() {
        if (m_msg->FindElement(CTIElem::NumNamedVariables, 0, false) != nullptr) {
            int v = 0, a = 0, dv = 0, da = 0;
            if (m_msg->FindElement(CTIElem::ExpandedCallContxt, 0, false) != nullptr)
                m_msg->GetECCCounts(CTIElem::ExpandedCallContxt, v, a, dv, da);
            m_msg->SetUSHORT(CTIElem::NumNamedVariables, static_cast<uint16_t>(v));
            m_msg->SetUSHORT(CTIElem::NumNamedArrays, static_cast<uint16_t>(a));
        }
        FillMandatory(*m_msg);
        return Encode(*m_msg);
    }
    std::unique_ptr<BaseMSG> Decoded() {
        return Decode(Frame());
    }

private:
    std::unique_ptr<BaseMSG> m_msg;
};

// A call event of the server for a call on a device.
inline ServerMessage Event(int type, uint32_t callId, const char* device) {
    return ServerMessage(type)
        .U(CTIElem::PeripheralID, kPeripheral)
        .U(CTIElem::ConnectionCallID, callId)
        .Str(CTIElem::ConnectionDeviceID, device);
}

// A call manager of a kind with its fakes.
template <typename Manager>
struct Rig {
    Rig() {
        auto c = std::make_unique<FakeConnection>();
        conn = c.get();
        calls = std::make_unique<Manager>(&ports, std::move(c));
        calls->SetDialerStateSource(&state);
        calls->Listeners().AddListener(&recorder);
        calls->Start();
        builder = std::make_unique<CCTIRequestBuilder>(calls.get(), conn);
    }
    void Feed(ServerMessage&& m) {
        auto decoded = m.Decoded();
        ASSERT_TRUE(decoded);
        conn->listener->OnMessage(*decoded);
    }

    FakePorts ports;
    FakeState state;
    Recorder recorder;
    FakeConnection* conn = nullptr;
    std::unique_ptr<Manager> calls;
    std::unique_ptr<CCTIRequestBuilder> builder;
};

}  // namespace ctitest
