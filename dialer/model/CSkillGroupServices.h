// What customer records and skill groups need from the rest of the dialer:
// the dialer state, the number of active dialers, a few registry tunables,
// the distributor's reserve and dial requests and the campaign-manager link.
// The dialer installs its implementation at start-up; until then (and in
// tests that install none) a do-nothing one answers with the defaults and
// every send fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hux/HuxStatus.h"

class CSkillGroup;

class CSkillGroupServices {
public:
    // What a send reports when no link exists: the transport's unknown handle.
    static constexpr int32_t kNoLink = static_cast<int32_t>(hux::HUX_E_UNKNOWN_HANDLE);

    virtual ~CSkillGroupServices() = default;

    // Dialer state: 0 not registered .. 4 activated, 5 to 7 maintenance steps.
    virtual int32_t DialerState() { return 0; }
    // Active dialers of the campaign (message 490); 1 until configured.
    virtual int32_t ActiveDialers() { return m_activeDialers; }
    virtual void SetActiveDialers(int32_t n) { m_activeDialers = n; }

    // Registry tunables.
    virtual int32_t EnableCanceledInAbandonedRate() { return 0; }
    virtual std::string DebugPhone() { return {}; }

    // Distributor requests: reserve agents (2050 for predictive and
    // progressive groups, 2060 for preview ones) and dial customers (2070).
    virtual void RequestReserve(int32_t messageId, CSkillGroup& group, int32_t count) {}
    virtual void RequestDial(CSkillGroup& group, int32_t count) {}

    // Asks the dispatch thread to release a group's records (message 2090;
    // null: every group).
    virtual void PostReleaseRecords(CSkillGroup* group) {}
    // The same for a group without agents: released, then disabled
    // (message 2090 with parameter 100).
    virtual void PostReleaseAndDisable(CSkillGroup& group) {}

    // Whether the distributor can take reserve and dial requests now.
    virtual bool DistributorReady() { return false; }
    // Registry tunables the pacing monitor reads on its ticks.
    struct PacingTunables {
        int32_t maxPortCapacityReachedCount = 30;
        int32_t cancelDialingCalls = 1;
        int32_t throttlingUpValue = 1;
        int32_t throttlingDownValue = 2;
        int32_t preReserveTimeoutSeconds = 600;
    };
    virtual PacingTunables GetPacingTunables() { return {}; }

    // One message on the current campaign-manager link: 0 when sent,
    // otherwise the transport's failure value.
    virtual int32_t SendToCampaignManager(const uint8_t* data, size_t length) { return kNoLink; }

private:
    int32_t m_activeDialers = 1;
};

// The installed services (never null). Set replaces them; null restores
// the do-nothing default. The caller keeps the object alive while installed.
CSkillGroupServices& SkillGroupServices();
void SetSkillGroupServices(CSkillGroupServices* services);
