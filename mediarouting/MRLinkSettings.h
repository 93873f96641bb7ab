// The link's settings in the dialer's store key: the listening address
// ("MRListenAddress", text, every interface when missing or empty) and, for
// a secured link, the TLS material kept as protected values:
// "MRTLSCertificateChain" (PEM, the server's certificate first),
// "MRTLSPrivateKey" (PEM) and, optionally, "MRTLSClientCA" (PEM; when set,
// the VQR must present a certificate that chains to it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/SecuredChannel.h"
#include "runtime_base/RegistryKey.h"

struct MRLinkSettings {
    std::string listenAddress;
    std::shared_ptr<platform::TlsServerContext> tls;  // null unless secure
    // "MRAllowedPeers": IPv4 addresses (separated by commas, semicolons or
    // spaces) a VQR may connect from; empty allows any.
    std::vector<std::string> allowedPeers;
};

// Reads the settings from the open key. With secure set the TLS material must
// be present and usable; otherwise false with the reason in error.
bool MRReadLinkSettings(RegistryKey& key, bool secure, MRLinkSettings& out, std::string& error);
