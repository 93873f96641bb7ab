/*
 * Pairs each console debug request with its answer through one process-wide ticket board.
 * RunDebugRequest opens a slot under a fresh ticket, posts the request to the current target and
 * waits on the board's condition variable. DeliverDebugReply, called on the dispatch thread, fills
 * that slot and wakes the waiter. The slot is erased when the wait ends, so a reply that arrives
 * later finds no slot and goes to the trace log instead.
 */
#include "dialer/operations/DebugRequestReply.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "dialer/dispatch/CDispatch.h"
#include "logging/OVL.h"

namespace {

// The dialer's own dispatch thread. The console command lock, which every
// command holds while it posts and waits, keeps the dialer from deleting
// the thread under it.
class DispatchTarget : public IDebugRequestTarget {
public:
    bool IsStopping() override {
        CDispatch* d = DispatchPointer().load();
        return d == nullptr || d->IsStopped() || !d->IsRunning();
    }
    void Post(const DebugRequest& request) override {
        if (CDispatch* d = DispatchPointer().load())
            d->QueueMessage(DISPATCH_MSG_DEBUG_REQUEST, &request,
                            static_cast<int32_t>(sizeof request));
    }
};

struct Slot {
    std::string text;
    bool answered = false;
};

struct Board {
    std::mutex lock;
    std::condition_variable answered;
    std::map<int32_t, Slot> slots;
    int32_t lastTicket = 0;
};

Board& GetBoard() {
    // Never destroyed, so a reply delivered during static destruction still finds a live board.
    static Board* board = new Board();  // the dispatch thread may answer at exit
    return *board;
}

std::atomic<IDebugRequestTarget*> g_target{nullptr};
std::atomic<int32_t> g_timeoutMs{10000};
constexpr auto kStopCheck = std::chrono::milliseconds(50);

IDebugRequestTarget& Target() {
    static DispatchTarget dispatch;
    IDebugRequestTarget* t = g_target.load();
    return t != nullptr ? *t : dispatch;
}

}  // namespace

void SetDebugRequestTarget(IDebugRequestTarget* target) {
    g_target.store(target);
}

void SetDebugReplyTimeoutMs(int32_t ms) {
    g_timeoutMs.store(ms > 0 ? ms : 10000);
}

void DeliverDebugReply(int32_t ticket, const std::string& text) {
    Board& b = GetBoard();
    {
        std::lock_guard<std::mutex> g(b.lock);
        auto it = b.slots.find(ticket);
        // The text is appended, so several replies under one ticket are shown together.
        if (it != b.slots.end()) {
            it->second.text += text;
            it->second.answered = true;
            b.answered.notify_all();
            return;
        }
    }
    OVLTraceMessage("%s", text.c_str());
}

std::string RunDebugRequest(DebugRequest request, int32_t DebugRequest::*sessionWord) {
    IDebugRequestTarget& target = Target();
    if (target.IsStopping()) return kDialerStoppingReply;
    Board& b = GetBoard();
    int32_t ticket = 0;
    {
        std::lock_guard<std::mutex> g(b.lock);
        // Tickets run from 1 to INT32_MAX-1 and are never 0: when lastTicket has reached
        // INT32_MAX-1, the next ticket is 1.
        b.lastTicket = b.lastTicket >= INT32_MAX - 1 ? 1 : b.lastTicket + 1;
        ticket = b.lastTicket;
        b.slots[ticket] = Slot{};
    }
    request.*sessionWord = ticket;
    target.Post(request);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeoutMs.load());
    bool stopping = false;
    std::unique_lock<std::mutex> l(b.lock);
    // std::map nodes do not move, so this pointer stays valid while other tickets are added or
    // erased with the lock released.
    Slot* slot = &b.slots[ticket];
    while (!slot->answered && std::chrono::steady_clock::now() < deadline) {
        b.answered.wait_for(l, kStopCheck);
        if (slot->answered) break;
        // The target's stop check runs without the board lock, so a reply can still be delivered
        // meanwhile; the 50 ms wait bounds how late a stop is noticed.
        l.unlock();
        stopping = target.IsStopping();
        l.lock();
        if (stopping) break;
    }
    Slot taken = std::move(*slot);
    b.slots.erase(ticket);
    l.unlock();
    if (taken.answered) return taken.text;
    return stopping ? kDialerStoppingReply : kNoAnswerReply;
}
