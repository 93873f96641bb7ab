// Shared fixtures of the CTI core tests: a trace-line recorder and a small
// message type assembled from dictionary fields.
#pragma once

#include <string>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIFields.h"
#include "cti/CTITrace.h"

// Records every CTI trace line while it lives.
class TraceCapture {
public:
    TraceCapture() {
        CTISetTraceObserver([this](const std::string& line) { lines.push_back(line); });
    }
    ~TraceCapture() { CTISetTraceObserver(nullptr); }
    bool Contains(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// A message in the catalogue's shape: fixed part, then floating fields with
// an array of three skill-group numbers, a task id, a call context and the
// mask array. Type 3 lends it a name.
class TestMSG : public BaseMSG {
public:
    TestMSG() : BaseMSG(2) {
        using namespace CTIField;
        Append(m_invokeId);
        Append(m_reserved);
        Append(m_agentState);
        Append(m_numVars);
        Append(m_numArrays);
        Append(m_numSkillGroups);
        Append(m_priority);
        Append(m_agentId);
        Append(m_password);
        Append(m_instrument);
        for (int i = 0; i < 3; ++i) {
            m_skillGroups[i].SetOccurrence(i);
            Append(m_skillGroups[i]);
        }
        Append(m_taskId);
        Append(m_userToUser);
        Append(m_data);
        Append(m_ecc);
        Append(m_remask);
        Append(CTICreateElement(CTIElementClass::CallVariable1, false, true));
        SetMessageType(3);
    }

    CTIField::InvokeID m_invokeId{true, true};
    CTIField::Reserved m_reserved{true, true};
    CTIAgentState m_agentState{true, true};
    CTIField::NumNamedVariables m_numVars{true, true};
    CTIField::NumNamedArrays m_numArrays{true, true};
    CTIField::NumSkillGroups m_numSkillGroups{true, true};
    CTIField::Priority m_priority{true, true};
    CTIField::AgentID m_agentId;
    CTIField::ClientPassword m_password{false, true};
    CTIField::AgentInstrument m_instrument;
    CTIField::FltSkillGroupNumber m_skillGroups[3];
    CTIField::FltTaskID m_taskId;
    CTIField::UserToUserField m_userToUser;
    CTIField::QueryDeviceData m_data;
    CTIField::ExpandedCallContxt m_ecc;
    REMaskArray m_remask;
};
