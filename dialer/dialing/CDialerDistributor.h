// The switchboard: owns the dial classes and routes every port event on the
// dispatch thread to the class of the port's owner, after checking that the
// event belongs to the port's current work. Also the station table, the
// once-a-second wake-up check and the loss of the CTI server or of the
// campaign manager.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "dialer/dialing/CDialerDistributorBase.h"

class CRestrictiveDialing;
class DialerDiagnostics;

// The objects of the dialing modes. Any may be missing (not built into this
// dialer): events of ports owned by a missing class are logged and the port
// is freed with its record returned.
struct DialClassSet {
    std::unique_ptr<IDesktopMonitor> desktopMonitor;
    std::unique_ptr<CReservationClass> predictiveReservation;
    std::unique_ptr<CCustomerDialerClass> predictiveDialer;
    std::unique_ptr<CReservationClass> previewReservation;
    std::unique_ptr<CCustomerDialerClass> previewDialer;
    std::unique_ptr<CReservationClass> callbackReservation;
    std::unique_ptr<CCustomerDialerClass> callbackDialer;
    std::unique_ptr<CCustomerDialerClass> ivrDialer;
    std::unique_ptr<CReservationClass> previewDirectReservation;
};

class CDialerDistributor;
// Builds the dial classes for a new distributor (the dialing modes'
// library sets it); without one the distributor runs without classes.
using DialClassFactory = DialClassSet (*)(CDialerDistributor& distributor);
void SetDialClassFactory(DialClassFactory factory);

// The station table of message 2200.
struct StationEntry {
    int32_t dialerId = 0;
    int32_t port = 0;
    char station[12] = {};
};
inline constexpr int32_t kMaxStations = 4000;
inline constexpr size_t kStationTableSize = 12 + kMaxStations * 20;  // 80012

class CDialerDistributor : public CDialerDistributorBase {
public:
    CDialerDistributor(CPortManager* ports, CPortGroupStats* stats, CCTIAdapter* cti,
                       DistributorEnvironment environment, DialClassSet classes);
    ~CDialerDistributor() override;
    // Replaces the classes and pairs each reservation with its dialer.
    void InstallClasses(DialClassSet classes);

    // The process's distributor, created on first use from the process's
    // port manager, CTI request builder and media-routing manager (each
    // missing one is fatal); null environment hooks of the dialer are given
    // by the dialer at start-up (SetProcessEnvironment).
    static CDialerDistributor* GetDialerDistributor();
    static CDialerDistributor* Existing();
    static void SetProcessEnvironment(DistributorEnvironment environment);
    static void DestroyProcessDistributor();

    // IDialerDistributor
    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    int32_t GetRegisteredPortCount() override;
    void DialerDisconnectHandler() override;
    void StartRestrictiveDialingThread() override;
    bool IsValidHandle(MaintenanceEvent which) override;
    void SignalEvent(MaintenanceEvent which) override;
    void Dump(bool on, std::string& out) override;
    void SetPortMap(int32_t portCount, int32_t dialerId) override;
    void SendStationTable() override;

    // Message 700 with a maintenance status on the current link.
    bool SendMMStatus(int32_t status);

    bool SelectDialClass(CPort* port) override;
    void OnCTIEvent(CCall* call) override;
    bool ValidatePort(CPort* port, CCall* call);
    bool IsReady() override;
    // A callback needs both its reservation and its dialer.
    bool CanRunCallbacks() override {
        return m_classes.callbackReservation != nullptr && m_classes.callbackDialer != nullptr;
    }
    void ClearPort(CPort* port);

    // Message handlers (the last message holds their data).
    void OnSoftphoneEvent();
    void OnMREvent();
    void OnTimer();
    void OnDialRequest();
    void OnRecordAvailable();
    void OnReserveRequest();
    void OnCallbackRequest(const DistributorCallbackRequest& request);
    void OnQueryAgentState(CCall* call, CPort* port);
    void OnAgentDeskSettings(CCall* call, CPort* port);

    DialerDiagnostics* GetDiagnostics() const { return m_pDiagnostics.get(); }
    CRestrictiveDialing* GetMaintenance() const { return m_pMaintenance.get(); }
    CReservationClass* ReservationOf(int32_t owner) const;
    CCustomerDialerClass* DialerOf(int32_t owner) const;
    CDialClassBase* CurrentDialClass() const { return m_pCurrentDialClass; }
    bool IsMRConnected() const { return m_bMRConnected != 0; }
    bool IsStationTableComplete() const { return m_bStationTableComplete != 0; }
    int32_t StationsReceived() const { return m_nStationsReceived; }
    int32_t ExpectedStations() const { return m_nExpectedStations; }
    const StationEntry& Station(int32_t i) const { return m_stations[static_cast<size_t>(i)]; }

private:
    // The owner's slot in the class table (1000 and 1070 have none).
    bool OwnerHasClassSlot(int32_t owner) const;
    void CallFailedStep(CCall* call, CPort* port, bool& goOn);
    void OnStationAssigned(const CTelephonyEvent& event);
    void QueueStationTable();

    DialClassSet m_classes;
    std::unique_ptr<DialerDiagnostics> m_pDiagnostics;
    std::unique_ptr<CRestrictiveDialing> m_pMaintenance;
    int32_t m_bMRConnected = 0;
    std::unique_ptr<std::array<StationEntry, kMaxStations>> m_pStations;
    std::array<StationEntry, kMaxStations>& m_stations;
    int32_t m_nExpectedStations = 0;
    int32_t m_nStationsReceived = 0;
    uint8_t m_bStationTableComplete = 0;
    int32_t m_nDialerID = 0;
};
