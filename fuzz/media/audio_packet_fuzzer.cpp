// The audio packet path: the FEC queue (grouping, recovery with the host's audio matrix, ordering,
// give-up) on a sequence of datagrams. Input: a configuration byte (bit 0: 10 ms packets instead of 5,
// bit 1: FEC off), then datagrams, each a 16-bit little-endian length and its bytes (the capture format
// of the simulated host's media_sender.py).

#include <protocol/AudioFecQueue.h>
#include <protocol/ReedSolomonCodec.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

volatile uint8_t g_sink;

class Consumer : public AudioPacketSink
{
public:
    void handOut(const uint8_t* rtp, int length, uint16_t) override
    {
        uint8_t sum = 0;
        for (int i = 0; rtp != nullptr && i < length; i++) {
            sum ^= rtp[i];
        }
        g_sink = sum;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static ReedSolomonCodec* codec = []() {
        ReedSolomonCodec* c = createCodec(4, 2);
        const uint8_t rows[8] = {0x77, 0x40, 0x38, 0x0e, 0xc7, 0xa7, 0x0d, 0x6c};
        memcpy(codecParityMatrix(c), rows, sizeof(rows));
        return c;
    }();
    static Consumer consumer;
    AudioFecQueue queue;
    int duration = (data[0] & 1) ? 10 : 5;
    if (!queue.start(duration, (data[0] & 2) == 0, codec, &consumer)) {
        return 0;
    }
    uint64_t now = 1000000;
    size_t position = 1;
    while (position + 2 <= size) {
        size_t length = (size_t)data[position] | ((size_t)data[position + 1] << 8);
        position += 2;
        if (length > size - position) {
            length = size - position;
        }
        queue.addPacket(data + position, (int)length, now);
        position += length;
        now += (uint64_t)duration * 1000;
    }
    return 0;
}
