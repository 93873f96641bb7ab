// Protection of secrets kept in the store: AES-256-GCM under a 32-byte
// machine key held in a key file beside the store (created on first use,
// mode 0600). Callers pass associated data that must match on unprotect.
// Blob: "PXPD", version 1, 12-byte nonce, ciphertext, 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Bytes that are wiped when released. Holds clear secrets.
class SecretBytes {
public:
    SecretBytes() = default;
    ~SecretBytes();
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    void Assign(const uint8_t* p, size_t n);
    void Resize(size_t n);  // wipes the old content
    void Clear();
    uint8_t* data() { return m_bytes.data(); }
    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }

private:
    std::vector<uint8_t> m_bytes;
};

// The key file for the current store: PYX_REGISTRY (or its default) + ".key".
std::string MachineKeyPath();

// Empty clear input fails. An empty keyFile means MachineKeyPath().
bool ProtectData(const uint8_t* clear, size_t clearLen, const uint8_t* aad, size_t aadLen,
                 std::vector<uint8_t>& blob, const std::string& keyFile = std::string());
// A wrong key, other associated data or any change to the blob fails.
bool UnprotectData(const uint8_t* blob, size_t blobLen, const uint8_t* aad, size_t aadLen, SecretBytes& clear,
                   const std::string& keyFile = std::string());

// SHA-256 of the bytes.
bool Sha256(const void* data, size_t len, uint8_t digest[32]);

// Wipes memory so the compiler cannot drop it.
void SecureZero(void* p, size_t n);

}  // namespace platform
