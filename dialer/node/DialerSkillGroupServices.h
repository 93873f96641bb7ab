// The dialer's answers to what customer records and skill groups ask of it:
// the dialer state of the dispatch thread, the configuration listener's
// tunables, record releases queued to the dispatch thread, and sends on the
// current campaign-manager link. Also the skill-group manager as the dispatch
// thread uses it.
#pragma once

#include "dialer/base/DialerComponents.h"
#include "dialer/model/CSkillGroupMonitor.h"
#include "dialer/model/CSkillGroupServices.h"

class CDispatchBase;
class CConfigMsgListener;
class CPortManager;
class CSkillGroupManager;
struct DialerComponents;

inline constexpr int32_t DISPATCH_MSG_RELEASE_RECORDS = 2090;

class CDialerSkillGroupServices : public CSkillGroupServices {
public:
    // Null components: the process-wide ones.
    CDialerSkillGroupServices(CDispatchBase* dispatch, CConfigMsgListener* listener,
                              DialerComponents* components = nullptr);

    int32_t DialerState() override;
    int32_t EnableCanceledInAbandonedRate() override;
    std::string DebugPhone() override;
    // Queues message 2090 carrying the group's address (null: every group).
    void PostReleaseRecords(CSkillGroup* group) override;
    void PostReleaseAndDisable(CSkillGroup& group) override;
    int32_t SendToCampaignManager(const uint8_t* data, size_t length) override;
    // Direct calls of the distributor's handler on the dispatch thread.
    void RequestReserve(int32_t messageId, CSkillGroup& group, int32_t count) override;
    void RequestDial(CSkillGroup& group, int32_t count) override;
    bool DistributorReady() override;
    PacingTunables GetPacingTunables() override;

private:
    CDispatchBase* m_pDispatch;
    CConfigMsgListener* m_pListener;
    DialerComponents* m_pComponents;
};

// The pacing step's counts from the port manager (under its lock).
class CPortManagerPacingCounts : public CPacingCounts {
public:
    explicit CPortManagerPacingCounts(CPortManager* ports) : m_pPorts(ports) {}
    int32_t ConfiguredPorts() override;
    int32_t CountFreePorts() override;
    int32_t CountByOwnerAndGroup(int32_t owner, const CSkillGroup* group) override;
    int32_t CountByOwnerGroupStates(int32_t owner, const CSkillGroup* group, const int32_t* states,
                                    int32_t count) override;

private:
    CPortManager* m_pPorts;
};

// The skill-group manager as the dispatch thread's console dumps (requests 60
// and 70) and maintenance step use it; the summary lines also take the
// dialer's port count.
class CDialerSkillGroupManager : public ISkillGroupManager {
public:
    using PortCount = int32_t (*)();
    // Null: the process's manager, looked up at each call (tests remake it),
    // and the port manager's configured ports.
    explicit CDialerSkillGroupManager(CSkillGroupManager* groups = nullptr,
                                      PortCount dialerPorts = nullptr);

    void DumpSkillGroup(int32_t skillGroupID, std::string& out) override;
    bool DumpStatistics(std::string& out) override;
    void ReleaseReservationsOfEmptyGroups() override;

private:
    CSkillGroupManager* Groups() const;

    CSkillGroupManager* m_pGroups;
    PortCount m_dialerPorts;
};

// The process's one, which the dialer sets among its components.
CDialerSkillGroupManager* DialerSkillGroupManager();
