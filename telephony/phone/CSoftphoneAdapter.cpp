/*
 * Provides the softphone back-end's telephony adapter, one per process, which turns dial, cancel,
 * hang-up, transfer and reset requests into work for the server's channels. Dials go through the
 * server's call rate manager: PlaceDial builds each channel's dial request from the server's
 * settings and puts the channel at the tail of the manager's queue. The other requests look up a
 * channel and post a message to it. CreateInstance must run before Instance returns anything, and
 * DestroyInstance undoes it.
 */
#include "telephony/phone/CSoftphoneAdapter.h"

#include <new>
#include <string>

#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/phone/CSoftphoneChannel.h"
#include "telephony/phone/CSoftphoneServer.h"
#include "telephony/phone/CallRateManager.h"

namespace {

CSoftphoneAdapter* g_adapter = nullptr;  // under the server's singleton lock

}  // namespace

CSoftphoneAdapter* CSoftphoneAdapter::Instance() {
    // Creating the server creates the adapter.
    if (CSoftphoneServer::Instance() == nullptr) return nullptr;
    return g_adapter;
}

bool CSoftphoneAdapter::CreateInstance(CSoftphoneServer* server) {
    // A second call keeps the first adapter and also returns true; only a failed allocation
    // returns false.
    if (g_adapter == nullptr) {
        g_adapter = new (std::nothrow) CSoftphoneAdapter(server);
        if (g_adapter == nullptr) return false;
        CTelephonyAdapter::SetInstance(g_adapter);
        SoftphoneAdapterService* none = nullptr;
        // The service pointer is set only while it is null, so an adapter registered there before
        // is not replaced.
        g_pSoftphoneAdapter.compare_exchange_strong(none, g_adapter);
    }
    return true;
}

void CSoftphoneAdapter::DestroyInstance() {
    // Does nothing when no adapter exists; the destructor removes the adapter's registrations.
    delete g_adapter;
    g_adapter = nullptr;
}

CSoftphoneAdapter::CSoftphoneAdapter(CSoftphoneServer* server) : m_pSoftphoneServer(server) {
    // A null server is reported through the fail message; PlaceDial and every other request use
    // the server without checking it.
    if (m_pSoftphoneServer == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pSoftphoneServer != NULL",
                       "softphoneadapter", 41);
}

CSoftphoneAdapter::~CSoftphoneAdapter() {
    // Each registration is cleared only if it still names this adapter, so a newer one is left in
    // place.
    if (CTelephonyAdapter::Instance() == this) CTelephonyAdapter::SetInstance(nullptr);
    SoftphoneAdapterService* self = this;
    g_pSoftphoneAdapter.compare_exchange_strong(self, nullptr);
}

CTelephonyServer* CSoftphoneAdapter::RequestServer() {
    return m_pSoftphoneServer;
}

bool CSoftphoneAdapter::PlaceDial(int32_t port, CSoftphoneChannel* channel, const char* phone,
                                  uint32_t timeout, const CTelephonySettings* settings) {
    CSoftphoneServer* server = m_pSoftphoneServer;
    CallRateManager* rate = server->GetCallRateManager();
    if (rate == nullptr) {
        // Before Start no station client exists to place the call.
        OVLTraceMessage("(SoftPhA)\tDial refused, the back-end is not started, port: [%03d].",
                        static_cast<int>(channel->GetPortIndex()));
        return false;
    }
    // A channel that already waits in the queue is taken out, and its earlier dial is posted with
    // the number and trace port stored for it before the new number replaces them.
    if (rate->RemoveQueued(channel)) {
        // The earlier dial still waited: it goes now, with its own number.
        TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, port,
                       "(SoftPhA)\tDial, queued port: [%03d], phone: [%s], timeout: [%lu].",
                       static_cast<int>(channel->GetPortIndex()), phone != nullptr ? phone : "",
                       static_cast<unsigned long>(timeout));
        channel->PostDial(channel->GetPhone().c_str(), channel->GetDialRequest().tracePort);
    }
    // The no-answer timeout is server-wide: later dials inherit it.
    server->SetLongValue("DLG_CONFIG_CA_CNOANSWER", static_cast<int32_t>(timeout));
    // The channel's number is replaced before the request is queued.
    channel->SetPhone(phone);

    SoftphoneDialRequest r;
    r.dialToneDetect = server->GetBool(SPB_DIAL_TONE);
    r.answerDetect = server->GetBool(SPB_ANSWER_DETECT);
    r.termToneDetect = server->GetBool(SPB_TERM_TONE_DETECT);
    r.recordWaveFile = server->GetBool(SPB_RECORD_WAVEFILE);
    r.reservationCall = server->GetBool(SPB_RESERVATION_CALL);
    r.cpaDisabled = server->GetBool(SPB_DISABLE_CPA);
    r.noSignalTimeout = server->GetLong(SPL_NO_SIGNAL);
    r.noAnswerTimeout = server->GetLong(SPL_NO_ANSWER);
    r.jitterDelay = server->GetLong(SPL_JITTER_DELAY);
    r.cpaActiveThreshold = server->GetLong(SPL_CPA_ACTIVE_THRESHOLD);
    r.cpaAnalysisPeriod = server->GetLong(SPL_CPA_ANALYSIS_PERIOD);
    r.cpaMinSilencePeriod = server->GetLong(SPL_CPA_MIN_SILENCE_PERIOD);
    r.cpaMinNoiseFloor = server->GetLong(SPL_CPA_MIN_NOISE_FLOOR);
    r.cpaMaxNoiseFloor = server->GetLong(SPL_CPA_MAX_NOISE_FLOOR);
    r.cpaNoiseThresholdPeriod = server->GetLong(SPL_CPA_NOISE_THRESHOLD_PERIOD);
    r.cpaMinValidSpeech = server->GetLong(SPL_CPA_MIN_VALID_SPEECH);
    r.cpaMaxTimeAnalysis = server->GetLong(SPL_CPA_MAX_TIME_ANALYSIS);
    r.cpaMaxTermToneAnalysis = server->GetLong(SPL_CPA_MAX_TERM_TONE_ANALYSIS);
    r.cpaMinTermTonePeriodBlocks = server->GetLong(SPL_CPA_MIN_TERM_TONE_BLOCKS);
    // The names keep the sizes of the buffers they were read into.
    r.waveFileName = server->GetString(SPS_WAVEFILE_NAME).substr(0, 199);
    r.maxToneStdev = server->GetString(SPS_CPA_MAX_TONE_STDEV).substr(0, 99);
    r.maxEnergyStdev = server->GetString(SPS_CPA_MAX_ENERGY_STDEV).substr(0, 99);
    // Call settings override six of the values read from the server; the rest always come from the
    // server.
    if (settings != nullptr) {
        r.recordWaveFile = settings->recordWaveFile;
        r.cpaAnalysisPeriod = settings->analysisPeriod;
        r.cpaMinSilencePeriod = settings->minSilencePeriod;
        r.cpaMinValidSpeech = settings->minValidSpeech;
        r.cpaMaxTimeAnalysis = settings->maxTimeAnalysis;
        r.cpaMaxTermToneAnalysis = settings->maxTermToneAnalysis;
    }
    r.tracePort = port;
    channel->SetDialRequest(r);
    // Queued at the tail, the channel waits behind earlier dials; it is the rate manager that
    // later releases it.
    rate->addChannelListTail(channel);
    return true;
}

bool CSoftphoneAdapter::DoDialWithSettings(int32_t port, CTelephonyChannel* channel,
                                           const char* phone, uint32_t timeout,
                                           const CTelephonySettings& settings) {
    // The server hands out only its own channels.
    return PlaceDial(port, static_cast<CSoftphoneChannel*>(channel), phone, timeout, &settings);
}

bool CSoftphoneAdapter::DoDial(int32_t port, CTelephonyChannel* channel, const char* phone,
                               uint32_t timeout) {
    return PlaceDial(port, static_cast<CSoftphoneChannel*>(channel), phone, timeout, nullptr);
}

bool CSoftphoneAdapter::DoCancelDial(int32_t port, CTelephonyChannel* channel, const char* phone) {
    auto* c = static_cast<CSoftphoneChannel*>(channel);
    CallRateManager* rate = m_pSoftphoneServer->GetCallRateManager();
    // A dial already released to the station cannot be taken back: the
    // caller hangs up instead.
    if (rate == nullptr || !rate->RemoveQueued(c)) return false;
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, port,
                   "(SoftPhA)\tCancelDial, queued port: [%03d], phone: [%s].",
                   static_cast<int>(c->GetPortIndex()), phone != nullptr ? phone : "");
    return true;
}

bool CSoftphoneAdapter::Hangup(const char* /*context*/, int32_t port) {
    // The port is passed for both arguments of the two-number overload.
    return Hangup(port, port);
}

bool CSoftphoneAdapter::HangupChannel(int32_t port, CTelephonyChannel* channel) {
    if (channel == nullptr) return false;
    auto* c = static_cast<CSoftphoneChannel*>(channel);
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, port,
                   "(SoftPhA)\tHangup, port: [%03d].", static_cast<int>(c->GetPortIndex()));
    c->PostHangup();
    return true;
}

bool CSoftphoneAdapter::Transfer(int32_t port, int32_t channelIndex, const char* phone) {
    // The channel is found by channelIndex; port is used only for tracing.
    CSoftphoneChannel* c = m_pSoftphoneServer->GetSoftphoneChannel(channelIndex);
    if (c == nullptr) return false;
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, port,
                   "(SoftPhA)\tTransfer, port: [%03d], phone: [%s].",
                   static_cast<int>(c->GetPortIndex()), phone != nullptr ? phone : "");
    c->PostTransfer(phone);
    return true;
}

bool CSoftphoneAdapter::Reset(int32_t port) {
    // A port with no channel is looked up as null, and CanResetChannel decides the result.
    return CanResetChannel(m_pSoftphoneServer->Channels().Find(port));
}

void CSoftphoneAdapter::ResetChannel(int32_t port) {
    // Without a dispatch thread there is no client to reset.
    if (CSoftphoneChannel* c = m_pSoftphoneServer->Channels().Find(port))
        c->PostInternal(SP_INTERNAL_RESET);
}

bool CSoftphoneAdapter::HasDispatchThread() {
    return m_pSoftphoneServer->HasDispatchThread();
}

void CSoftphoneAdapter::DumpChannels() {
    SoftphoneInternalMsg msg;
    msg.type = SP_INTERNAL_DUMP_STATE;
    // The message is posted with its size as the last parameter.
    m_pSoftphoneServer->Post(SPDISP_MSG_INTERNAL, &msg, static_cast<int32_t>(sizeof msg));
}
