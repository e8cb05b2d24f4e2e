/*
 * Seals a byte block so that only this user on this machine can open it, and opens such blocks.
 * Sealing runs MachineKey, which reads or first makes the secret file (Secret), stretches it with
 * the device id into an AES-256 key (DeriveKey) and hashes that key into an identifier (KeyId). A
 * fresh nonce and the identifier form the hex header, which Gcm authenticates as associated data
 * while encrypting, and the ciphertext with its tag follows in base64. Opening parses the header,
 * rebuilds the key without ever making a secret, compares identifiers and lets Gcm check the tag.
 * Key bytes are wiped before returning once MachineKey has been called.
 */
#include "foundation/Support_Seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/Platform_ServicesM.h"
#include "foundation/Support_Text.h"

namespace {

constexpr size_t kSecretBytes = 32;
constexpr size_t kKeyIdBytes = 28;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// The header holds the identifier and then the nonce, two hex characters per byte: (28 + 12) * 2 =
// 80.
static_assert((kKeyIdBytes + kNonceBytes) * 2 == SEAL_HEADER_LENGTH, "the header is 80 characters");
// The info string ties the derived key to this use; the label is the message hashed under that key
// to make its identifier.
constexpr char kKeyInfo[] = "kiln-runner sealed text key";
constexpr char kKeyIdLabel[] = "kiln-runner sealed text key id";

std::string SecretDirectory()
{
    const char* data = getenv("XDG_DATA_HOME");
    // Only absolute paths count; an empty result makes Secret, and so every seal and open, fail.
    if (data != nullptr && data[0] == '/')
        return std::string(data) + "/kiln-runner";
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return "";
    return std::string(home) + "/.local/share/kiln-runner";
}

// Creates each missing directory of the path, for the user alone.
bool MakeDirectories(const std::string& path)
{
    // mkdir runs at each slash after the first character and at the full path: "/home/u/.local"
    // gives "/home", "/home/u" and "/home/u/.local". Existing directories report EEXIST and are
    // passed over.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    // EEXIST also comes back for a file of that name, so this check confirms that a directory
    // stands at the path.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Exactly the secret's bytes of a regular file (links are not followed).
bool ReadSecret(const std::string& path, unsigned char* secret)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // A link at the last component fails to open under O_NOFOLLOW; a file of any other size, or a
    // short read, counts as no secret.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(kSecretBytes);
    ok = ok && read(fd, secret, kSecretBytes) == ssize_t(kSecretBytes);
    close(fd);
    return ok;
}

// The secret, made once when create is set: written whole to a file of its
// own and linked into place, so two processes never see half a secret.
bool Secret(unsigned char* secret, bool create)
{
    const std::string dir = SecretDirectory();
    if (dir.empty())
        return false;
    const std::string path = dir + "/seal.key";
    // An existing secret is used as it is; only a missing or unreadable one leads to making a new
    // one.
    if (ReadSecret(path, secret))
        return true;
    if (!create)
        return false;
    if (!MakeDirectories(dir))
        return false;
    unsigned char fresh[kSecretBytes];
    if (RAND_bytes(fresh, int(kSecretBytes)) != 1)
        return false;
    char temp[64];
    // The temporary name carries the process id and O_EXCL refuses an existing file, so two
    // processes never write the same temporary file.
    snprintf(temp, sizeof temp, "/seal.key.%d", static_cast<int>(getpid()));
    const std::string tempPath = dir + temp;
    const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write(fd, fresh, kSecretBytes) == ssize_t(kSecretBytes) && fsync(fd) == 0;
    close(fd);
    // link fails when another process put its secret in place first: then
    // that one is read.
    if (written)
        link(tempPath.c_str(), path.c_str());
    // The temporary name is removed whether or not the link was made; reading back from the final
    // path gives the caller whichever secret is in place.
    unlink(tempPath.c_str());
    OPENSSL_cleanse(fresh, sizeof fresh);
    return ReadSecret(path, secret);
}

// The key: HKDF-SHA256 of the secret, salted with the device id.
bool DeriveKey(const unsigned char* secret, unsigned char* key)
{
    // The device id is the HKDF salt, so the same secret on another device gives another key; it
    // is released with KILN_FREE.
    char* device = Platform_GetDeviceId();
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    bool ok = false;
    if (ctx != nullptr) {
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret), kSecretBytes),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, device, strlen(device)),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKeyInfo), strlen(kKeyInfo)),
            OSSL_PARAM_construct_end()};
        ok = EVP_KDF_derive(ctx, key, 32, params) == 1;
    }
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    KILN_FREE(device);
    return ok;
}

bool KeyId(const unsigned char* key, unsigned char* id)
{
    unsigned char mac[32];
    unsigned int length = 0;
    // HMAC-SHA256 of the fixed label under the derived key, cut to its first 28 bytes; any change
    // of secret or device id changes it.
    if (HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(kKeyIdLabel), strlen(kKeyIdLabel), mac,
             &length) == nullptr)
        return false;
    memcpy(id, mac, kKeyIdBytes);
    return true;
}

// Key and key identifier of this machine; the key is wiped by the caller.
bool MachineKey(bool create, unsigned char* key, unsigned char* id)
{
    unsigned char secret[kSecretBytes];
    // The chain stops at the first failing step; the secret is wiped either way.
    const bool ok = Secret(secret, create) && DeriveKey(secret, key) && KeyId(key, id);
    OPENSSL_cleanse(secret, sizeof secret);
    return ok;
}

void Hex(const unsigned char* bytes, size_t n, std::string* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out->push_back(digits[bytes[i] >> 4]);
        out->push_back(digits[bytes[i] & 15]);
    }
}

bool FromHex(const char* text, size_t n, unsigned char* bytes)
{
    for (size_t i = 0; i < n; ++i) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[2 * i + k];
            // Only lower-case digits are accepted, matching Hex, so an upper-case header fails. 2n
            // characters are read, which Seal_Open ensures by its length check first.
            const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + d;
        }
        bytes[i] = static_cast<unsigned char>(v);
    }
    return true;
}

// AES-256-GCM in either direction; the tag is written (seal) or checked.
bool Gcm(bool seal, const unsigned char* key, const unsigned char* nonce, const char* aad, size_t aadLength,
         const unsigned char* in, size_t n, unsigned char* out, unsigned char* tag)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return false;
    int length = 0;
    // The associated data goes in with a null output buffer; the data step is skipped for an empty
    // body.
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, seal ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad), int(aadLength)) == 1 &&
              (n == 0 || EVP_CipherUpdate(ctx, out, &length, in, int(n)) == 1);
    // When opening, the expected tag is set before the final step, which is where GCM compares it
    // and fails on any difference.
    if (ok && !seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag) == 1;
    // After an empty body, length still holds the associated-data count from the first update, so
    // the final write offset is 0 instead.
    ok = ok && EVP_CipherFinal_ex(ctx, out + (n == 0 ? 0 : length), &length) == 1;
    // When sealing, the tag exists only after the final step.
    if (ok && seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagBytes), tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

} // namespace

bool Seal_ForThisMachine(const void* plain, size_t n, std::string* sealed)
{
    // The 2^30 limit keeps n plus the tag, and the base64 size, inside the int that the cipher and
    // the encoder take.
    if (n > (size_t(1) << 30))
        return false;
    unsigned char key[32], id[kKeyIdBytes], nonce[kNonceBytes];
    if (!MachineKey(true, key, id) || RAND_bytes(nonce, int(kNonceBytes)) != 1) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }
    std::string header;
    Hex(id, kKeyIdBytes, &header);
    Hex(nonce, kNonceBytes, &header);
    std::vector<unsigned char> body(n + kTagBytes);
    const bool ok = Gcm(true, key, nonce, header.data(), header.size(), static_cast<const unsigned char*>(plain), n,
                        body.data(), body.data() + n);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        return false;
    // Four characters per three bytes, rounded up, plus a terminator: a 20-byte text gives a
    // 36-byte body and 49 characters.
    const size_t encodedSize = 4 * ((body.size() + 2) / 3) + 1;
    std::vector<char> encoded(encodedSize);
    Base64_Encode(body.data(), int(body.size()), encoded.data(), int(encodedSize));
    *sealed = header + encoded.data();
    return true;
}

bool Seal_Open(const char* sealed, size_t n, std::string* plain)
{
    // A text shorter than the 80-character header is refused before it is parsed.
    if (sealed == nullptr || n < SEAL_HEADER_LENGTH || n > (size_t(1) << 31))
        return false;
    unsigned char id[kKeyIdBytes], nonce[kNonceBytes];
    if (!FromHex(sealed, kKeyIdBytes, id) || !FromHex(sealed + 2 * kKeyIdBytes, kNonceBytes, nonce))
        return false;
    unsigned char key[32], ours[kKeyIdBytes];
    // Opening never makes a secret. CRYPTO_memcmp takes the same time wherever the identifiers
    // differ; a different secret or device gives a different identifier and stops here, before any
    // decryption.
    if (!MachineKey(false, key, ours) || CRYPTO_memcmp(id, ours, kKeyIdBytes) != 0) {
        OPENSSL_cleanse(key, sizeof key);
        return false;
    }
    // The body decodes to at most three bytes for every four characters.
    const std::string text(sealed + SEAL_HEADER_LENGTH, n - SEAL_HEADER_LENGTH);
    std::vector<unsigned char> body(3 * (text.size() / 4) + 3);
    const int length = Base64_Decode(text.c_str(), int(body.size()), body.data(), false);
    // Fewer decoded bytes than a tag means no valid body; a body of exactly 16 bytes opens to an
    // empty text.
    bool ok = length >= int(kTagBytes);
    if (ok) {
        const size_t cipherLength = size_t(length) - kTagBytes;
        // The spare byte keeps out.data() a real buffer even when the plain text is empty.
        std::vector<unsigned char> out(cipherLength + 1);
        // The associated data is the header exactly as it appears in the sealed text, so changing
        // any header character makes the tag check fail.
        ok = Gcm(false, key, nonce, sealed, SEAL_HEADER_LENGTH, body.data(), cipherLength, out.data(),
                 body.data() + cipherLength);
        if (ok)
            plain->assign(reinterpret_cast<const char*>(out.data()), cipherLength);
    }
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}
