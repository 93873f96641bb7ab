// The running dialer's figures for its performance counters: the dispatch
// thread's queue, the distributor, the port manager, the skill groups and
// the configured refresh rate.
#pragma once

#include "dialer/stats/CDialerPerfMetrics.h"

class CThread;
class CPortManager;
class CConfigMsgListenerBase;

class CDialerPerfSources : public IDialerPerfSources {
public:
    // Null parts read as 0 (the refresh rate as its default of 1); without
    // a port manager given, the process's one while the components list it.
    CDialerPerfSources(CThread* dispatch, DialerComponents* components, CPortManager* ports,
                       CConfigMsgListenerBase* config)
        : m_pDispatch(dispatch), m_pComponents(components), m_pPorts(ports), m_pConfig(config) {}

    int32_t QueueDepth() override;
    int32_t AverageQueueTime() override;
    int32_t TalkingAgents() override;
    PerfPortFigures Ports() override;
    SkillGroupTotals Totals() override;
    int32_t RefreshRate() override;

private:
    CThread* m_pDispatch;
    DialerComponents* m_pComponents;
    CPortManager* m_pPorts;
    CConfigMsgListenerBase* m_pConfig;
};
