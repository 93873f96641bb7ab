/*
 * Reads the media-routing link settings from a registry key, splits the allowed-peer list and, for
 * a secure link, builds the TLS server context from the stored PEM values.
 */
#include "mediarouting/MRLinkSettings.h"

#include <cstring>

namespace {

// A text value; false when it is missing or unreadable.
bool ReadText(RegistryKey& key, const char* name, std::string& out) {
    char* text = nullptr;
    uint32_t length = 0;
    if (!key.GetSZ(name, text, length)) return false;
    out.assign(text, length);
    // The buffer returned by GetSZ is passed to platform::SecureZero before delete[] frees it.
    platform::SecureZero(text, length);
    delete[] text;
    return true;
}

}  // namespace

bool MRReadLinkSettings(RegistryKey& key, bool secure, MRLinkSettings& out, std::string& error) {
    out = MRLinkSettings{};
    if (!ReadText(key, "MRListenAddress", out.listenAddress)) out.listenAddress.clear();
    std::string peers;
    if (ReadText(key, "MRAllowedPeers", peers)) {
        size_t start = 0;
        while (start < peers.size()) {
            size_t end = peers.find_first_of(",; ", start);
            if (end == std::string::npos) end = peers.size();
            if (end > start) out.allowedPeers.push_back(peers.substr(start, end - start));
            start = end + 1;
        }
    }
    // Without secure the call succeeds with tls left null from the reset above.
    if (!secure) return true;

    platform::TlsServerSettings tls;
    std::string keyText;
    if (!ReadText(key, "MRTLSCertificateChain", tls.certificateChainPem)) {
        error = "MRTLSCertificateChain is missing or unreadable";
        return false;
    }
    if (!ReadText(key, "MRTLSPrivateKey", keyText)) {
        error = "MRTLSPrivateKey is missing or unreadable";
        return false;
    }
    tls.privateKeyPem.Assign(reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size());
    platform::SecureZero(keyText.data(), keyText.size());
    // The client CA is optional, so a failed read leaves clientCaPem empty and is not an error.
    ReadText(key, "MRTLSClientCA", tls.clientCaPem);
    out.tls = platform::TlsServerContext::Create(tls, error);
    return out.tls != nullptr;
}
