// The station client's calls: off hook, dial tone and digits, tones and call
// states, the outcome of each call, the RTP analysis of a connected call,
// transfer by the second line or blind, and hang-up.
#include <cstring>
#include <string>

#include "events/CTelephonyEvent.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/cpa/CAMDManager.h"
#include "telephony/cpa/CCPAManager.h"
#include "telephony/cpa/CFaxToneDetector.h"
#include "telephony/phone/CSoftphoneChannel.h"
#include "telephony/phone/CSoftphoneServer.h"
#include "telephony/phone/CWispClient.h"

// The station client traces under the telephony class.
#define WTRACE(level, port, ...) TraceIfEnabled(TRACE_CLASS_TELEPHONY, level, port, __VA_ARGS__)

namespace {

constexpr uint32_t kDefaultDialToneDelaySeconds = 4;
constexpr uint32_t kDropTimeoutMs = 10000;
constexpr int64_t kReorderToneSeconds = 2;

// Tones of the start-tone message that decide a call.
enum : uint32_t {
    kToneBusy = 35,
    kToneAlerting = 36,
    kToneReorder = 37,
    kToneNoSuchNumber = 43,
};
bool UnhandledTone(uint32_t tone) {
    return (tone >= 38 && tone <= 42) || (tone >= 44 && tone <= 52);
}

// Call states of the call-state message.
enum : uint32_t {
    kCallOffHook = 1,
    kCallOnHook = 2,
    kCallRingOut = 3,
    kCallRingIn = 4,
    kCallConnected = 5,
    kCallBusy = 6,
    kCallHold = 8,
};

void ClearCall(CWispClient::Line& line) {
    line.ringBackHeard = 0;
    line.callActive = 0;
    line.callReference = 0;
    line.serverLineId = 0;
}

uint32_t DialToneDelayMs(int32_t seconds) {
    return (seconds > 0 ? static_cast<uint32_t>(seconds) : kDefaultDialToneDelaySeconds) * 1000;
}

}  // namespace

// ---- dialling -----------------------------------------------------------------------------

void CWispClient::StartDial(const char* number, int32_t port) {
    // The guard is cleared at the start of every new dial. StartDial is the entry point of an
    // outbound call and may be called from any state; stale state is forced back to ready before
    // the off-hook goes out.
    m_bRepeatHangupGuard = false;
    // With no call reference on either line, nothing is left to release, so m_nState is
    // overwritten directly and SetState is not called.
    if (m_nState != SP_STATE_READY && m_primary.callReference == 0 &&
        m_secondary.callReference == 0) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d  -INFO- reset to SP_STATE_READY from %s state",
               static_cast<int>(m_nPortIndex), WispClientStateName(m_nState));
        m_nState = SP_STATE_READY;
    }
    // Still not ready here means a line still holds a call reference. SetState is used and both
    // references are zeroed, so later call-state messages for the old calls find no line.
    if (m_nState != SP_STATE_READY) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d  -INFO- reset to SP_STATE_READY from %s state, primaryCRN=%d, "
               "secondaryCRN=%d",
               static_cast<int>(m_nPortIndex), WispClientStateName(m_nState),
               static_cast<int>(m_primary.callReference),
               static_cast<int>(m_secondary.callReference));
        SetState(SP_STATE_READY);
        m_primary.callReference = 0;
        m_secondary.callReference = 0;
    }
    // A null number dials nothing, and the dial tone still triggers KeyNumber with an empty
    // string.
    m_dialNumber = number != nullptr ? number : "";
    // All three trace ports follow the port of the latest dial, so later traces of either line go
    // under it.
    m_nTracePort = m_primary.tracePort = m_secondary.tracePort = port;
    m_bReorderTone = false;
    // The order matters: the off-hook goes out, then the primary waits for dial tone. OnStartTone
    // keys m_dialNumber when dial tone arrives, and HandleTimerExpired reports no dial tone if the
    // timer runs out first.
    m_sender.SendOffHook();
    SetState(SP_STATE_DIALING_NUMBER);
    SetLineState(m_primary, SP_LINESTATE_AWAITING_DIALTONE);
    SetLineState(m_secondary, SP_LINESTATE_IDLE);
    ClearCall(m_primary);
    // The delay comes from configuration in seconds; for example, 0 gives 4 × 1000 = 4000 ms and 7
    // gives 7000 ms.
    StartTimer(DialToneDelayMs(ConfigLong("L_SP_CONFIG_DIAL_TONE_DELAY")));
    // CallTimers measures the no-answer time-out from this moment, so it includes the wait for
    // dial tone and the keying.
    m_tDialStart = Now();
}

void CWispClient::KeyNumber(const std::string& number) {
    std::string dialled;
    // WispDialButtons turns the number into keypad buttons and fills dialled, so the trace shows
    // the digits actually sent rather than the raw input.
    for (uint32_t button : WispDialButtons(number, dialled)) m_sender.SendKeypadButton(button);
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tPort: %03d, dialing digits: [%s]",
           static_cast<int>(m_nTracePort), dialled.c_str());
}

// Tones matter only while a number is being dialled on the primary (state dialling) or on the
// secondary (state transferring). In any other state they are traced and dropped.
void CWispClient::OnStartTone(const WispMessage& m) {
    const uint32_t tone = m.tone;
    const char* name = WispToneName(tone);
    if (m_nState != SP_STATE_DIALING_NUMBER && m_nState != SP_STATE_TRANSFERRING_CALL) {
        // Tones without a name are dropped silently, which keeps unknown tones out of the trace.
        if (std::strcmp(name, "undefined") != 0)
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: %03d  Ignoring Station Start Tone Msg %s in state: %s",
                   static_cast<int>(m_nPortIndex), name, WispClientStateName(m_nState));
        return;
    }
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d  Received Station Start Tone Msg - tone: %s",
           static_cast<int>(m_nPortIndex), name);
    // Which line a tone belongs to follows from the client state: dialling means the primary and
    // transferring means the secondary. The line must itself be dialling for a call outcome to be
    // reported.
    const bool dialling = m_nState == SP_STATE_DIALING_NUMBER;
    const bool primaryDialling = dialling && m_primary.state == SP_LINESTATE_DIALING_NUMBER;
    const bool secondaryDialling = !dialling && m_secondary.state == SP_LINESTATE_DIALING_NUMBER;
    if (WispIsInsideDialTone(tone)) {
        // Any dial tone, even one in an unexpected line state, ends the run of consecutive
        // no-dial-tone failures that HandleTimerExpired counts.
        m_nNoDialToneCount = 0;
        if (dialling && m_primary.state == SP_LINESTATE_AWAITING_DIALTONE) {
            // The dial-tone timer is cancelled before keying so that HandleTimerExpired cannot
            // also report no dial tone. The line then moves to dialling, which is the state the
            // later tone and connect handling expect.
            CancelTimer();
            KeyNumber(m_dialNumber);
            SetLineState(m_primary, SP_LINESTATE_DIALING_NUMBER);
        } else if (!dialling && m_secondary.state == SP_LINESTATE_AWAITING_DIALTONE) {
            CancelTimer();
            // In a consultative transfer the secondary waits for dial tone after the transfer soft
            // key. It keys the transfer target stored by Transfer.
            KeyNumber(m_transferNumber);
            SetLineState(m_secondary, SP_LINESTATE_DIALING_NUMBER);
        } else {
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: %03d Dial tone received in invalid linestate %s",
                   static_cast<int>(m_nPortIndex),
                   WispLineStateName(dialling ? m_primary.state : m_secondary.state));
        }
        return;
    }
    if (WispIsOutsideDialTone(tone)) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d Outside Dial tone received in state %s",
               static_cast<int>(m_nPortIndex), WispClientStateName(m_nState));
        return;
    }
    switch (tone) {
        case kToneBusy:
        case kToneNoSuchNumber: {
            // Busy maps to CPR_BUSY and no-such-number maps to CPR_NUMBER_NOT_ALLOCATED. The same
            // result is reported as a connection outcome on the primary or as a transfer outcome
            // on the secondary.
            const int32_t result = tone == kToneBusy ? CPR_BUSY : CPR_NUMBER_NOT_ALLOCATED;
            if (primaryDialling) {
                Fire(TEL_EVENT_CONNECTION, result);
                // Moving to the call-failed state makes OnCallState skip its own busy report when
                // the matching busy call state follows.
                SetState(SP_STATE_CALL_FAILED);
            } else if (secondaryDialling) {
                Fire(TEL_EVENT_TRANSFER_COMPLETE, result);
                SetState(SP_STATE_TRANSFER_FAIL);
            }
            break;
        }
        case kToneAlerting:
            if (primaryDialling) m_primary.ringBackHeard = 1;
            // On the secondary this flag stops the no-signal check in CallTimers, so a transfer
            // that hears ringing waits for the no-answer time-out instead.
            if (secondaryDialling) m_secondary.ringBackHeard = 1;
            break;
        case kToneReorder:
            // On the primary a reorder tone is only timestamped here. CallTimers reports it as an
            // unallocated number after kReorderToneSeconds, unless a hang-up clears the flag
            // first. On the secondary the transfer fails at once.
            if (primaryDialling) {
                OVLTraceMessage(
                    "(WispC)\tCWispClient::ProcessStartToneReorder()- Received Reorder Tone");
                m_tReorderTone = Now();
                m_bReorderTone = true;
            } else if (secondaryDialling) {
                Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_NUMBER_NOT_ALLOCATED);
                SetState(SP_STATE_TRANSFER_FAIL);
            }
            break;
        default:
            // The named tone ranges are traced only; every other tone falls through without
            // effect.
            if (UnhandledTone(tone))
                WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                       "(WispC)\tport: %03d  Unhandled tone message",
                       static_cast<int>(m_nPortIndex));
            break;
    }
}

// ---- call states ----------------------------------------------------------------------------

void CWispClient::OnCallState(const WispMessage& m) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d  Received Receive Call State Msg - callstate=%s, CRN=%d",
           static_cast<int>(m_nPortIndex), WispCallStateName(m.callState),
           static_cast<int>(m.callReference));
    // The message must be tied to one of the two lines before its state is handled. A line that no
    // rule matches causes the message to be discarded.
    Line* line = nullptr;
    // take claims a line for a new call: it stores the server's line id and call reference and
    // marks the call active.
    auto take = [&](Line& l) {
        l.serverLineId = m.serverLineId;
        l.callReference = m.callReference;
        l.callActive = 1;
        line = &l;
    };
    // Matching is by call reference, and the primary is tried first.
    auto byReference = [&]() -> Line* {
        if (m.callReference == m_primary.callReference) return &m_primary;
        if (m.callReference == m_secondary.callReference) return &m_secondary;
        return nullptr;
    };
    // The primary is claimed in two cases: a ring-in while idle (an inbound call), or the off-hook
    // that answers StartDial while dial tone is awaited.
    if ((m_nState == SP_STATE_READY && m.callState == kCallRingIn) ||
        (m_nState == SP_STATE_DIALING_NUMBER && m_primary.state == SP_LINESTATE_AWAITING_DIALTONE &&
         m.callState == kCallOffHook)) {
        take(m_primary);
    } else if (m_nState == SP_STATE_TRANSFERRING_CALL &&
               m_secondary.state == SP_LINESTATE_AWAITING_DIALTONE) {
        // During a consultative transfer, the off-hook for the new call claims the secondary.
        // Other states for existing calls are matched by reference.
        if (m.callState == kCallOffHook)
            take(m_secondary);
        else
            line = byReference();
    } else if (m.callState == kCallOffHook) {
        // Any other off-hook rebinds the primary to the server's call but leaves callActive as it
        // was.
        m_primary.serverLineId = m.serverLineId;
        m_primary.callReference = m.callReference;
        line = &m_primary;
    } else {
        line = byReference();
    }
    if (line == nullptr) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d CallState message received with Invalid CRN - discarding",
               static_cast<int>(m_nPortIndex));
        return;
    }
    // Everything below acts on which line was matched, not on the reference itself.
    const bool primary = line == &m_primary;
    switch (m.callState) {
        case kCallOffHook:
            if (primary) {
                Fire(TEL_EVENT_CONNECTION, CPR_OFF_HOOK);
            } else if (m_secondary.state != SP_LINESTATE_AWAITING_DIALTONE) {
                OVLTraceMessage(
                    "(WispC)\tport: %03d  Received CallState in invalid state for secondary call, "
                    "dropping",
                    static_cast<int>(m_nPortIndex));
                m_sender.SendOnHook();
            }
            break;
        case kCallOnHook:
            if (primary)
                PrimaryOnHook();
            else
                SecondaryOnHook();
            break;
        case kCallRingOut:
            // Ring-out is reported only for the primary; the secondary's progress is tracked
            // through tones and CallTimers.
            if (primary) Fire(TEL_EVENT_CONNECTION, CPR_RING_OUT);
            break;
        case kCallRingIn:
            if (primary)
                SetLineState(m_primary, SP_LINESTATE_RING_IN);
            else
                WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                       "(WispC)\tport: %03d Warning - Secondary line ringing in",
                       static_cast<int>(m_nPortIndex));
            break;
        case kCallConnected:
            Connected(*line, primary);
            break;
        case kCallBusy:
            if (primary) {
                // If the tone handler already failed the call with busy, the state is call-failed
                // and the busy is not reported a second time.
                SetLineState(m_primary, SP_LINESTATE_IDLE);
                // A busy tone before it has reported the call already.
                if (m_nState != SP_STATE_CALL_FAILED) Fire(TEL_EVENT_CONNECTION, CPR_BUSY);
            } else {
                WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: %03d  Secondary line busy",
                       static_cast<int>(m_nPortIndex));
            }
            break;
        case kCallHold:
            if (primary) {
                SetLineState(m_primary, SP_LINESTATE_ON_HOLD);
            } else {
                WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                       "(WispC)\tport: %03d Warning - Secondary line on hold",
                       static_cast<int>(m_nPortIndex));
                // A hold on the secondary drops it with the drop-other-line soft key. The drop
                // time-out then ends the drop in HandleTimerExpired if no on-hook arrives.
                SetLineState(m_secondary, SP_LINESTATE_ON_HOLD);
                m_sender.SendSoftKeyEvent(kWispSoftKeyDropOtherLine, m_secondary.serverLineId,
                                          m_secondary.callReference);
                SetState(SP_STATE_DROPPING_LINE2);
                StartTimer(kDropTimeoutMs);
            }
            break;
        default:
            break;
    }
}

// The drop states are checked first, so a connect that arrives while a line is being dropped
// finishes the drop rather than reporting a connection.
void CWispClient::Connected(Line& line, bool primary) {
    if (!primary && m_nState == SP_STATE_DROPPING_LINE2) {
        PostSelf(SP_INTERNAL_DROP);
        // The drop is posted to the client's own queue, and the transfer is reported as stopped at
        // once.
        Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_STOPPED);
        return;
    }
    if (primary && m_nState == SP_STATE_DROPPING_LINE1) {
        PostSelf(SP_INTERNAL_DROP);
        return;
    }
    if (m_nState == SP_STATE_DIALING_NUMBER || m_nState == SP_STATE_TRANSFERRING_CALL) {
        if (!primary) {
            // A connect counts only for a line that was dialling; duplicates and connects in other
            // line states change nothing.
            if (line.state != SP_LINESTATE_DIALING_NUMBER) return;
            SetLineState(line, SP_LINESTATE_CONNECTED);
            SetState(SP_STATE_TRANSFER_CONNECTED);
            // If the configured delay is positive, the transfer is completed when the timer runs
            // out. If it is zero or below, HandleTimerExpired runs now. In the transfer-connected
            // state set above, it sends the transfer soft key and reports the transfer as
            // complete.
            const int32_t delay = ConfigLong("L_SP_CONFIG_TRANSFER_DELAY");
            if (delay > 0)
                StartTimer(static_cast<uint32_t>(delay));
            else
                HandleTimerExpired();
            return;
        }
        if (line.state != SP_LINESTATE_DIALING_NUMBER) return;
        SetLineState(line, SP_LINESTATE_CONNECTED);
        const SoftphoneDialRequest request = m_channel.GetDialRequest();
        // Reservation calls and calls without analysis are reported as voice at once. Otherwise
        // the analysis is enabled and a cadence break is reported, and HandleCPAResult later sets
        // the final outcome and the in-call state.
        if (request.reservationCall || request.cpaDisabled) {
            Fire(TEL_EVENT_CONNECTION, CPR_VOICE);
            SetState(SP_STATE_IN_CALL);
        } else {
            // The analysis may not exist yet if the open-receive has not arrived. OnOpenReceive
            // then enables it itself when it finds the awaiting-result state.
            if (m_pCPAManager) m_pCPAManager->EnableProcessing();
            Fire(TEL_EVENT_CONNECTION, CPR_CADENCE_BREAK);
            SetState(SP_STATE_AWAITING_CPA_RESULT);
        }
        return;
    }
    // An inbound call answered after a ring-in goes straight to voice, with no analysis.
    if (primary && line.state == SP_LINESTATE_RING_IN) {
        SetLineState(line, SP_LINESTATE_CONNECTED);
        Fire(TEL_EVENT_CONNECTION, CPR_VOICE);
        SetState(SP_STATE_IN_CALL);
    }
}

// The other line decides what follows: if the primary still holds a call, it is dropped under the
// drop time-out; otherwise the timer is cancelled and the port is ready.
void CWispClient::SecondaryOnHook() {
    if (m_nState == SP_STATE_READY) return;
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: %03d  Secondary line hangup",
           static_cast<int>(m_nPortIndex));
    SetLineState(m_secondary, SP_LINESTATE_IDLE);
    ClearCall(m_secondary);
    if (m_primary.state != SP_LINESTATE_IDLE) {
        m_sender.SendSoftKeyEvent(kWispSoftKeyDropOtherLine, m_primary.serverLineId,
                                  m_primary.callReference);
        SetState(SP_STATE_DROPPING_LINE1);
        StartTimer(kDropTimeoutMs);
    } else {
        CancelTimer();
        SetState(SP_STATE_READY);
    }
}

void CWispClient::PrimaryOnHook() {
    // A late on-hook after a reset or a completed hang-up is ignored.
    if (m_nState == SP_STATE_READY) return;
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: %03d  Primary line hangup",
           static_cast<int>(m_nPortIndex));
    // An on-hook while the number is still dialling means the call ended before it connected. It
    // is reported as no ringback, and the port is reset in full here.
    if (m_nState == SP_STATE_DIALING_NUMBER && m_primary.state == SP_LINESTATE_DIALING_NUMBER) {
        OVLTraceMessage(
            "(WispC)\tReceived on-hook before ring out. Setting the Callresult to NoRingback.");
        Fire(TEL_EVENT_CONNECTION, CPR_NORINGBACK);
        CancelTimer();
        SetState(SP_STATE_READY);
        SetLineState(m_primary, SP_LINESTATE_IDLE);
        ClearCall(m_primary);
        m_bReorderTone = false;
        return;
    }
    SetLineState(m_primary, SP_LINESTATE_IDLE);
    ClearCall(m_primary);
    // With no blind-transfer callback configured, blind mode counts as on.
    const bool blindMode = !m_options.blindTransferMode || m_options.blindTransferMode();
    // The hang-up event is always fired outside a blind transfer. During a blind transfer it is
    // held back while the transfer runs, because the on-hook is then reported as the transfer
    // outcome below.
    if (!m_bBlindTransfer) {
        Fire(TEL_EVENT_HANGUP);
    } else if (blindMode && m_nState != SP_STATE_TRANSFERRING_CALL) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: %03d Fire telephony hangup event",
               static_cast<int>(m_nPortIndex));
        m_bBlindTransfer = false;
        Fire(TEL_EVENT_HANGUP);
    }
    DestroyAnalysis();
    // A primary on-hook mid-transfer completes a blind transfer with voice, but fails a
    // consultative one with an error.
    if (m_nState == SP_STATE_TRANSFERRING_CALL) {
        if (m_bBlindTransfer) {
            Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_VOICE);
            SetState(SP_STATE_TRANSFER_COMPLETE);
            m_bBlindTransfer = false;
        } else {
            Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_ERROR);
            SetState(SP_STATE_TRANSFER_FAIL);
        }
        // A secondary call that is still active has to be dropped before the port can be freed.
        // The drop is posted and the transfer is reported stopped.
        if (m_secondary.callActive) {
            PostSelf(SP_INTERNAL_DROP);
            Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_STOPPED);
            return;
        }
        // Nothing left on the other line: the port is free again.
        CancelTimer();
        SetState(SP_STATE_READY);
        return;
    }
    // Outside a transfer, a secondary that is still active or not yet idle is also dropped. While
    // the secondary is already being dropped, its non-idle state does not count.
    if (m_secondary.callActive ||
        (m_secondary.state != SP_LINESTATE_IDLE && m_nState != SP_STATE_DROPPING_LINE2)) {
        SetState(SP_STATE_TRANSFER_FAIL);
        PostSelf(SP_INTERNAL_DROP);
        Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_STOPPED);
        return;
    }
    CancelTimer();
    m_bReorderTone = false;
    SetState(SP_STATE_READY);
}

// ---- hang-up, transfer, reset -------------------------------------------------------------

bool CWispClient::HangUp() {
    // next defaults to the current state. Every case that goes on to send the on-hook replaces it
    // with a drop state.
    int32_t next = m_nState;
    switch (m_nState) {
        case SP_STATE_UNKNOWN:
        case SP_STATE_REGISTER:
        case SP_STATE_VERSIONING:
        case SP_STATE_BUTTON_TEMPLATE:
        case SP_STATE_LINESTATE:
        case SP_STATE_READY:
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: %03d  Received hangup in bad state: %s",
                   static_cast<int>(m_nPortIndex), WispClientStateName(m_nState));
            // The caller is told at once that it is hung up, because no call exists to drop, and
            // the function returns false because nothing was sent.
            Fire(TEL_EVENT_HANGUP);
            return false;
        case SP_STATE_DIALING_NUMBER:
        case SP_STATE_AWAITING_CPA_RESULT:
        case SP_STATE_IN_CALL:
        case SP_STATE_CALL_FAILED:
        case SP_STATE_DROPPING_LINE1:
            // No analysis exists while dialling, so it is destroyed only in later states. The
            // reorder flag is cleared so that CallTimers reports no number-not-allocated after the
            // hang-up.
            if (m_nState != SP_STATE_DIALING_NUMBER) DestroyAnalysis();
            if (m_bReorderTone) {
                m_bReorderTone = false;
                OVLTraceMessage("(WispC)\tDropCall received for port: %03d. Reset m_bReorderTone",
                                static_cast<int>(m_nTracePort));
            }
            next = SP_STATE_DROPPING_LINE1;
            break;
        case SP_STATE_TRANSFERRING_CALL:
        case SP_STATE_TRANSFER_FAIL:
        case SP_STATE_DROPPING_LINE2:
            // When a transfer is involved, the drop is tracked as a drop of the second line, so
            // its time-out reports the transfer as stopped.
            next = SP_STATE_DROPPING_LINE2;
            break;
        case SP_STATE_TRANSFER_COMPLETE:
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: %03d Hangup request in state %s ignored",
                   static_cast<int>(m_nPortIndex), WispClientStateName(m_nState));
            return false;
        default:
            return false;
    }
    // If the on-hook cannot be sent, the state and timer are left unchanged and false is returned.
    if (!m_sender.SendOnHook()) return false;
    SetState(next);
    // The server's on-hook completes the hang-up; this is the fallback.
    StartTimer(kDropTimeoutMs);
    return true;
}

bool CWispClient::Transfer(const char* number) {
    // Without a callback the transfer is blind, and the same choice is stored in m_bBlindTransfer
    // for PrimaryOnHook.
    const bool blind = !m_options.blindTransferMode || m_options.blindTransferMode();
    if (m_nState != SP_STATE_IN_CALL) {
        if (blind)
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: %03d BlindTransfer Requested in bad state: %s",
                   static_cast<int>(m_nPortIndex), WispClientStateName(m_nState));
        else
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: %03d Transfer Requested in bad state: %s",
                   static_cast<int>(m_nPortIndex), WispClientStateName(m_nState));
        return false;
    }
    m_transferNumber = number != nullptr ? number : "";
    // A blind transfer sends no soft key and does not wait for dial tone. The secondary counts as
    // dialling at once, so CallTimers starts its no-answer and no-signal checks from
    // m_tTransferStart.
    if (blind) {
        SetState(SP_STATE_TRANSFERRING_CALL);
        SetLineState(m_secondary, SP_LINESTATE_DIALING_NUMBER);
    } else {
        // A consultative transfer presses the transfer key on the primary call. The secondary then
        // waits for dial tone, which OnStartTone answers by keying m_transferNumber.
        m_sender.SendSoftKeyEvent(kWispSoftKeyTransfer, m_primary.serverLineId,
                                  m_primary.callReference);
        SetState(SP_STATE_TRANSFERRING_CALL);
        SetLineState(m_secondary, SP_LINESTATE_AWAITING_DIALTONE);
    }
    // Clearing ringBackHeard here matters: a flag left over from an earlier transfer would stop
    // the no-signal check.
    ClearCall(m_secondary);
    StartTimer(DialToneDelayMs(ConfigLong("L_SP_CONFIG_DIAL_TONE_DELAY")));
    m_tTransferStart = Now();
    m_bBlindTransfer = blind;
    return true;
}

void CWispClient::Reset() {
    // The state is dumped before anything is cleared, so the trace shows what the reset discarded.
    DumpState();
    m_bBlindTransfer = false;
    ClearCall(m_primary);
    ClearCall(m_secondary);
    m_bReorderTone = false;
    CancelTimer();
    SetState(SP_STATE_READY);
    BothLines(SP_LINESTATE_IDLE);
}

// ---- timers ----------------------------------------------------------------------------------

void CWispClient::HandleTimerExpired() {
    // The id is cleared first because the timer has fired, and several branches below start a new
    // timer.
    m_nTimerId = 0;
    switch (m_nState) {
        case SP_STATE_REGISTER:
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: [%03d]: Registration timed out.",
                   static_cast<int>(m_nPortIndex));
            // A registration time-out starts registration over from the unknown state.
            SetState(SP_STATE_UNKNOWN);
            Register();
            break;
        case SP_STATE_VERSIONING:
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: [%03d]: Version request timed out.",
                   static_cast<int>(m_nPortIndex));
            // Each setup request is re-sent every 10000 ms until its reply moves the state on.
            StartTimer(10000);
            m_sender.SendVersionReq();
            break;
        case SP_STATE_BUTTON_TEMPLATE:
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: [%03d]: Button template request timed out.",
                   static_cast<int>(m_nPortIndex));
            StartTimer(10000);
            m_sender.SendButtonTemplateReq();
            break;
        case SP_STATE_LINESTATE:
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: [%03d]: linestate request timed out.",
                   static_cast<int>(m_nPortIndex));
            StartTimer(10000);
            m_sender.SendLineStatReq();
            break;
        case SP_STATE_DIALING_NUMBER: {
            // Only a timer that runs out while the primary still waits for dial tone counts as no
            // dial tone. Once keying has started, the no-answer check in CallTimers takes over.
            if (m_primary.state != SP_LINESTATE_AWAITING_DIALTONE) break;
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort, "(WispC)\tport: [%03d]: No dial tone.",
                   static_cast<int>(m_nPortIndex));
            Fire(TEL_EVENT_CONNECTION, CPR_NODIALTONE);
            ++m_nNoDialToneCount;
            // 0 (the value until configured) sets no limit: the count is
            // never taken modulo 0.
            const int32_t limit = ConfigLong("L_SP_CONSECUTIVE_DIALTONES");
            // For example, with a limit of 3, failures 1 and 2 hang up and return to ready.
            // Failure 3 gives 3 % 3 == 0, so both lines are marked unknown and the client state is
            // not set to ready. Failure 6 does the same again. A dial tone in between resets the
            // count.
            if (limit <= 0 || m_nNoDialToneCount % limit != 0) {
                Fire(TEL_EVENT_HANGUP);
                m_sender.SendOnHook();
                SetState(SP_STATE_READY);
                BothLines(SP_LINESTATE_IDLE);
            } else {
                OVLTraceMessage(
                    "(WispC)\tError: reached consecutive nodialtone events, so unregister port: "
                    "[%03d].",
                    static_cast<int>(m_nPortIndex));
                Fire(TEL_EVENT_HANGUP);
                m_sender.SendOnHook();
                BothLines(SP_LINESTATE_UNKNOWN);
            }
            break;
        }
        case SP_STATE_TRANSFER_CONNECTED:
            // The transfer is completed by pressing the transfer key again, this time on the
            // connected secondary call.
            m_sender.SendSoftKeyEvent(kWispSoftKeyTransfer, m_secondary.serverLineId,
                                      m_secondary.callReference);
            Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_VOICE);
            SetState(SP_STATE_TRANSFER_COMPLETE);
            break;
        case SP_STATE_DROPPING_LINE1:
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: [%03d]: Timeout on hangup, going idle.",
                   static_cast<int>(m_nPortIndex));
            // No on-hook came back within kDropTimeoutMs, so the hang-up is reported and both
            // lines are reset without the server's confirmation.
            Fire(TEL_EVENT_HANGUP);
            SetState(SP_STATE_READY);
            BothLines(SP_LINESTATE_IDLE);
            break;
        case SP_STATE_DROPPING_LINE2:
            WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
                   "(WispC)\tport: [%03d]: Timeout on hangup, going idle.",
                   static_cast<int>(m_nPortIndex));
            // The second-line drop timed out, so the transfer is reported stopped and the port is
            // freed.
            Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_STOPPED);
            SetState(SP_STATE_READY);
            BothLines(SP_LINESTATE_IDLE);
            break;
        default:
            break;
    }
}

void CWispClient::CallTimers(int64_t now) {
    const SoftphoneDialRequest request = m_channel.GetDialRequest();
    // The dial's own time-out: the server-wide value belongs to whichever
    // port dialled last.
    const int32_t noAnswer = request.noAnswerTimeout;
    // The no-answer check applies only while the primary is still dialling: a connect, failure or
    // hang-up ends it. For example, with a dial start of 100 and a time-out of 30, it fires at the
    // first tick at or after 130.
    if (m_nState == SP_STATE_DIALING_NUMBER && m_primary.state == SP_LINESTATE_DIALING_NUMBER &&
        now - m_tDialStart >= noAnswer) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tNo Answer TIMEOUT: currentTime: [%lu], starttime: [%lu], noanswer: [%d].",
               static_cast<unsigned long>(now), static_cast<unsigned long>(m_tDialStart),
               static_cast<int>(noAnswer));
        Fire(TEL_EVENT_CONNECTION, CPR_NOANSWER);
        SetState(SP_STATE_CALL_FAILED);
        PostSelf(SP_INTERNAL_DROP);
    }
    // Reported once: the call fails here and waits for its hang-up.
    if (m_bReorderTone && m_nState == SP_STATE_DIALING_NUMBER &&
        m_primary.state == SP_LINESTATE_DIALING_NUMBER &&
        now - m_tReorderTone >= kReorderToneSeconds) {
        OVLTraceMessage("(WispC)\tCWispClient::HandleTimerTick(): REORDERTONE_TIME expired.");
        Fire(TEL_EVENT_CONNECTION, CPR_NUMBER_NOT_ALLOCATED);
        SetState(SP_STATE_CALL_FAILED);
    }
    if (m_nState == SP_STATE_TRANSFERRING_CALL &&
        m_secondary.state == SP_LINESTATE_DIALING_NUMBER) {
        // A transfer that heard ringback fails only on no-answer. The check below re-tests the
        // state, so the two failures cannot both fire on one tick.
        if (now - m_tTransferStart >= noAnswer) {
            Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_NOANSWER);
            SetState(SP_STATE_TRANSFER_FAIL);
            PostSelf(SP_INTERNAL_DROP);
        }
        // For example, with a transfer start of 100, a no-signal time-out of 10 and a no-answer
        // time-out of 30: with no ringback the transfer fails at 110 with no ringback; with
        // ringback heard at 105 it fails at 130 with no answer.
        if (m_nState == SP_STATE_TRANSFERRING_CALL &&
            m_secondary.state == SP_LINESTATE_DIALING_NUMBER && !m_secondary.ringBackHeard &&
            now - m_tTransferStart >= request.noSignalTimeout) {
            Fire(TEL_EVENT_TRANSFER_COMPLETE, CPR_NORINGBACK);
            SetState(SP_STATE_TRANSFER_FAIL);
            PostSelf(SP_INTERNAL_DROP);
        }
    }
}

// ---- RTP and analysis ---------------------------------------------------------------------

void CWispClient::HandleCPAMessage(const CPAResult& result) {
    // The analysis runs on its own threads: the verdict is handled on the
    // dispatch thread like everything else of the client.
    SoftphoneInternalMsg msg;
    // Only the port index and the result code travel in the message; the code rides in the
    // serverKey field.
    msg.portIndex = m_nPortIndex;
    msg.type = SP_INTERNAL_CPA_RESULT;
    msg.serverKey = result.code;
    m_server.Post(SPDISP_MSG_INTERNAL, &msg, static_cast<int32_t>(sizeof msg));
}

void CWispClient::HandleCPAResult(int32_t code) {
    // A verdict that comes after the call was resolved or dropped is discarded.
    if (m_nState != SP_STATE_AWAITING_CPA_RESULT) {
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d CPA Message recieved in incorrect state",
               static_cast<int>(m_nPortIndex));
        return;
    }
    const bool termTone = m_channel.GetDialRequest().termToneDetect;
    int32_t result = 0;
    switch (code) {
        case CPA_ANSWERING_MACHINE:
            // When terminating-tone detection was requested, a plain answering-machine verdict is
            // ignored, so the call keeps waiting for the terminating tone and that verdict decides
            // it.
            if (!termTone) result = CPR_ANSWERING_MACHINE;
            break;
        case CPA_TERMINATING_TONE_DETECT:
            result = CPR_ANSWERING_MACHINE;
            break;
        case CPA_VOICE:
            result = CPR_VOICE;
            break;
        case CPA_LOW_VOICE:
            result = CPR_LOW_VOICE;
            break;
        case CPA_FAX_DETECT:
            result = CPR_FAX;
            break;
        default:
            break;
    }
    // A result of 0 means the verdict is not final (or the code is unknown), so the call stays in
    // the awaiting state for a later verdict.
    if (result == 0) return;
    SetLineState(m_primary, SP_LINESTATE_CONNECTED);
    Fire(TEL_EVENT_CONNECTION, result);
    SetState(SP_STATE_IN_CALL);
}

void CWispClient::OnOpenReceive(const WispMessage& m) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d  Received Station Open Receive Msg - PT: %d",
           static_cast<int>(m_nPortIndex), static_cast<int>(m.payloadCode));
    const SoftphoneDialRequest request = m_channel.GetDialRequest();
    int32_t port = 0;
    // When no analysis will run, the media goes to a plain RTP/RTCP socket pair. That covers
    // reservation calls, calls without analysis, and open-receives outside dialling or awaiting a
    // result.
    if (request.reservationCall || request.cpaDisabled ||
        (m_nState != SP_STATE_DIALING_NUMBER && m_nState != SP_STATE_AWAITING_CPA_RESULT)) {
        // The old pair is closed before binding, so a repeated open-receive does not hold on to
        // two pairs.
        ReleaseRtp();
        port = CRTPPortAllocator::Instance().BindPair("", m_rtp, m_rtcp);
        // A return of 0 means no pair could be bound. The allocator's base port is still sent in
        // the acknowledgement.
        if (port == 0) {
            port = CRTPPortAllocator::Instance().GetBase();
            OVLTraceMessage("(WispC)\tUnable to find available RTP port for port: %03d",
                            static_cast<int>(m_nTracePort));
        }
    } else if (!WispPayloadAllowsCpa(m.payloadCode)) {
        // A payload type the analysis cannot handle is refused with port 0, and no analysis is
        // created.
        m_sender.SendOpenReceiveAck(kWispOpenReceiveRefused, m_stationIp, 0, m.channelReference);
        return;
    } else {
        // Only one analysis per call: one left over from an earlier open-receive is shut down
        // before the new one is made.
        if (m_pCPAManager) {
            OVLTraceMessage("(WispC)\tWarning: HandleRecvStationOpenReceive::CPA Manager!= NULL");
            DestroyAnalysis();
        }
        if (m_options.makeAnalysis) {
            m_pCPAManager = m_options.makeAnalysis(this);
        } else {
            CPAAnalysisParts parts;
            parts.answerDetector = std::make_unique<CAMDManager>();
            parts.faxDetector = std::make_unique<CFaxToneDetector>();
            m_pCPAManager = std::make_unique<CCPAManager>(this, std::move(parts));
        }
        CPAConfig c;
        c.portNumber = m_nPortIndex;
        c.answeringMachineDetection = request.answerDetect;
        c.faxDetection = true;
        c.terminatingToneDetection = request.termToneDetect;
        c.recordWaveFile = request.recordWaveFile;
        // The wave-file name is cut to at most 127 characters before the analysis gets it.
        c.name = request.waveFileName.substr(0, 127);
        c.jitterBufferDepth = request.jitterDelay;
        c.activityMultiplier = request.cpaActiveThreshold;
        c.analysisPeriod = request.cpaAnalysisPeriod;
        c.minSilencePeriod = request.cpaMinSilencePeriod;
        c.minNoiseFloor = request.cpaMinNoiseFloor;
        c.maxNoiseFloor = request.cpaMaxNoiseFloor;
        c.noiseThresholdPeriod = request.cpaNoiseThresholdPeriod;
        c.minValidSpeech = request.cpaMinValidSpeech;
        c.maxAnalysisTime = request.cpaMaxTimeAnalysis;
        c.maxTermToneAnalysisTime = request.cpaMaxTermToneAnalysis;
        c.minTermToneLength = request.cpaMinTermTonePeriodBlocks;
        c.maxToneZeroCrossingDeviation = request.maxToneStdev;
        c.maxToneEnergyDeviation = request.maxEnergyStdev;
        c.traceContext = m_nTracePort;
        m_pCPAManager->Initialize(c);
        // While analysis runs, the RTP port comes from the analysis itself rather than from the
        // allocator.
        port = m_pCPAManager->GetRTPPort();
        // A connect that came before this open-receive has already moved the call to awaiting a
        // result, so the analysis is enabled here. Otherwise Connected enables it.
        if (m_nState == SP_STATE_AWAITING_CPA_RESULT) m_pCPAManager->EnableProcessing();
    }
    // The port is stored before the acknowledgement is sent, whether or not the send succeeds.
    m_nRtpPort = port;
    if (m_sender.SendOpenReceiveAck(kWispOpenReceiveAccepted, m_stationIp,
                                    static_cast<uint32_t>(port), m.channelReference))
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d  Successfully sent Station Open Receive ACK Msg - PT: %d",
               static_cast<int>(m_nPortIndex), static_cast<int>(m.payloadCode));
    else
        WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
               "(WispC)\tport: %03d  Error in sending Station Open Receive ACK Msg - PT: %d",
               static_cast<int>(m_nPortIndex), static_cast<int>(m.payloadCode));
}

void CWispClient::OnCloseReceive(const WispMessage&) {
    WTRACE(TRACE_LEVEL_PROC2, m_nTracePort,
           "(WispC)\tport: %03d  Received Station Close Receive Msg",
           static_cast<int>(m_nPortIndex));
    // Either the analysis or the plain pair may hold the media, so both are released.
    DestroyAnalysis();
    ReleaseRtp();
}

void CWispClient::DestroyAnalysis() {
    // The null check lets hang-up, on-hook and close paths call this whether or not analysis was
    // created. Shutdown runs before the object is destroyed.
    if (!m_pCPAManager) return;
    m_pCPAManager->Shutdown();
    m_pCPAManager.reset();
}

void CWispClient::ReleaseRtp() {
    // Both sockets are closed together, since they are always bound as a pair in OnOpenReceive.
    m_rtp.Close();
    m_rtcp.Close();
}
