/*
 * Builds the factory of per-call analysis managers. Each call gets new answering-machine and
 * fax-tone detectors, a recorder when a server is given, and a listener that passes results on to
 * the call's port.
 */
#include "telephony/cpa/SipCPAFactory.h"

#include <memory>

#include "telephony/cpa/CAMDManager.h"
#include "telephony/cpa/CCPAManager.h"
#include "telephony/cpa/CFaxToneDetector.h"
#include "telephony/cpa/CWaveRecorder.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"

namespace {

class CSipPortCPAOwner : public CCPAListener {
public:
    explicit CSipPortCPAOwner(CSipPort* port) : m_port(port) {}
    void HandleCPAMessage(const CPAResult& r) override {
        // Only the result code and time tick reach the port; with a null port the result is
        // dropped.
        if (m_port != nullptr) m_port->HandleCPAMessage(r.code, r.timeTick);
    }

private:
    CSipPort* m_port;
};

}  // namespace

SipCPAManagerFactory MakeSipCPAManagerFactory(CSipUATelephonyServer* server) {
    return [server](CSipPort* port) -> std::unique_ptr<ISipCPAManager> {
        CPAAnalysisParts parts;
        parts.answerDetector = std::make_unique<CAMDManager>();
        parts.faxDetector = std::make_unique<CFaxToneDetector>();
        if (server != nullptr)
            parts.recorder = std::make_unique<CWaveRecorder>(server->GetWorkingFolder(),
                                                             server->GetRecordQuota());
        auto owner = std::make_unique<CSipPortCPAOwner>(port);
        // The manager takes the listener's pointer first and is then handed the listener itself
        // through AdoptOwner.
        auto manager = std::make_unique<CCPAManager>(owner.get(), std::move(parts));
        manager->AdoptOwner(std::move(owner));
        return manager;
    };
}
