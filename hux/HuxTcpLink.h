// TCP links: socket set-up, the connect procedure with its retries, the two
// handshake versions, the UDP heartbeat socket and thread, the listen thread,
// and the receive and send paths in their synchronous, asynchronous and
// fragment forms.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "hux/HuxConnTable.h"
#include "hux/HuxPacket.h"
#include "hux/HuxQos.h"
#include "hux/HuxSync.h"
#include "hux/TcpWorkLoad.h"

namespace hux {

// Options word of listen and connect.
constexpr uint32_t HUX_OPTION_TCP_ONLY = 0x1;
constexpr uint32_t HUX_OPTION_PRE_QOS_CLIENT = 0x2;

constexpr uint32_t HUX_HEARTBEAT_COUNTDOWN = 5;
constexpr uint32_t HUX_LISTEN_BACKLOG = 16;
constexpr uint16_t HUX_LAST_UDP_PORT = 39999;

// Completion callbacks of the asynchronous operations.
using HuxRecvCallback = void (*)(uint32_t error, uint32_t bytes, uint32_t zero, uintptr_t user);
using HuxSendCallback = void (*)(const HuxBuffer* packet, uint32_t error, uint32_t bytes,
                                 uint32_t zero, uintptr_t user);

// What a TCP connection keeps beside its control block.
struct HuxTcpLinkState {
    std::mutex sendLock;  // one write on the stream at a time

    // Round-trip probes.
    HuxRttProbe lastProbe;
    uint64_t lastProbeRecvUs = 0;
    uint32_t localRtt = 0;
    uint32_t reportSeq = 0;
    uint32_t remoteSeq = 0;
    bool haveRemoteSeq = false;
    std::atomic<bool> probeSendBusy{false};
    std::atomic<bool> ackSendBusy{false};
    uint8_t probeBuf[HUX_PROBE_PACKET_SIZE] = {};
    uint8_t ackBuf[HUX_PROBE_PACKET_SIZE] = {};

    // The asynchronous receive in progress.
    std::unique_ptr<TcpRecv> recvItem;
    uint8_t* userBuf = nullptr;
    uint32_t userSize = 0;
    HuxRecvCallback recvCallback = nullptr;
    uintptr_t recvUser = 0;
    uint8_t header[HUX_HEADER_SIZE] = {};
    uint8_t probeBody[HUX_PROBE_BODY_SIZE] = {};
    int recvPhase = 0;
};

// Connect procedure; qos is the caller's record (null: defaults).
uint32_t TcpConnect(const sockaddr_in* local, const sockaddr_in& remote, int32_t heartbeatUnits,
                    HuxEvent* userEvent, uint32_t timeoutMs, uint32_t options, const HUX_QOS* qos,
                    uint32_t* outHandle);

// Creates the listen socket of a listen block and starts its thread.
uint32_t TCPListen(HuxControlBlock* listen, const sockaddr_in& local);

// Sends the next heartbeat datagram: counted as sent when it left, else as
// failed. 0 also for a refused or dropped one (a lost heartbeat); other
// errors are returned.
uint32_t HuxSendHeartbeat(HuxControlBlock* cb);

// Heartbeat thread start and the wait for the peer's first heartbeat.
uint32_t StartHeartbeatThread(HuxControlBlock* cb);
// deadlineMs: milliseconds left of the caller's time-out (HUX_INFINITE: none).
bool WaitForFirstHeartbeat(HuxControlBlock* cb, uint32_t deadlineMs = HUX_INFINITE);

// Packet paths; the caller found the block (lock held in b), which may be
// released and taken again inside.
uint32_t TcpReceive(HuxBlockLock& b, uint8_t* buffer, uint32_t size);
uint32_t TcpReceiveAsync(HuxBlockLock& b, uint8_t* buffer, uint32_t size, HuxRecvCallback callback,
                         uintptr_t user);
uint32_t TcpSendPacket(HuxBlockLock& b, const uint8_t* packet, uint32_t bytes);
uint32_t TcpSendAsync(HuxBlockLock& b, const uint8_t* packet, HuxSendCallback callback,
                      uintptr_t user);
uint32_t TcpSendFragment(HuxBlockLock& b, const uint8_t* packet, uint32_t offset, uint32_t length);
uint32_t TcpGetSockOption(HuxControlBlock* cb, int level, int option, void* value,
                          uint32_t* length);
uint32_t TcpSetSockOption(HuxControlBlock* cb, int level, int option, const void* value,
                          uint32_t length);

// Sends one probe packet on its own, asynchronously (timers); busy is the
// buffer's in-flight flag.
void TcpSendProbeAsync(HuxControlBlock* cb, const uint8_t* packet, std::atomic<bool>* busy);

// The hooks the connection table calls (keep-alive, timers).
void HuxInstallTcpHooks();

// Whether the address belongs to this computer.
bool IsLocalAddress(const sockaddr_in& addr);

// Next port for heartbeat sockets (tests shift the range start).
uint32_t HuxBindHeartbeatSocket(int fd, const sockaddr_in& localIp, sockaddr_in* bound);

}  // namespace hux
