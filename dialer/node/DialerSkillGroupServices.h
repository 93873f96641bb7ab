// The dialer's answers to what customer records and skill groups ask of it:
// the dialer state of the dispatch thread, the configuration listener's
// tunables, record releases queued to the dispatch thread, and sends on the
// current campaign-manager link.
#pragma once

#include "dialer/groups/CSkillGroupMonitor.h"
#include "dialer/groups/CSkillGroupServices.h"

class CDispatchBase;
class CConfigMsgListener;
class CPortManager;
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
