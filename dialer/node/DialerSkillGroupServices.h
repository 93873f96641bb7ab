// The dialer's answers to what customer records and skill groups ask of it:
// the dialer state of the dispatch thread, the configuration listener's
// tunables, record releases queued to the dispatch thread, and sends on the
// current campaign-manager link.
#pragma once

#include "dialer/groups/CSkillGroupServices.h"

class CDispatchBase;
class CConfigMsgListener;

inline constexpr int32_t DISPATCH_MSG_RELEASE_RECORDS = 2090;

class CDialerSkillGroupServices : public CSkillGroupServices {
public:
    CDialerSkillGroupServices(CDispatchBase* dispatch, CConfigMsgListener* listener)
        : m_pDispatch(dispatch), m_pListener(listener) {}

    int32_t DialerState() override;
    int32_t EnableCanceledInAbandonedRate() override;
    std::string DebugPhone() override;
    // Queues message 2090 carrying the group's address (null: every group).
    void PostReleaseRecords(CSkillGroup* group) override;
    int32_t SendToCampaignManager(const uint8_t* data, size_t length) override;

private:
    CDispatchBase* m_pDispatch;
    CConfigMsgListener* m_pListener;
};
