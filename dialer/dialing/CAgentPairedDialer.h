// What the preview and callback dialers share: each dials the record of one
// agent who is already reserved on a port of its reservation and has taken
// the record, then transfers the answered customer to that agent's port.
// The record belongs to the reservation: nothing is handed back for
// redialing. Dispatch thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dialer/dialing/CCustomerDialerBase.h"

struct DialClassSet;
class CDialerDistributor;

// An object's address to the dispatch thread (2010: a call instance).
using PostObject = std::function<void(int32_t id, void* object)>;

class CAgentPairedDialer : public CCustomerDialerBase {
public:
    CAgentPairedDialer(const CustomerDialerLinks& links, PostObject post);

    // The distributor pairs each reservation with its dialer; a missing
    // reservation leaves the dialer without work.
    void SetPartner(CReservationClass* reservation) override;
    virtual void SetReservation(CReservationClass* reservation) = 0;

    void ReleaseAgentPort(CPort* port) override;
    // Neither dialer is asked for calls or records by the distributor.
    void OnDialRequest(const DialRequest& /*request*/) override {}
    void OnRecordAvailable(CPort* /*port*/) override {}

    // Keeps objects the links point to alive as long as the dialer.
    void Keep(std::shared_ptr<void> owned) { m_keep = std::move(owned); }

protected:
    enum class TransferStep { NoAgent, Transferring, Failed };

    // The customer port takes the agent port's group and record; the agent
    // is from now on reserved for this customer (AGENT_RESERVE, paired both
    // ways), so an end of either side returns the record exactly once.
    void PairWithAgent(CPort* agent, CPort* customer);
    // The transfer to the paired agent port; the customer's end when there
    // is no agent or the REFER cannot go out.
    bool TransferToAgent(CPort* port);
    // The trace lines of the transfer, each dialer in its own words.
    virtual void LogTransferStep(TransferStep step, CPort* port, CPort* agent) = 0;
    // Gives the paired agent back to the reservation (force: end its call).
    // The reservation's cancel of this very port, which it sends while
    // ending the agent, is then ours and only clears the pairing.
    void GiveBackAgent(CPort* port, bool force);
    bool IsOwnCancel(const CPort* port) const { return port == m_pGivingBackAgentOf; }
    // The port's call instance goes: with a record, for closing (2010),
    // after the call's duration is stored; without one, deleted.
    void CloseCallInstance(CPort* port);
    // The SIP failure code and DIAL_ERROR of a transfer that never
    // completed, and the provisional call record made for it removed.
    // ownName: the log line names the operation.
    void TransferTimedOut(CPort* port, bool ownName);
    static void CountCancel(CSkillGroup* group);

    CReservationClass* m_pReservation = nullptr;

private:
    PostObject m_post;
    CPort* m_pGivingBackAgentOf = nullptr;
    std::shared_ptr<void> m_keep;
};
