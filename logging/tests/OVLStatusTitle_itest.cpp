// The process status title, read back by another process through the
// shared section and the named mutex, as the platform's tools read it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "logging/OVLStatusTitle.h"
#include "logging/tests/OVLTestSupport.h"
#include "platform/NamedMutex.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"

namespace {

// Each test gets its own runtime folder and an instance name made of the pid and a counter. The
// instance is the first title word, so the section name derived from each title is unique.
class StatusTitleTest : public ovltest::OVLTest {
protected:
    void SetUp() override {
        OVLTest::SetUp();
        char tmpl[] = "/tmp/pyxtitleXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ::setenv("PYX_RUNTIME_DIR", m_dir.c_str(), 1);
        // Unique per test and run: sections stay open for the life of the
        // process, and parallel runs must not share one.
        static int test = 0;
        // For example, the second test run by process 4100 gets "t4100x2".
        m_instance = "t" + std::to_string(::getpid()) + "x" + std::to_string(++test);
    }
    void TearDown() override {
        // Unlinks the section the tests publish to, named the same way ReadInOtherProcess names
        // it.
        SharedMemory::UnlinkName(ShmName("Global\\" + m_instance + "-Dialer-QMDialer_SIP"));
        std::filesystem::remove_all(m_dir);
        OVLTest::TearDown();
    }
    // Another process opens the section by name and reads it under the mutex.
    std::string ReadInOtherProcess(const std::string& section) {
        // The child exits with 10 if the section cannot be opened and with 11 if the mutex is not
        // acquired within 5000 (as passed to Lock). Status 0, with the title on stdout, means the
        // read worked.
        ovltest::ChildResult r = ovltest::RunInChild([section] {
            int err = 0;
            auto shm =
                SharedMemory::Open(ShmName("Global\\" + section), kOVLStatusTitleBytes, &err);
            if (!shm) ::_exit(10);
            NamedMutex mutex(kOVLStatusMutexName);
            if (mutex.Lock(5000) != NamedMutex::WaitResult::Acquired) ::_exit(11);
            // The read stops at the first zero byte and never goes past kOVLStatusTitleBytes, so a
            // section filled without a terminator is still bounded.
            std::string text(
                reinterpret_cast<const char*>(shm->Data()),
                strnlen(reinterpret_cast<const char*>(shm->Data()), kOVLStatusTitleBytes));
            mutex.Unlock();
            dprintf(1, "%s", text.c_str());
            ::_exit(0);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
    // Counts stored records whose joined argument texts contain the text. The pieces are joined
    // because a trace text is split across several arguments.
    int CountTraced(const std::string& text) {
        int n = 0;
        for (const auto& r : sinks.file) {
            std::string joined;
            for (const auto& a : ovltest::Args(r.data())) joined += a;
            n += joined.find(text) != std::string::npos;
        }
        return n;
    }
    std::string m_dir, m_instance;
};

TEST(OVLStatusSection, NameFromTheTitleWords) {
    struct {
        const char *title, *name;
    } cases[] = {
        {"inst-Dialer QMDialer_SIP -A [CM(A)-A] [CTI(A)]", "inst-Dialer-QMDialer_SIP"},
        {"inst-Dialer QMDialer_SIP -X  ", ""},  // three words
        {"inst-Dialer   QMDialer_SIP  -R   x", "inst-Dialer-QMDialer_SIP"},
        {"a b c xvqry tail", "a-b-xvqry"},
        {"a b", ""},
    };
    // The cases show the rule: words are split on runs of spaces, and the first, second and fourth
    // are joined with dashes. Fewer than four words give an empty name, and "a b c xvqry tail"
    // gives "a-b-xvqry".
    for (const auto& c : cases) EXPECT_EQ(OVLStatusSectionName(c.title), c.name) << c.title;
}

TEST_F(StatusTitleTest, AnotherProcessReadsTheLatestTitle) {
    const std::string prefix = m_instance + "-Dialer QMDialer_SIP -A ";
    // After two updates the reader must see the second. Each update traces its mutex request once,
    // so two traces are expected.
    OVLUpdateProcessStatus((prefix + "[CM(A)-A] [CTI(-)]").c_str());
    OVLUpdateProcessStatus((prefix + "[CM(A)-A] [CTI(A)] Ports 10/24").c_str());
    EXPECT_EQ(ReadInOtherProcess(m_instance + "-Dialer-QMDialer_SIP"),
              prefix + "[CM(A)-A] [CTI(A)] Ports 10/24");
    EXPECT_EQ(CountTraced("OVL : Requesting the mutex to update the process status."), 2);
}

TEST_F(StatusTitleTest, ALongTitleIsCutTo255Characters) {
    std::string title = m_instance + "-Dialer QMDialer_SIP -A ";
    // The title is padded with 'p' to 300 characters. The reader then sees the first 255, and one
    // truncation trace is stored.
    title += std::string(300 - title.size(), 'p');
    OVLUpdateProcessStatus(title.c_str());
    EXPECT_EQ(ReadInOtherProcess(m_instance + "-Dialer-QMDialer_SIP"), title.substr(0, 255));
    EXPECT_EQ(
        CountTraced("OVL : The status title has been trucated to the maximum Buffer size allowed"),
        1);
}

TEST_F(StatusTitleTest, ATitleOfFewWordsIsNotPublished) {
    // Two words give an empty section name, so nothing is published and the failure is traced
    // instead.
    OVLUpdateProcessStatus("two words");
    EXPECT_EQ(CountTraced("OVL :  Status update failed , Could not create file mapping object 22"),
              1);
}

}  // namespace
