/*
 * Saves and restores the SIP digest password as a protected binary value in the store. Both
 * directions bind the blob to the SHA-256 of the value name that Aad computes, so loading succeeds
 * only on a blob stored under that same name.
 */
#include "telephony/sip/SipDigestPassword.h"

#include <vector>

#include "platform/ProtectedData.h"
#include "runtime_base/RegistryKey.h"

namespace {

// Associated data of the blob: a password copied to another value name does
// not unprotect.
bool Aad(uint8_t digest[32]) {
    return platform::Sha256(SIP_DIGEST_PASSWORD_VALUE,
                            std::char_traits<char>::length(SIP_DIGEST_PASSWORD_VALUE), digest);
}

}  // namespace

bool LoadSipDigestPassword(RegistryKey& key, std::string& password) {
    uint8_t* blob = nullptr;
    uint32_t size = 0;
    if (!key.GetBinary(SIP_DIGEST_PASSWORD_VALUE, blob, size)) {
        // Only status 2 after a failed read takes the default. Any other status returns false and
        // leaves the password untouched.
        if (key.GetStatus() != 2) return false;  // present but unreadable
        password = SIP_DIGEST_PASSWORD_DEFAULT;
        return true;
    }
    uint8_t digest[32];
    platform::SecretBytes clear;
    bool ok = Aad(digest) && platform::UnprotectData(blob, size, digest, 32, clear);
    // The blob that GetBinary allocated is freed on both outcomes, before the result is checked.
    delete[] blob;
    if (!ok) return false;
    // The previous contents are wiped in place before the unprotected bytes replace them.
    platform::SecureZero(&password[0], password.size());
    password.assign(reinterpret_cast<const char*>(clear.data()), clear.size());
    return true;
}

bool StoreSipDigestPassword(RegistryKey& key, const std::string& password) {
    uint8_t digest[32];
    std::vector<uint8_t> blob;
    if (!Aad(digest) || !platform::ProtectData(reinterpret_cast<const uint8_t*>(password.data()),
                                               password.size(), digest, 32, blob))
        return false;
    return key.SetBinary(SIP_DIGEST_PASSWORD_VALUE, blob.data(),
                         static_cast<uint32_t>(blob.size()));
}
