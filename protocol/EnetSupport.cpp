#include "EnetSupport.h"

#include "ConnectionState.h"
#include "PlatformSockets.h"

#include <algorithm>
#include <cstring>

bool enetAddressFromSocketAddress(const struct sockaddr_storage* address, uint16_t port, const char* purpose,
                                  ENetAddress* enetAddress)
{
    uint32_t ipv4 = 0;
    if (!addressAsIpv4(address, &ipv4)) {
        char text[64] = "?";
        formatAddressNumeric(address, text, sizeof(text));
        Log("%s needs an IPv4 host address, but the host is %s: this build's ENet speaks IPv4 only\n",
            purpose, text);
        return false;
    }
    enetAddress->host = ipv4;
    enetAddress->port = port;
    return true;
}

ENetHost* createEnetClientHost(const struct sockaddr_storage* localAddress, size_t channelLimit)
{
    ENetAddress bindAddress;
    ENetAddress* bindTo = nullptr;
    uint32_t ipv4 = 0;
    if (localAddress != nullptr && localAddress->ss_family != 0 && addressAsIpv4(localAddress, &ipv4)) {
        bindAddress.host = ipv4;
        bindAddress.port = 0;
        bindTo = &bindAddress;
    }
    ENetHost* host = enet_host_create(bindTo, 1, channelLimit, 0, 0);
    if (host == nullptr) {
        return nullptr;
    }
    host->mtu = kEnetMtu;
    return host;
}

int serviceEnetHostInterruptible(ENetHost* host, ENetEvent* event, uint32_t timeoutMs)
{
    uint32_t waited = 0;
    for (;;) {
        if (connectionInterrupted()) {
            Log("ENet wait interrupted\n");
            setLastSocketError(STREAM_ERROR_INTERRUPTED);
            return -1;
        }
        uint32_t slice = std::min<uint32_t>(100, timeoutMs - waited);
        int result = enet_host_service(host, event, slice);
        if (result != 0) {
            if (result < 0) {
                setSocketErrorFromErrno();
            }
            return result;
        }
        waited += slice;
        if (waited >= timeoutMs) {
            return 0;
        }
    }
}
