// An event in the Windows sense: manual-reset (stays set until Reset) or
// auto-reset (one waiter consumes it). It takes part in WaitForAny with the
// other waitables (platform/Waitable.h).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Waitable.h"

class Event final : public Waitable {
public:
    explicit Event(bool manualReset = true, bool initiallySet = false);

    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event was (or became) set within timeoutMs; an
    // auto-reset event is consumed by the wait that sees it.
    bool Wait(uint32_t timeoutMs = kInfiniteWait);

    // Index of the first set event (consumed when auto-reset), or -1 on
    // time-out. An empty list times out at once.
    static int WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs = kInfiniteWait);

protected:
    bool ReadyLocked() const override { return m_set; }
    void ConsumeLocked() override;

private:
    const bool m_manualReset;
    bool m_set;
};
