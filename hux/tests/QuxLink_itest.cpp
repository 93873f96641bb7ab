// Same-machine links between two real processes: the peer is this program
// run again (QuxPeer.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hux/HuxStatus.h"
#include "hux/QUXSocket.h"
#include "hux/QuxConnection.h"
#include "hux/QuxListener.h"
#include "hux/tests/QuxPeer.h"
#include "platform/SharedMemory.h"
#include "testing/TestWait.h"

using namespace hux;

namespace {

// Builds payload+4 bytes: the payload length as 16-bit little-endian in bytes 0–1, the type in
// byte 2 (also used as the fill), and 1 in byte 3. The listener test sets byte 3 to 2 to make a
// request the wrong version. Payload 300 gives bytes 0x2C 0x01; the header holds only 16 bits, so
// payloads stay at or below 65535.
std::vector<uint8_t> Packet(uint32_t payload, uint8_t type) {
    std::vector<uint8_t> p(payload + 4, type);
    p[0] = static_cast<uint8_t>(payload);
    p[1] = static_cast<uint8_t>(payload >> 8);
    p[2] = type;
    p[3] = 1;
    return p;
}

// Section names that mention any of these process ids or ports.
std::vector<std::string> Leftovers(std::vector<uint32_t> pids, std::vector<uint16_t> ports) {
    // Scans the sections named under "/pyx.QUX." and keeps those containing "PID:<pid>." or
    // ".PORT:<port>.". A pid of 0 is skipped, so it matches nothing. Tests call this after
    // teardown and expect an empty list, meaning no names leaked.
    std::vector<std::string> found;
    for (const std::string& n : SharedMemory::List("/pyx.QUX.")) {
        bool mine = false;
        for (uint32_t pid : pids)
            if (pid != 0 && n.find("PID:" + std::to_string(pid) + ".") != std::string::npos)
                mine = true;
        for (uint16_t port : ports)
            if (n.find(".PORT:" + std::to_string(port) + ".") != std::string::npos) mine = true;
        if (mine) found.push_back(n);
    }
    return found;
}

// Short timings so tests connect or fail quickly: 5000 ms overall, a retry every 100 ms, an attach
// attempt every 20 ms.
QuxConnectArgs FastConnect(uint16_t port) {
    QuxConnectArgs a;
    a.remotePort = port;
    a.timeoutMs = 5000;
    a.timings.retryIntervalMs = 100;
    a.timings.attachIntervalMs = 20;
    return a;
}

// queue is declared before listener, so members are destroyed in reverse order and the listener
// stops before the queue it fills goes away.
struct InProcessListener {
    QuxListenQueue queue;
    std::unique_ptr<QuxListener> listener;
    explicit InProcessListener(uint16_t port) {
        QuxListenArgs a;
        a.port = port;
        a.queue = &queue;
        EXPECT_EQ(QuxListener::Start(a, &listener), 0u);
    }
};

}  // namespace

// The peer writes 8 packets of 100 bytes, with types 0 to 7, and prints 'w' after each one. The
// ring holds 7, so Next(300) must see nothing for 300 ms. One read frees a slot, and the eighth
// write completes.
TEST(QuxRing, EighthWriteWaitsUntilTheReaderTakesOne) {
    const uint16_t port = QuxTestPort(0);
    uint32_t rc = 0;
    auto own = QUXSocket::Create(getpid(), port, &rc);
    ASSERT_NE(own, nullptr);
    auto peer =
        QuxPeer::Spawn("write " + std::to_string(getpid()) + " " + std::to_string(port) + " 8 100");
    for (int i = 0; i < 7; ++i) ASSERT_EQ(peer->Next(), 'w') << "write " << i + 1;
    EXPECT_EQ(peer->Next(300), 0) << "the eighth write must wait";
    EXPECT_EQ(own->QueuedPackets(), 7);

    std::vector<uint8_t> buf(256);
    ASSERT_EQ(own->Read(buf.data(), buf.size()), 0u);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(peer->Next(), 'w');
    for (uint8_t type = 1; type < 8; ++type) {
        ASSERT_EQ(own->Read(buf.data(), buf.size()), 0u);
        EXPECT_EQ(buf[2], type) << "packets come out in the order written";
    }
}

// 65535 + 4 = 65539 bytes. With 256-byte blocks, 256 blocks hold only 65536 bytes, so the packet
// takes 257 blocks starting at block 5. That leaves 250 of the 507 data blocks free, too few for
// the second packet until the first is read.
TEST(QuxRing, MaximumPacketTakes257BlocksAndTheBlocksMergeBack) {
    const uint16_t port = QuxTestPort(1);
    uint32_t rc = 0;
    auto own = QUXSocket::Create(getpid(), port, &rc);
    ASSERT_NE(own, nullptr);
    auto peer = QuxPeer::Spawn("write " + std::to_string(getpid()) + " " + std::to_string(port) +
                               " 2 65535");
    ASSERT_EQ(peer->Next(), 'w');
    auto runs = own->Runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].start, 5);
    EXPECT_EQ(runs[1].length, 257);
    EXPECT_FALSE(runs[1].free);
    EXPECT_EQ(runs[2].length, 250);
    EXPECT_EQ(peer->Next(300), 0) << "507 blocks hold one maximum packet, not two";

    std::vector<uint8_t> buf(65539);
    ASSERT_EQ(own->Read(buf.data(), buf.size()), 0u);
    // The last byte, 65538, is fill equal to the type, so it tells the first packet (0) from the
    // second (1).
    EXPECT_EQ(buf[0] | buf[1] << 8, 65535);
    EXPECT_EQ(buf[65538], 0);
    EXPECT_EQ(peer->Next(), 'w');
    ASSERT_EQ(own->Read(buf.data(), buf.size()), 0u);
    EXPECT_EQ(buf[65538], 1);
    runs = own->Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].length, 507);
    EXPECT_TRUE(runs[1].free);
}

// The peer prints 'L' once listening and 'A' once it accepts. It sends each packet back, so each
// Receive must match what was sent. The connection handle's low 16 bits equal its local port.
TEST(QuxLink, ConnectsToAListenerInAnotherProcessAndExchangesPackets) {
    const uint16_t port = QuxTestPort(2);
    auto peer = QuxPeer::Spawn("listen " + std::to_string(port));
    ASSERT_EQ(peer->Next(), 'L');
    std::unique_ptr<QuxConnection> c;
    ASSERT_EQ(QuxConnection::Connect(FastConnect(port), &c), 0u);
    ASSERT_EQ(peer->Next(), 'A');
    EXPECT_EQ(c->PeerPid(), static_cast<uint32_t>(peer->pid));
    EXPECT_EQ(c->LocalPort(), static_cast<uint16_t>(c->Handle() & 0xFFFF));

    for (uint32_t payload : {0u, 100u, 4096u, 65535u}) {
        auto p = Packet(payload, 9);
        ASSERT_EQ(c->Send(p.data()), 0u);
        std::vector<uint8_t> back(65539);
        ASSERT_EQ(c->Receive(back.data(), static_cast<uint32_t>(back.size())), 0u);
        EXPECT_EQ(0, std::memcmp(back.data(), p.data(), p.size())) << payload;
    }
    EXPECT_EQ(c->PacketsSent(), 4u);
    // Received bytes include each 4-byte header: 0+100+4096+65535 payload bytes plus 4×4 = 16.
    EXPECT_EQ(c->BytesReceived(), 0u + 100 + 4096 + 65535 + 16);
    c->Close(HUX_E_CLOSED);
    c.reset();
    peer.reset();
}

// The peer is killed while a reader is blocked in Receive. The receive returns PEER_ENDED, and
// Status keeps it. The user event fires exactly once. A later Send still reports that first
// reason. After teardown, neither process nor the port leaves a section name.
TEST(QuxLink, KillingThePeerBreaksTheLinkWithPeerEnded) {
    const uint16_t port = QuxTestPort(3);
    InProcessListener l(port);
    auto peer = QuxPeer::Spawn("connect " + std::to_string(port));
    std::unique_ptr<QuxConnection> c;
    ASSERT_EQ(l.queue.Accept(5000, &c), 0u);
    ASSERT_EQ(peer->Next(), 'C');
    std::atomic<int> told{0};
    c->SetUserEvent([&] { ++told; });

    uint32_t receiveRc = 0;
    std::thread reader([&] {
        std::vector<uint8_t> buf(64);
        receiveRc = c->Receive(buf.data(), static_cast<uint32_t>(buf.size()));
    });
    const uint32_t peerPid = static_cast<uint32_t>(peer->pid);
    peer->Kill(SIGKILL);
    peer->Wait();
    reader.join();
    EXPECT_EQ(receiveRc, HUX_E_QUX_PEER_ENDED);
    EXPECT_EQ(c->Status(), HUX_E_QUX_PEER_ENDED);
    // The user is told after the sockets stop, so possibly just after the
    // receive has returned.
    EXPECT_TRUE(pyx::test::WaitUntil([&] { return told != 0; })) << "the user was not told";
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(c->Send(Packet(4, 1).data()), HUX_E_QUX_PEER_ENDED) << "the first reason stays";

    c.reset();
    l.listener.reset();
    EXPECT_EQ(Leftovers({peerPid, static_cast<uint32_t>(getpid())}, {port}),
              std::vector<std::string>{});
}

TEST(QuxLink, StaleListenerNameOfAKilledProcessIsReclaimed) {
    const uint16_t port = QuxTestPort(4);
    // Any process's first QUX socket sweeps stale names machine-wide. Until
    // the killed listener is reaped its id still reads as alive, so no test
    // process starting beside this one can take the name before we look.
    auto peer = QuxPeer::Spawn("listen " + std::to_string(port));
    ASSERT_EQ(peer->Next(), 'L');
    const uint32_t peerPid = static_cast<uint32_t>(peer->pid);
    peer->Kill(SIGKILL);
    // The name is checked before Wait, while the killed process is unreaped and its id still reads
    // as alive, so no other test process can sweep the name first.
    ASSERT_EQ(Leftovers({}, {port}).size(), 1u) << "a killed listener leaves its name";
    peer->Wait();

    {
        // A fresh listener reclaims the stale name and carries traffic. The scope ends before the
        // leftover check, so these sections are gone by then.
        InProcessListener l(port);
        ASSERT_NE(l.listener, nullptr);
        std::unique_ptr<QuxConnection> client, server;
        ASSERT_EQ(QuxConnection::Connect(FastConnect(port), &client), 0u);
        ASSERT_EQ(l.queue.Accept(5000, &server), 0u);
        auto p = Packet(10, 4);
        ASSERT_EQ(server->Send(p.data()), 0u);
        uint8_t buf[64];
        ASSERT_EQ(client->Receive(buf, sizeof buf), 0u);
        EXPECT_EQ(buf[2], 4);
    }
    EXPECT_EQ(Leftovers({peerPid, static_cast<uint32_t>(getpid())}, {port}),
              std::vector<std::string>{});
}

TEST(QuxLink, ClosingOneSideBreaksTheOtherWithPeerClosed) {
    const uint16_t port = QuxTestPort(5);
    InProcessListener l(port);
    std::unique_ptr<QuxConnection> client, server;
    ASSERT_EQ(QuxConnection::Connect(FastConnect(port), &client), 0u);
    ASSERT_EQ(l.queue.Accept(5000, &server), 0u);
    // The closing side keeps the reason it passed in, while the other side's Receive reports
    // PEER_CLOSED.
    server->Close(HUX_E_CLOSED);
    uint8_t buf[16];
    EXPECT_EQ(client->Receive(buf, sizeof buf), HUX_E_QUX_PEER_CLOSED);
    EXPECT_EQ(server->Status(), HUX_E_CLOSED);
}

TEST(QuxLink, FragmentsSendOnlyWhenThePacketIsComplete) {
    const uint16_t port = QuxTestPort(6);
    InProcessListener l(port);
    std::unique_ptr<QuxConnection> client, server;
    ASSERT_EQ(QuxConnection::Connect(FastConnect(port), &client), 0u);
    ASSERT_EQ(l.queue.Accept(5000, &server), 0u);
    auto p = Packet(20, 6);  // 24 bytes with the header
    // SendFragment takes the whole packet, an offset and a length. The packet counts as sent only
    // when the fragments reach its 24 bytes: 4 + 16 = 20 is short, and the last 4 complete it.
    EXPECT_EQ(client->SendFragment(p.data(), 0, 4), 0u);
    EXPECT_EQ(client->SendFragment(p.data(), 4, 16), 0u);
    EXPECT_EQ(client->PacketsSent(), 0u) << "20 of 24 bytes are not the whole packet";
    EXPECT_EQ(client->SendFragment(p.data(), 20, 4), 0u);
    EXPECT_EQ(client->PacketsSent(), 1u);
    uint8_t buf[64];
    ASSERT_EQ(server->Receive(buf, sizeof buf), 0u);
    EXPECT_EQ(0, std::memcmp(buf, p.data(), p.size()));
}

TEST(QuxLink, ListenerDropsMalformedRequestsAndGoesOn) {
    const uint16_t port = QuxTestPort(7);
    InProcessListener l(port);
    uint32_t rc = 0;
    // A raw socket bypasses the connection handshake so malformed requests reach the listener.
    // Each Write succeeds because the ring takes any packet; the refusals happen in the listener.
    auto raw = QUXSocket::Open(0, port, &rc);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->Write(Packet(3000, 15).data()), 0u);  // oversized
    auto wrongVersion = Packet(8, 15);
    wrongVersion[3] = 2;
    ASSERT_EQ(raw->Write(wrongVersion.data()), 0u);
    std::vector<uint8_t> unknownClient = {8, 0, 15, 1, 1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_EQ(raw->Write(unknownClient.data()), 0u);
    // Requests right in all but their version, from a live client socket of
    // this process: only the version check can refuse them.
    const uint16_t mine = QuxTestPort(11);
    auto own = QUXSocket::Create(static_cast<uint32_t>(getpid()), mine, &rc);
    ASSERT_NE(own, nullptr);
    for (uint8_t version : {uint8_t{0}, QUX_CONNECT_RESPONSE_VERSION, uint8_t{3}}) {
        uint8_t request[QUX_CONNECT_PACKET_SIZE];
        EncodeQuxConnect({version, mine, static_cast<uint32_t>(getpid())}, request);
        ASSERT_EQ(raw->Write(request), 0u);
    }
    raw.reset();

    std::unique_ptr<QuxConnection> client, server;
    // A real connect after the bad requests still works, and the queue is empty after one accept,
    // so none of the bad requests produced a connection.
    ASSERT_EQ(QuxConnection::Connect(FastConnect(port), &client), 0u);
    ASSERT_EQ(l.queue.Accept(5000, &server), 0u);
    EXPECT_EQ(l.queue.Size(), 0u);
    uint8_t buf[64];
    // The listener would answer on this process's socket at port mine; nothing arriving within 200
    // ms shows those requests went unanswered.
    EXPECT_EQ(own->Read(buf, sizeof buf, 200), HUX_WSAETIMEDOUT)
        << "a refused request was answered";
}

TEST(QuxLink, ConnectWithoutListenerTimesOut) {
    // No listener uses this port. One attach try per attempt and a 20 ms retry inside a 400 ms
    // timeout leave room for several attempts. newHandle counts them while still returning real
    // handles.
    QuxConnectArgs a = FastConnect(QuxTestPort(8) + 1);
    a.timeoutMs = 400;
    a.timings.attachTries = 1;
    a.timings.retryIntervalMs = 20;
    int attempts = 0;
    a.newHandle = [&] {
        ++attempts;
        return QuxNextHandle();
    };
    std::unique_ptr<QuxConnection> c;
    EXPECT_EQ(QuxConnection::Connect(a, &c), HUX_WSAETIMEDOUT);
    EXPECT_EQ(c, nullptr);
    EXPECT_GE(attempts, 2) << "attempts repeat until the time-out";
    // A failed connect must remove any section it created for this process.
    EXPECT_EQ(Leftovers({static_cast<uint32_t>(getpid())}, {}), std::vector<std::string>{});
}

TEST(QuxLink, KillingTheListenerProcessBreaksTheClientAndLeavesNoNames) {
    const uint16_t port = QuxTestPort(10);
    auto peer = QuxPeer::Spawn("listen " + std::to_string(port));
    ASSERT_EQ(peer->Next(), 'L');
    std::unique_ptr<QuxConnection> c;
    ASSERT_EQ(QuxConnection::Connect(FastConnect(port), &c), 0u);
    ASSERT_EQ(peer->Next(), 'A');
    const uint32_t peerPid = static_cast<uint32_t>(peer->pid);
    peer->Kill(SIGKILL);
    peer->Wait();
    uint8_t buf[16];
    // Killing the listening process breaks the client's Receive with PEER_ENDED, and neither side
    // leaves a section name.
    EXPECT_EQ(c->Receive(buf, sizeof buf), HUX_E_QUX_PEER_ENDED);
    c.reset();
    EXPECT_EQ(Leftovers({peerPid, static_cast<uint32_t>(getpid())}, {port}),
              std::vector<std::string>{});
}

// A peer that sent and then went away: what it sent is still received, then
// the reason, whether it closed its side or was killed.
TEST(QuxLink, PacketsQueuedBeforeThePeerWentAreStillReceived) {
    // then is the peer's last command word, said is the character it prints, kill says whether the
    // test kills it afterwards, and reason is the status the connection must report.
    struct Case {
        const char* then;
        char said;
        bool kill;
        uint32_t reason;
    };
    const Case cases[] = {
        {"close", 'X', false, HUX_E_QUX_PEER_CLOSED},
        {"stay", 'S', true, HUX_E_QUX_PEER_ENDED},
    };
    int index = 11;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.then);
        const uint16_t port = QuxTestPort(index++);
        InProcessListener l(port);
        auto peer = QuxPeer::Spawn("send " + std::to_string(port) + " 5 " + k.then);
        std::unique_ptr<QuxConnection> c;
        ASSERT_EQ(l.queue.Accept(5000, &c), 0u);
        ASSERT_EQ(peer->Next(), k.said);
        if (k.kill) {
            peer->Kill(SIGKILL);
            peer->Wait();
        }
        // Waiting until the status is set proves the peer is already gone before the five queued
        // packets are read. They still come out in order (types 0 to 4), and only then do Receive
        // and Send return the reason.
        pyx::test::WaitUntil([&] { return c->Status() != 0; });
        ASSERT_EQ(c->Status(), k.reason);
        uint8_t buf[64];
        for (uint8_t type = 0; type < 5; ++type) {
            ASSERT_EQ(c->Receive(buf, sizeof buf), 0u);
            EXPECT_EQ(buf[2], type);
        }
        EXPECT_EQ(c->Receive(buf, sizeof buf), k.reason);
        EXPECT_EQ(c->Send(Packet(1, 1).data()), k.reason);
    }
}
