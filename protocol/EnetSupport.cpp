#include "EnetSupport.h"

#include "ConnectionState.h"
#include "PlatformSockets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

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

namespace {

// ENet allocates for every packet it sends or receives, every command it queues and every
// acknowledgement. Its memory comes from free lists of a few block sizes instead, which grow to the
// stream's working set in its first seconds and then serve every allocation: a running stream makes no
// calls to the system allocator for its control traffic. Larger blocks go to malloc directly.
constexpr size_t kEnetBlockSizes[] = {64, 256, 1024, 4096};
constexpr uint32_t kUnpooled = 0xFFFFFFFFu;
// Keeps the payload 16-byte aligned, as malloc's is.
struct alignas(16) EnetBlockHeader
{
    union {
        EnetBlockHeader* nextFree;
        uint32_t sizeClass;
    };
};
static_assert(sizeof(EnetBlockHeader) == 16, "ENet block header");

std::mutex s_enetPoolLock;
EnetBlockHeader* s_enetFree[std::size(kEnetBlockSizes)] = {}; // guarded by s_enetPoolLock

void* enetPoolMalloc(size_t size)
{
    uint32_t sizeClass = kUnpooled;
    for (uint32_t i = 0; i < std::size(kEnetBlockSizes); i++) {
        if (size <= kEnetBlockSizes[i]) {
            sizeClass = i;
            break;
        }
    }
    EnetBlockHeader* block = nullptr;
    if (sizeClass != kUnpooled) {
        std::lock_guard<std::mutex> guard(s_enetPoolLock);
        block = s_enetFree[sizeClass];
        if (block != nullptr) {
            s_enetFree[sizeClass] = block->nextFree;
        }
    }
    if (block == nullptr) {
        const size_t bytes = sizeClass != kUnpooled ? kEnetBlockSizes[sizeClass] : size;
        block = static_cast<EnetBlockHeader*>(malloc(sizeof(EnetBlockHeader) + bytes));
        if (block == nullptr) {
            return nullptr;
        }
    }
    block->sizeClass = sizeClass;
    return block + 1;
}

void enetPoolFree(void* memory)
{
    if (memory == nullptr) {
        return;
    }
    EnetBlockHeader* block = static_cast<EnetBlockHeader*>(memory) - 1;
    const uint32_t sizeClass = block->sizeClass;
    if (sizeClass == kUnpooled) {
        free(block);
        return;
    }
    std::lock_guard<std::mutex> guard(s_enetPoolLock);
    block->nextFree = s_enetFree[sizeClass];
    s_enetFree[sizeClass] = block;
}

} // namespace

int initializeEnetWithPooledMemory()
{
    // Room for the blocks a stream keeps in flight (packets waiting for their acknowledgement, commands,
    // acknowledgements), so that a host slow to acknowledge does not make the lists grow mid-stream.
    static const int kPrefilled[] = {512, 256, 64, 16};
    static std::once_flag prefilled;
    std::call_once(prefilled, [] {
        // Taken all at once, then given back: each block is a new one.
        void* blocks[512];
        for (uint32_t sizeClass = 0; sizeClass < std::size(kEnetBlockSizes); sizeClass++) {
            int taken = 0;
            while (taken < kPrefilled[sizeClass] &&
                   (blocks[taken] = enetPoolMalloc(kEnetBlockSizes[sizeClass])) != nullptr) {
                taken++;
            }
            for (int i = 0; i < taken; i++) {
                enetPoolFree(blocks[i]);
            }
        }
    });
    ENetCallbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.malloc = enetPoolMalloc;
    callbacks.free = enetPoolFree;
    return enet_initialize_with_callbacks(ENET_VERSION, &callbacks);
}
