// AES-128-GCM contexts for the encrypted RTSP and control streams. Each context is set up with its key
// and IV length once and then only given a new IV per message. One thread at a time per context.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

class AesGcmCipher
{
public:
    AesGcmCipher() = default;
    AesGcmCipher(const AesGcmCipher&) = delete;
    AesGcmCipher& operator=(const AesGcmCipher&) = delete;
    ~AesGcmCipher();

    bool initialize(bool encrypt, const unsigned char key[16], int ivLength);
    void release();
    bool ready() const { return m_Context != nullptr; }

    // out receives length bytes; tag 16 bytes.
    bool encrypt(const unsigned char* iv, const unsigned char* plain, size_t length, unsigned char* out,
                 unsigned char* tag);
    // False when the tag does not authenticate the data.
    bool decrypt(const unsigned char* iv, const unsigned char* cipher, size_t length,
                 const unsigned char* tag, unsigned char* out);

private:
    evp_cipher_ctx_st* m_Context = nullptr;
    bool m_Encrypt = true;
};
