// Sends station messages: each frame is built in one buffer (header and body)
// and written with one send. The buffer starts at 1024 bytes and grows to the
// largest frame sent. Most messages go to the current primary call-control
// server; the keep-alive and the register token request name their socket.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "telephony/phone/WispProtocol.h"

class CWispSender {
public:
    CWispSender();

    // Writes the header (length, 0) and the body in one buffer; false (and a
    // log line) on a send error.
    bool SendMessage(int socket, const uint8_t* body, uint32_t length);
    bool SendMessage(int socket, const std::vector<uint8_t>& body);

    // -1: no primary server.
    void SetPrimarySocket(int socket);
    int PrimarySocket() const;
    // False when there is no primary.
    bool SendToPrimary(const uint8_t* body, uint32_t length);
    bool SendToPrimary(const std::vector<uint8_t>& body);

    bool SendKeepAlive(int socket);
    bool SendTokenReq(int socket, const std::string& deviceName, const WispIPv4& ip);

    bool SendRegister(const std::string& deviceName, const WispIPv4& ip);
    bool SendKeypadButton(uint32_t button);
    bool SendOffHook();
    bool SendOnHook();
    bool SendLineStatReq();
    bool SendConfigStatReq();
    bool SendTimeDateReq();
    bool SendButtonTemplateReq();
    bool SendVersionReq();
    bool SendCapabilities();
    bool SendServerReq();
    bool SendOpenReceiveAck(uint32_t status, const WispIPv4& ip, uint32_t port,
                            uint32_t channelReference);
    bool SendSoftKeyEvent(uint32_t event, uint32_t serverLineId, uint32_t callReference);
    bool SendUnregister();
    bool SendUnnamed0028();

    size_t BufferSize() const;

private:
    mutable std::mutex lock_;
    std::vector<uint8_t> buffer_;
    int primary_ = -1;
};

// The first IPv4 address the local host name resolves to.
bool WispLocalStationAddress(WispIPv4& ip);
