/*
 * Wraps one OpenSSL EVP context for AES-128-GCM that works in a single direction. initialize picks
 * the cipher, IV length and key once. Each encrypt or decrypt call then resets the context with
 * only a new IV and produces or checks a 16-byte tag. release frees the context; it runs from the
 * destructor and whenever setup fails, so ready() is false exactly when no context is held.
 */
#include "AesGcmCipher.h"

#include <climits>
#include <openssl/evp.h>

AesGcmCipher::~AesGcmCipher()
{
    release();
}

bool AesGcmCipher::initialize(bool encrypt, const unsigned char key[16], int ivLength)
{
    // Releasing first lets initialize be called again without leaking the earlier context.
    release();
    m_Context = EVP_CIPHER_CTX_new();
    if (m_Context == nullptr) {
        return false;
    }
    m_Encrypt = encrypt;
    // The cipher is chosen without a key, then the IV length is set, then the key: GCM needs the
    // IV length fixed before any IV is installed.
    bool ok =
        EVP_CipherInit_ex(m_Context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_ctrl(m_Context, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) == 1 &&
        EVP_CipherInit_ex(m_Context, nullptr, nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
    if (!ok) {
        release();
    }
    return ok;
}

void AesGcmCipher::release()
{
    if (m_Context != nullptr) {
        EVP_CIPHER_CTX_free(m_Context);
        m_Context = nullptr;
    }
}

bool AesGcmCipher::encrypt(const unsigned char* iv, const unsigned char* plain, size_t length,
                           unsigned char* out, unsigned char* tag)
{
    // The EVP update calls take int lengths, so larger buffers are refused rather than truncated.
    if (m_Context == nullptr || !m_Encrypt || length > INT_MAX) {
        return false;
    }
    int produced = 0;
    int finalLength = 0;
    return EVP_EncryptInit_ex(m_Context, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(m_Context, out, &produced, plain, (int)length) == 1 &&
           EVP_EncryptFinal_ex(m_Context, out + produced, &finalLength) == 1 &&
           EVP_CIPHER_CTX_ctrl(m_Context, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
}

bool AesGcmCipher::decrypt(const unsigned char* iv, const unsigned char* cipher, size_t length,
                           const unsigned char* tag, unsigned char* out)
{
    if (m_Context == nullptr || m_Encrypt || length > INT_MAX) {
        return false;
    }
    int produced = 0;
    int finalLength = 0;
    // The tag has to be installed before DecryptFinal, which is where authentication is checked.
    // When this returns false, out may already hold unverified plaintext.
    return EVP_DecryptInit_ex(m_Context, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_DecryptUpdate(m_Context, out, &produced, cipher, (int)length) == 1 &&
           EVP_CIPHER_CTX_ctrl(m_Context, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(m_Context, out + produced, &finalLength) == 1;
}
