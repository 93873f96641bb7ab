// The real dialer object run in the test's own process on a store of its
// own, with the campaign-manager simulator configuring it over the real
// link: the components the settings reach are the dialer's own, so a test
// reads a value where it is used. Reads from the test thread are ordered
// after the dispatch thread's work by a round trip through that thread
// (Sync), since the components are changed there.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cticlient/CTIClientFactories.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/node/CDialer.h"
#include "dialer/operations/DebugRequestReply.h"
#include "dialer/tests/DialerTestStore.h"
#include "platform/PerfCounters.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "runtime_base/RegistryKey.h"
#include "testing/TestWait.h"
#include "testing/peers/CampaignManagerSim.h"

namespace dialertest {

class InProcessDialer {
public:
    // Sanitizer builds under load start slowly.
    static constexpr std::chrono::milliseconds kBound{30000};

    explicit InProcessDialer(const std::string& prefix) {
        char tmpl[] = "/tmp/pyxipdXXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        m_dir = tmpl;
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        setenv("PYX_RUNTIME_DIR", m_dir.c_str(), 1);
        m_store = std::make_unique<DialerTestStore>(prefix + std::to_string(getpid()));
    }
    ~InProcessDialer() {
        Stop();
        if (m_store) {
            shm_unlink(ShmName("Global\\" + Instance() + "-Dialer-QMDialer_SIP").c_str());
            shm_unlink(PerfCounterBlock::ShmNameFor(Instance()).c_str());
        }
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }
    InProcessDialer(const InProcessDialer&) = delete;
    InProcessDialer& operator=(const InProcessDialer&) = delete;

    const std::string& Instance() const { return m_store->instance; }
    int32_t InstanceNumber() const { return m_store->instanceNumber; }
    int MRPort() const { return m_store->mrPort; }
    std::string KeyPath() const {
        return "Software\\Quorvex Systems, Inc.\\PYX\\" + Instance() + "\\Dialer";
    }

    // The seed store and these values of the dialer key ("name"=dword:... lines).
    bool WriteStore(const std::string& dialerValues) {
        const std::string text = m_store->Text() + "[Software\\Quorvex Systems, Inc.\\PYX\\" +
                                 Instance() + "\\Dialer]\n" + dialerValues;
        return reg::RegImportText(reg::HKEY_LOCAL_MACHINE, text, false) == reg::ERROR_SUCCESS;
    }

    // Starts the campaign manager on side A and the dialer, and waits until
    // the dialer has taken the whole configuration.
    bool Start(const CMSimScenario& scenario, std::string* error) {
        m_cm = std::make_unique<CampaignManagerSim>(scenario);
        if (!m_cm->StartSide(CMSimSide::A, static_cast<uint16_t>(CMSideAPort(InstanceNumber())),
                             error))
            return false;
        CTIClientRegisterFactories();
        DialerSetRegistryBase(("PYX\\" + Instance() + "\\Dialer").c_str());
        m_dialer = std::make_unique<CDialer>(DialerRegistryBase().c_str(), "A");
        m_thread = std::thread([this] { m_dialer->Run(); });
        return true;
    }

    void Stop() {
        if (!m_dialer) return;
        m_dialer->SignalShutdown();
        if (m_thread.joinable()) m_thread.join();
        m_dialer.reset();
        CSkillGroupManager::DestroyInstance();
        if (m_cm) {
            m_cm->DropSide(CMSimSide::A);
            m_cm.reset();
        }
    }

    CampaignManagerSim& CampaignManager() { return *m_cm; }
    CConfigMsgListener* Listener() const { return GetDialerComponents().configListener.load(); }

    // A round trip through the dispatch thread, as the operator's console
    // makes it: what that thread did before is seen by the caller after.
    // The configuration dump it answers with.
    bool Sync(std::string* dump = nullptr) {
        DebugRequest r;
        r.code = 50;
        return Request(r, dump);
    }
    // Any console request the same way (60 with word2: a skill group's dump).
    bool Request(DebugRequest r, std::string* answer) {
        if (DispatchPointer().load() == nullptr) return false;
        const std::string text = RunDebugRequest(r, &DebugRequest::word1);
        if (text == kDialerStoppingReply || text == kNoAnswerReply) return false;
        if (answer != nullptr) *answer = text;
        return true;
    }

    // Syncs until the predicate holds after a sync, or the bound runs out.
    template <class Pred>
    bool SyncUntil(Pred done) {
        return pyx::test::WaitUntil([&] { return Sync() && done(); }, kBound,
                                    std::chrono::milliseconds(50));
    }

private:
    std::string m_dir;
    std::unique_ptr<DialerTestStore> m_store;
    std::unique_ptr<CampaignManagerSim> m_cm;
    std::unique_ptr<CDialer> m_dialer;
    std::thread m_thread;
};

}  // namespace dialertest
