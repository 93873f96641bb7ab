#include "dialer/node/DialerSkillGroupServices.h"

#include "dialer/config/CConfigMsgListener.h"
#include "dialer/node/CDispatch.h"
#include "dialer/cmlink/CampaignManagerLink.h"

int32_t CDialerSkillGroupServices::DialerState() {
    return m_pDispatch != nullptr ? m_pDispatch->GetDialerState() : 0;
}

int32_t CDialerSkillGroupServices::EnableCanceledInAbandonedRate() {
    return m_pListener != nullptr ? m_pListener->Get(Tunable::EnableCanceledInAbandonedRate) : 0;
}

std::string CDialerSkillGroupServices::DebugPhone() {
    return m_pListener != nullptr ? m_pListener->GetDebugPhone() : std::string();
}

void CDialerSkillGroupServices::PostReleaseRecords(CSkillGroup* group) {
    if (m_pDispatch == nullptr) return;
    m_pDispatch->QueueObject(DISPATCH_MSG_RELEASE_RECORDS, group);
}

int32_t CDialerSkillGroupServices::SendToCampaignManager(const uint8_t* data, size_t length) {
    return SendOnCurrentLink(data, length) ? 0 : kNoLink;
}
