/*
 * Seals secrets with AES-256-GCM under a 32-byte key read from a file, by default the registry
 * store path with ".key" appended, which is created on first use. ProtectData writes a blob of a
 * 4-byte magic, a version byte, a random 12-byte nonce, the ciphertext and a 16-byte tag.
 * UnprotectData checks magic and version, then decrypts and verifies the tag against the same
 * additional data. Keys and decrypted bytes live in Key and SecretBytes, which wipe their memory
 * with OPENSSL_cleanse when cleared or destroyed.
 */
#include "platform/ProtectedData.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/Registry.h"

namespace platform {
namespace {

constexpr uint8_t kMagic[4] = {'P', 'X', 'P', 'D'};
constexpr uint8_t kVersion = 1;
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// 4 + 1 + 12 = 17 bytes come before the ciphertext.
constexpr size_t kHeaderLen = sizeof kMagic + 1 + kNonceLen;

struct CipherCtx {
    // Null when allocation fails; each caller checks p before use.
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

struct Key {
    uint8_t bytes[kKeyLen];
    ~Key() { SecureZero(bytes, sizeof bytes); }
};

bool FillRandom(uint8_t* p, size_t n) {
    while (n) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// End of file before n bytes have arrived counts as failure, like a read error.
bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool LoadKey(const std::string& path, Key& key) {
    // At most two rounds: the second only rereads the key written, or linked by another process,
    // in the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {};
            // Exactly 32 bytes or nothing: a damaged key file must not be replaced
            // silently, as that would lose every protected value.
            bool ok = fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(kKeyLen) &&
                      ReadAll(fd, key.bytes, kKeyLen);
            close(fd);
            return ok;
        }
        if (errno != ENOENT) return false;
        // First use: write the new key under a temporary name, then link it in,
        // so a concurrent first user never sees a partial file.
        Key fresh;
        if (!FillRandom(fresh.bytes, kKeyLen)) return false;
        // The pid in the name keeps first users in different processes from writing the same
        // temporary file.
        std::string tmp = path + ".tmp" + std::to_string(getpid());
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool ok = write(fd, fresh.bytes, kKeyLen) == static_cast<ssize_t>(kKeyLen) && fsync(fd) == 0;
        close(fd);
        // link never overwrites; EEXIST means another process linked its key first, and that key
        // is the one reread.
        if (ok) ok = link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
        // The temporary name is removed in every case, since the key stays reachable through path.
        unlink(tmp.c_str());
        if (!ok) return false;
        // Loop reads whichever key won.
    }
    return false;
}

}  // namespace

SecretBytes::~SecretBytes() { Clear(); }

void SecretBytes::Assign(const uint8_t* p, size_t n) {
    Resize(n);
    // The copy is skipped for n of 0, so an empty value needs no valid source pointer.
    if (n) std::memcpy(m_bytes.data(), p, n);
}

void SecretBytes::Resize(size_t n) {
    // Wiping before resizing means a reallocation never leaves old secret bytes in freed memory.
    Clear();
    m_bytes.resize(n);
}

void SecretBytes::Clear() {
    if (!m_bytes.empty()) SecureZero(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
    // Shrinking releases the wiped buffer instead of keeping its capacity.
    m_bytes.shrink_to_fit();
}

void SecureZero(void* p, size_t n) { OPENSSL_cleanse(p, n); }

std::string MachineKeyPath() { return reg::RegStorePath() + ".key"; }

bool Sha256(const void* data, size_t len, uint8_t digest[32]) {
    unsigned int n = 0;
    // The length is checked too, so a digest of any other size is never reported as success.
    return EVP_Digest(data, len, digest, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

bool ProtectData(const uint8_t* clear, size_t clearLen, const uint8_t* aad, size_t aadLen,
                 std::vector<uint8_t>& blob, const std::string& keyFile) {
    // The upper bound keeps lengths within the int that the EVP update calls take.
    if (!clear || clearLen == 0 || clearLen > 0x7fffffff) return false;
    Key key;
    if (!LoadKey(keyFile.empty() ? MachineKeyPath() : keyFile, key)) return false;
    // For a 10-byte secret the blob is 17 + 10 + 16 = 43 bytes.
    std::vector<uint8_t> out(kHeaderLen + clearLen + kTagLen);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    out[sizeof kMagic] = kVersion;
    uint8_t* nonce = out.data() + sizeof kMagic + 1;
    if (!FillRandom(nonce, kNonceLen)) return false;
    CipherCtx ctx;
    int len = 0;
    if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key.bytes, nonce) != 1)
        return false;
    // The additional data is authenticated but not stored in the blob, so UnprotectData must be
    // given the same bytes.
    if (aadLen && EVP_EncryptUpdate(ctx.p, nullptr, &len, aad, static_cast<int>(aadLen)) != 1) return false;
    uint8_t* ct = out.data() + kHeaderLen;
    if (EVP_EncryptUpdate(ctx.p, ct, &len, clear, static_cast<int>(clearLen)) != 1) return false;
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.p, ct + len, &fin) != 1) return false;
    // GCM's final step emits no bytes here, so the tag lands right after the clearLen ciphertext
    // bytes.
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + clearLen) != 1) return false;
    blob = std::move(out);
    return true;
}

bool UnprotectData(const uint8_t* blob, size_t blobLen, const uint8_t* aad, size_t aadLen, SecretBytes& clear,
                   const std::string& keyFile) {
    clear.Clear();
    // A blob of 33 bytes or fewer has no ciphertext and is rejected, matching ProtectData's
    // refusal of empty input.
    if (!blob || blobLen <= kHeaderLen + kTagLen || blobLen > 0x7fffffff) return false;
    if (std::memcmp(blob, kMagic, sizeof kMagic) != 0 || blob[sizeof kMagic] != kVersion) return false;
    Key key;
    if (!LoadKey(keyFile.empty() ? MachineKeyPath() : keyFile, key)) return false;
    const uint8_t* nonce = blob + sizeof kMagic + 1;
    const uint8_t* ct = blob + kHeaderLen;
    size_t ctLen = blobLen - kHeaderLen - kTagLen;
    // Decrypted into a local buffer and copied to clear only after the tag check, so clear stays
    // empty on any failure.
    SecretBytes out;
    out.Resize(ctLen);
    CipherCtx ctx;
    int len = 0;
    if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key.bytes, nonce) != 1)
        return false;
    if (aadLen && EVP_DecryptUpdate(ctx.p, nullptr, &len, aad, static_cast<int>(aadLen)) != 1) return false;
    if (EVP_DecryptUpdate(ctx.p, out.data(), &len, ct, static_cast<int>(ctLen)) != 1) return false;
    uint8_t tag[kTagLen];
    // Copied into a writable array because the control call takes a non-const pointer.
    std::memcpy(tag, ct + ctLen, kTagLen);
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1) return false;
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx.p, out.data() + len, &fin) != 1) return false;  // tag mismatch
    clear.Assign(out.data(), ctLen);
    return true;
}

}  // namespace platform
