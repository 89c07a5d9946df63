// STUN binding replies as a server (or anyone who can reach our socket) sends them. The expected
// transaction id is taken from the input itself, so the fuzzer gets past the identity checks into the
// attribute walk; the reply sits in a buffer of exactly its size, so any read past it is caught.
#include <protocol/Stun.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> reply(data, data + size);
    uint8_t transactionId[kStunTransactionIdLength] = {};
    if (size >= kStunHeaderLength) {
        memcpy(transactionId, data + 8, sizeof(transactionId));
    }
    uint32_t address = 0;
    (void)parseStunBindingResponse(reply.data(), reply.size(), transactionId, &address);
    return 0;
}
