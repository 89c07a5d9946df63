// The external IPv4 address as a STUN server sees it. Runs on the caller's thread with its own socket.
#include "Stun.h"

#include "ByteCursor.h"
#include "ConnectionState.h"
#include "PlatformSockets.h"
#include "StreamProtocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <vector>

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIpv4 = 0x01;
constexpr int kRounds = 30;
constexpr int kSendEveryRounds = 10;

} // namespace

void buildStunBindingRequest(const uint8_t transactionId[kStunTransactionIdLength],
                             uint8_t request[kStunHeaderLength])
{
    request[0] = (uint8_t)(kBindingRequest >> 8);
    request[1] = (uint8_t)kBindingRequest;
    request[2] = 0;
    request[3] = 0;
    for (int i = 0; i < 4; i++) {
        request[4 + i] = (uint8_t)(kStunMagicCookie >> (24 - 8 * i));
    }
    memcpy(request + 8, transactionId, kStunTransactionIdLength);
}

int parseStunBindingResponse(const uint8_t* data, size_t length,
                             const uint8_t transactionId[kStunTransactionIdLength], uint32_t* address)
{
    if (length < kStunHeaderLength) {
        Log("STUN message truncated: %d\n", (int)length);
        return -1;
    }
    ByteCursor header(data, kStunHeaderLength);
    uint16_t type = (uint16_t)((header.u8() << 8) | header.u8());
    header.skip(2); // the message length; the datagram's own length bounds the walk below
    uint32_t cookie = header.u32be();
    if (cookie != kStunMagicCookie) {
        Log("Bad STUN cookie value: %x\n", cookie);
        return STUN_ERROR_BAD_IDENTITY;
    }
    if (memcmp(header.current(), transactionId, kStunTransactionIdLength) != 0) {
        Log("STUN transaction ID mismatch\n");
        return STUN_ERROR_BAD_IDENTITY;
    }
    if (type != kBindingSuccess) {
        Log("STUN message type mismatch: %x\n", type);
        return STUN_ERROR_WRONG_TYPE;
    }

    ByteCursor attributes(data + kStunHeaderLength, length - kStunHeaderLength);
    while (attributes.remaining() > 0) {
        if (attributes.remaining() < 4) {
            Log("STUN attribute out of bounds: %d\n", (int)attributes.remaining());
            return STUN_ERROR_MALFORMED;
        }
        uint16_t attributeType = (uint16_t)((attributes.u8() << 8) | attributes.u8());
        uint16_t attributeLength = (uint16_t)((attributes.u8() << 8) | attributes.u8());
        // Values are padded to a multiple of 4 bytes; the padding of the last one may be missing.
        size_t padded = ((size_t)attributeLength + 3) & ~(size_t)3;
        if (attributeLength > attributes.remaining()) {
            Log("STUN attribute out of bounds: %d\n", (int)attributeLength);
            return STUN_ERROR_MALFORMED;
        }
        if ((attributeType & 0x7FFF) == kXorMappedAddress) {
            if (attributeLength != 8) {
                Log("STUN address length mismatch: %d\n", (int)attributeLength);
                return STUN_ERROR_MALFORMED;
            }
            ByteCursor value(attributes.current(), attributeLength);
            value.skip(1);
            uint8_t family = value.u8();
            if (family != kFamilyIpv4) {
                Log("STUN address family mismatch: %x\n", family);
                return STUN_ERROR_MALFORMED;
            }
            value.skip(2); // X-Port
            uint32_t mapped = value.u32be() ^ kStunMagicCookie;
            *address = htonl(mapped);
            return 0;
        }
        attributes.skip(padded <= attributes.remaining() ? padded : attributes.remaining());
    }
    Log("No XOR mapped address found in STUN response!\n");
    return STUN_ERROR_NO_MAPPED_ADDRESS;
}

extern "C" int queryStunExternalIPv4(const char* stunHost, unsigned short stunPort, uint32_t* address)
{
    // The socket library needs no start-up on this platform.
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    char portText[8];
    snprintf(portText, sizeof(portText), "%u", stunPort);
    struct addrinfo* servers = nullptr;
    int result = getaddrinfo(stunHost != nullptr ? stunHost : "", portText, &hints, &servers);
    if (result != 0 || servers == nullptr) {
        int error = result != 0 ? winsockErrorFromResolver(result) : -1;
        Log("Failed to resolve STUN server: %d\n", error);
        if (servers != nullptr) {
            freeaddrinfo(servers);
        }
        return error;
    }

    SOCKET socket = bindUdpSocket(AF_INET, nullptr, 0, 0);
    if (socket == INVALID_SOCKET) {
        int error = lastSocketError() != 0 ? lastSocketError() : -1;
        Log("Failed to connect to STUN server: %d\n", error);
        freeaddrinfo(servers);
        return error;
    }

    uint8_t transactionId[kStunTransactionIdLength];
    if (RAND_bytes(transactionId, (int)sizeof(transactionId)) != 1) {
        Log("Failed to generate STUN transaction ID\n");
        closeSocket(socket);
        freeaddrinfo(servers);
        return -1;
    }
    uint8_t request[kStunHeaderLength];
    buildStunBindingRequest(transactionId, request);

    std::vector<uint8_t> reply(kStunMaxReplyLength);
    int received = 0;
    int error = 0;
    for (int round = 0; round < kRounds && received == 0 && error == 0; round++) {
        if (round % kSendEveryRounds == 0) {
            for (struct addrinfo* server = servers; server != nullptr && received == 0 && error == 0;
                 server = server->ai_next) {
                if (sendto(socket, request, sizeof(request), 0, server->ai_addr, server->ai_addrlen) < 0) {
                    error = setSocketErrorFromErrno();
                    Log("Failed to send STUN binding request: %d\n", error);
                    break;
                }
                received = recvUdpSocket(socket, (char*)reply.data(), (int)reply.size(), true);
                if (received < 0) {
                    error = lastSocketError() != 0 ? lastSocketError() : -1;
                    Log("Failed to read STUN binding response: %d\n", error);
                }
            }
        } else {
            received = recvUdpSocket(socket, (char*)reply.data(), (int)reply.size(), true);
            if (received < 0) {
                error = lastSocketError() != 0 ? lastSocketError() : -1;
                Log("Failed to read STUN binding response: %d\n", error);
            }
        }
    }
    closeSocket(socket);
    freeaddrinfo(servers);

    if (error != 0) {
        return error;
    }
    if (received == 0) {
        Log("No response from STUN server\n");
        return STUN_ERROR_NO_RESPONSE;
    }
    return parseStunBindingResponse(reply.data(), (size_t)received, transactionId, address);
}
