/*
 * Seals and opens small secrets with AES-256-GCM through OpenSSL's EVP interface. An envelope is
 * the version byte, the key-form byte, a 12-byte random nonce, the ciphertext and a 16-byte tag,
 * and the two header bytes go in as additional authenticated data. Ciphertext is as long as the
 * plaintext, so a 10-byte secret seals to 2 + 12 + 10 + 16 = 40 bytes. formOf reads the header
 * without a key, which lets callers reject an envelope of another form before decrypting it.
 */
#include "SecretEnvelope.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kHeaderSize = 2;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

QByteArray SecretEnvelope::seal(const QByteArray& key, KeyForm form, const QByteArray& plain)
{
    // Plaintext is capped at 16 MiB, which keeps the later int casts of the sizes in range.
    if (key.size() != kKeySize || plain.size() > (1 << 24)) {
        return {};
    }
    QByteArray out(kHeaderSize + kNonceSize + plain.size() + kTagSize, Qt::Uninitialized);
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kVersion;
    bytes[1] = form;
    // A fresh nonce on every call means two seals of the same secret never match, and a GCM key
    // must never reuse a nonce.
    if (RAND_bytes(bytes + kHeaderSize, kNonceSize) != 1) {
        return {};
    }

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    // The steps must run in this order. The cipher comes first, then the 12-byte IV length, then
    // the key and nonce. The header goes in as AAD with a null output, followed by the plaintext,
    // the final step and the tag, which lands after the ciphertext. Any failed step returns empty.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                           bytes + kHeaderSize) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes, kHeaderSize) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes + kHeaderSize + kNonceSize, &length,
                          reinterpret_cast<const unsigned char*>(plain.constData()), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes + kHeaderSize + kNonceSize + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            bytes + kHeaderSize + kNonceSize + plain.size()) != 1) {
        return {};
    }
    return out;
}

QByteArray SecretEnvelope::open(const QByteArray& key, KeyForm form, const QByteArray& sealed)
{
    // Thirty bytes is the smallest envelope, which is exactly what an empty plaintext seals to. A
    // form that does not match is refused before any cipher work.
    if (key.size() != kKeySize || sealed.size() < kHeaderSize + kNonceSize + kTagSize || formOf(sealed) != form) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.constData());
    const int cipherLength = static_cast<int>(sealed.size()) - kHeaderSize - kNonceSize - kTagSize;
    QByteArray plain(cipherLength, Qt::Uninitialized);
    // The tag is handed to OpenSSL through a non-const pointer; give it a copy.
    unsigned char tag[kTagSize];
    std::copy(bytes + kHeaderSize + kNonceSize + cipherLength, bytes + sealed.size(), tag);

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    // The expected tag is set before the final step, which fails on any change to the header,
    // nonce, ciphertext or tag. The plaintext already written is then discarded by returning
    // empty.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                           bytes + kHeaderSize) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes, kHeaderSize) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                          bytes + kHeaderSize + kNonceSize, cipherLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &finalLength) != 1) {
        return {};
    }
    return plain;
}

uint8_t SecretEnvelope::formOf(const QByteArray& sealed)
{
    // Zero matches no KeyForm value, so an envelope of another version never opens under either
    // form.
    if (sealed.size() < kHeaderSize || static_cast<uint8_t>(sealed[0]) != kVersion) {
        return 0;
    }
    return static_cast<uint8_t>(sealed[1]);
}
