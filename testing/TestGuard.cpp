// Linked into every test program: a test still running after a generous
// bound stops the program with its name, so a wait that hangs is reported as
// such instead of ending in the test run's time-out without a word. Waits in
// tests carry their own, shorter bounds (testing/TestWait.h); this is the
// net under them. PYX_TEST_BOUND_SECONDS changes the bound (default 120 s).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "testing/TestWait.h"

namespace {

// Never destroyed: the watching thread may still wait on it while the
// program exits.
struct GuardState {
    std::mutex lock;
    std::condition_variable cv;
    std::string name;  // the running test, empty between tests
    std::chrono::steady_clock::time_point deadline;
    unsigned generation = 0;
    bool started = false;
};

std::chrono::seconds Bound() {
    const char* v = std::getenv("PYX_TEST_BOUND_SECONDS");
    const long s = v ? std::strtol(v, nullptr, 10) : 0;
    return std::chrono::seconds(s > 0 ? s : 120);
}

void Watch(GuardState* g) {
    std::unique_lock<std::mutex> l(g->lock);
    g->started = true;
    g->cv.notify_all();
    for (;;) {
        if (g->name.empty()) {
            g->cv.wait(l);
            continue;
        }
        const unsigned generation = g->generation;
        if (g->cv.wait_until(l, g->deadline, [&] { return g->generation != generation; })) continue;
        pyx::test::StopHung("test " + g->name,
                            std::chrono::duration_cast<std::chrono::milliseconds>(Bound()));
    }
}

class TestGuard : public ::testing::EmptyTestEventListener {
public:
    explicit TestGuard(GuardState* g) : m_g(g) {}
    // The watching thread starts before the first test and is asleep when
    // it begins: tests that fork must not catch a thread half-way through
    // its start (its locks would stay taken in the child).
    void OnTestProgramStart(const ::testing::UnitTest&) override {
        std::thread(Watch, m_g).detach();  // never joined: it may outlive main
        std::unique_lock<std::mutex> l(m_g->lock);
        m_g->cv.wait(l, [this] { return m_g->started; });
    }
    void OnTestStart(const ::testing::TestInfo& test) override {
        std::lock_guard<std::mutex> l(m_g->lock);
        m_g->name = std::string(test.test_suite_name()) + "." + test.name();
        m_g->deadline = std::chrono::steady_clock::now() + Bound();
        ++m_g->generation;
        m_g->cv.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> l(m_g->lock);
        m_g->name.clear();
        ++m_g->generation;
        m_g->cv.notify_all();
    }

private:
    GuardState* m_g;
};

GuardState* const g_state = new GuardState;

// Static initialisation: in place before gtest_main runs the tests. The
// listener list owns the listener.
[[maybe_unused]] const bool g_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestGuard(g_state));
    return true;
}();

}  // namespace
