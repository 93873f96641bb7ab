// Media-routing costs: encoding a NEW_TASK with a full call context (all
// fields, four strings, ten call variables, ten call-context entries),
// decoding a DO_THIS_WITH_TASK, and frames per second through the link on
// loopback, plain and TLS (certificate made with openssl at start).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "mediarouting/MRWire.h"
#include "mediarouting/MR_Messages.h"
#include "mediarouting/SCIThread.h"
#include "mediarouting/TransportProtocol.h"

namespace {

// Builds one NEW_TASK with every field set. The ten call-context elements are owned by keep, and
// the message is handed only a raw pointer to the first. Both callers therefore hold keep for as
// long as they use the returned message.
std::unique_ptr<Msg_NewTask> FullNewTask(std::vector<std::unique_ptr<Element_ECCValue>>& keep) {
    auto m = std::make_unique<Msg_NewTask>();
    m->SetDialogueID(123456);
    m->SetSendSeqNo(77);
    m->SetMRDomainID(1);
    m->SetPreviousTask(-1, -1, -1);
    m->SetPreferredAgent(-1);
    m->SetService(5000);
    m->SetQuorvexReserved(0);
    m->SetScriptSelector("OutboundCampaignSelector");
    m->SetApplicationString1("port=17");
    m->SetApplicationString2("campaign=42");
    m->SetCallOriginated("5551234567");
    for (int k = 1; k <= 10; ++k) m->SetCallVariable(k, ("call variable value " + std::to_string(k)).c_str());
    // Clearing destroys the chain from the previous call, so repeated calls do not grow keep. In
    // the build-and-encode loop, the previous message has already gone out of scope by then.
    keep.clear();
    for (int i = 0; i < 10; ++i) {
        // Odd i (1, 3, 5, 7, 9) uses the indexed form on the one array name. Even i uses a
        // distinct name per entry, such as user.campaign.var4. This gives five elements of each
        // form.
        keep.push_back(i % 2 ? std::make_unique<Element_ECCValue>(static_cast<uint8_t>(i), "user.array.var",
                                                                  "an array entry value of some length")
                             : std::make_unique<Element_ECCValue>(("user.campaign.var" + std::to_string(i)).c_str(),
                                                                  "customer account 0012345678"));
        // Each element is linked to the one before it, so the chain runs 0 through 9 with
        // keep.front() as its head.
        if (i) keep[i - 1]->SetNext(keep[i].get());
    }
    m->SetECCValues(keep.front().get());
    return m;
}

void BM_MR_EncodeNewTask(benchmark::State& state) {
    std::vector<std::unique_ptr<Element_ECCValue>> keep;
    auto m = FullNewTask(keep);
    // The buffer is sized once, outside the loop, to the message length plus 8. The same sizing is
    // used for the DO_THIS_WITH_TASK frame below.
    std::vector<uint8_t> buf(8 + m->GetMessageLength());
    std::string errors;
    for (auto _ : state) {
        // The result is passed to DoNotOptimize only so the encode is not dropped. The errors
        // string is reused across iterations.
        bool ok = m->Encode(buf.data(), static_cast<uint32_t>(buf.size()), errors);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_MR_EncodeNewTask);

// Times construction and encoding together, so the message and its chain are rebuilt every
// iteration. The buffer is a fixed 4096 bytes because the exact length is not known before the
// loop.
void BM_MR_BuildAndEncodeNewTask(benchmark::State& state) {
    std::vector<std::unique_ptr<Element_ECCValue>> keep;
    std::vector<uint8_t> buf(4096);
    std::string errors;
    for (auto _ : state) {
        auto m = FullNewTask(keep);
        bool ok = m->Encode(buf.data(), static_cast<uint32_t>(buf.size()), errors);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MR_BuildAndEncodeNewTask);

// Returns an encoded DO_THIS_WITH_TASK frame. withContext adds the application string, ten call
// variables and ten call-context entries on top of the base fields.
std::vector<uint8_t> DoThisWithTaskFrame(bool withContext) {
    Msg_DoThisWithTask m;
    m.SetDialogueID(7);
    m.SetSendSeqNo(1);
    m.SetPyxTaskID(10, 20, 1);
    m.SetSkillGroup(3);
    m.SetService(4);
    m.SetAgent(1001);
    m.SetAgentInfo("agent 1001");
    m.SetLabel("5000");
    // Declared outside the if so that the chain is still alive when Encode runs below.
    std::vector<std::unique_ptr<Element_ECCValue>> keep;
    if (withContext) {
        m.SetApplicationString2("campaign=42");
        for (int k = 1; k <= 10; ++k) m.SetCallVariable(k, "value");
        for (int i = 0; i < 10; ++i) {
            keep.push_back(std::make_unique<Element_ECCValue>(("user.var" + std::to_string(i)).c_str(), "value"));
            if (i) keep[i - 1]->SetNext(keep[i].get());
        }
        m.SetECCValues(keep.front().get());
    }
    // The frame is sized the same way as the NEW_TASK buffer: the message length plus 8.
    std::vector<uint8_t> frame(8 + m.GetMessageLength());
    std::string errors;
    m.Encode(frame.data(), static_cast<uint32_t>(frame.size()), errors);
    return frame;
}

void BM_MR_DecodeDoThisWithTask(benchmark::State& state) {
    // Argument 0 decodes the short frame and argument 1 the full-context frame. Both frames are
    // built once, before timing starts.
    const auto frame = DoThisWithTaskFrame(state.range(0) != 0);
    std::string errors;
    for (auto _ : state) {
        // A fresh message each iteration means every decode starts from an empty object.
        Msg_DoThisWithTask m;
        bool ok = m.Decode(frame.data(), static_cast<uint32_t>(frame.size()), errors);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
    // Reports the encoded size, which differs between the two argument values.
    state.counters["bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_MR_DecodeDoThisWithTask)->Arg(0)->Arg(1)->ArgName("full_context");

// ---- the link on loopback ---------------------------------------------------

class CountingSink : public SCISink {
public:
    // The benchmark thread polls these flags from outside. The atomics let it read them while the
    // link thread writes them.
    void OnVqrConnected() override { connected = true; }
    void OnVqrDisconnected() override { connected = false; }
    // Each frame is dropped on arrival. Only the count matters, so relaxed ordering is enough.
    void OnFrame(std::unique_ptr<SCIMsg>) override { frames.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> frames{0};
};

// Makes a private temporary directory and runs openssl in it to write a one-day self-signed P-256
// certificate (c.pem) and key (k.pem). ok records whether the command exited with status zero. The
// destructor deletes the whole directory.
struct Certificate {
    Certificate() {
        char tmpl[] = "/tmp/mr_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        ok = std::system(("cd " + dir +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                          " -keyout k.pem -out c.pem -subj /CN=localhost >/dev/null 2>&1")
                             .c_str()) == 0;
    }
    ~Certificate() { std::filesystem::remove_all(dir); }
    // Returns the whole file as a string, or an empty string if the file cannot be opened.
    std::string Read(const char* name) const {
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
    bool ok = false;
};

void BM_MR_LinkFrames(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    // Ignoring SIGPIPE makes a write to a closed peer return an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    Certificate cert;
    TransportProtocol link;
    // Port 0 is used, and LocalPort is polled below until it is nonzero. The listening port is
    // known only after the thread has started.
    link.Configure("127.0.0.1", 0, tls ? 1 : 0);
    if (tls) {
        platform::TlsServerSettings s;
        s.certificateChainPem = cert.Read("c.pem");
        const std::string key = cert.Read("k.pem");
        // The key is copied in as raw PEM bytes.
        s.privateKeyPem.Assign(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        std::string error;
        auto ctx = platform::TlsServerContext::Create(s, error);
        if (!ctx) {
            state.SkipWithError(("no TLS context: " + error).c_str());
            return;
        }
        // The context is attached only for the TLS argument. The plain run leaves the link
        // unsecured.
        link.SetSecuredChannelContext(ctx);
    }
    CountingSink sink;
    SCIThread thread(link, sink);
    // The thread must be running before LocalPort can report a port and before the client can
    // connect.
    thread.Start();
    while (link.LocalPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The client side is a bare socket, so each byte sent goes straight to the link. TLS, when
    // used, is layered on top of it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(link.LocalPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL_CTX* cctx = nullptr;
    SSL* ssl = nullptr;
    if (tls) {
        cctx = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(cctx);
        SSL_set_fd(ssl, fd);
        // A failed handshake skips the run rather than timing a link that never connected.
        if (SSL_connect(ssl) != 1) {
            state.SkipWithError("TLS handshake failed");
            return;
        }
    }
    while (!sink.connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // A batch of 100 DO_THIS_WITH_TASK frames sent in one write.
    const auto frame = DoThisWithTaskFrame(true);
    // One hundred copies of the full-context frame are laid end to end, so each iteration is a
    // single write of 100 frames.
    std::vector<uint8_t> batch;
    constexpr int kBatch = 100;
    for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
    // The sink's count is never reset, so the expected total is cumulative. After n iterations it
    // is 100 × n.
    uint64_t expected = 0;
    for (auto _ : state) {
        size_t off = 0;
        // Loops over partial writes until the whole batch is sent, and stops early on an error or
        // zero.
        while (off < batch.size()) {
            int n = tls ? SSL_write(ssl, batch.data() + off, static_cast<int>(batch.size() - off))
                        : static_cast<int>(send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL));
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        // Waiting for the sink to reach the new total makes each iteration cover sending,
        // receiving and parsing of all 100 frames.
        expected += kBatch;
        while (sink.frames.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
    }
    // Items are frames, so the reported rate is frames per second.
    state.SetItemsProcessed(static_cast<int64_t>(expected));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
    // Cleanup runs in order: the SSL object, its context, then the socket. The link thread is
    // stopped last.
    if (ssl) SSL_free(ssl);
    if (cctx) SSL_CTX_free(cctx);
    close(fd);
    thread.Stop();
}
// Real time is used because the frames are parsed on the link thread, not on the benchmark thread.
BENCHMARK(BM_MR_LinkFrames)->Arg(0)->Arg(1)->ArgName("tls")->UseRealTime();

}  // namespace
