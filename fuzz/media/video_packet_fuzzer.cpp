// The video packet path (RTP and video header parse, FEC queue with recovery, depacketizer) on a
// sequence of datagrams. Input: a configuration byte (bits 0-1 codec H.264/HEVC/AV1, bit 2 RFI, bit 3
// frame queue instead of direct submit, bits 4-5 host version), a packet-size byte (times 16), then
// datagrams, each a 16-bit little-endian length and its bytes (the capture format of the simulated
// host's media_sender.py).

#include <protocol/VideoReceiver.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

class NoControl : public VideoControl
{
public:
    void requestIdr() override {}
    void requestInvalidation(uint32_t) override {}
    bool acknowledgeLtr(uint32_t frame) override { return (frame & 1) == 0; }
    void submitFecStatus(const uint8_t*) override {}
    void linkStatusChanged(int) override {}
    void frameSeen(uint32_t) override {}
    void frameDelivered(uint32_t) override {}
    bool hdrActive() override { return false; }
};

volatile uint8_t g_sink;

// Reads every byte the decoder would read.
int consume(PFRAME_UNIT frame)
{
    uint8_t sum = 0;
    int total = 0;
    for (PFRAME_BUFFER_ENTRY entry = frame->bufferList; entry != nullptr; entry = entry->next) {
        for (int i = 0; i < entry->length; i++) {
            sum ^= (uint8_t)entry->data[i];
        }
        total += entry->length;
    }
    g_sink = sum;
    if (total != frame->fullLength) {
        __builtin_trap();
    }
    return (frame->frameNumber % 5) == 4 ? DECODE_NEED_IDR : DECODE_OK;
}

const HOST_VERSION kVersions[4] = {{7, 1, 431, -1}, {7, 1, 450, 0}, {7, 1, 350, 0}, {7, 1, 415, -1}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    static VideoReceiver* receiver = new VideoReceiver();
    static NoControl control;
    uint8_t config = data[0];
    VideoStreamParameters parameters;
    memset(&parameters, 0, sizeof(parameters));
    const int formats[4] = {VFMT_H264, VFMT_HEVC, VFMT_AV1, VFMT_H264};
    parameters.videoFormat = formats[config & 3];
    parameters.rfiActive = (config & 4) != 0;
    bool queued = (config & 8) != 0;
    parameters.capabilities = queued ? 0 : CAPABILITY_DIRECT_SUBMIT;
    parameters.submitDecodeUnit = queued ? nullptr : consume;
    parameters.hostVersion = kVersions[(config >> 4) & 3];
    parameters.gfeHost = parameters.hostVersion.fourth >= 0;
    parameters.packetSize = 16 * (data[1] < 4 ? 4 : data[1]);
    parameters.frameQueueBound = 15;
    if (!receiver->start(parameters, &control)) {
        return 0;
    }

    uint64_t now = 1000000;
    size_t position = 2;
    while (position + 2 <= size) {
        size_t length = (size_t)data[position] | ((size_t)data[position + 1] << 8);
        position += 2;
        if (length > size - position) {
            length = size - position;
        }
        VideoPacket* packet = receiver->allocatePacket();
        if (packet == nullptr) {
            break;
        }
        size_t copied = length < (size_t)receiver->datagramCapacity() ? length : (size_t)receiver->datagramCapacity();
        memcpy(packet->storage, data + position, copied);
        receiver->processDatagram(packet, (int)length, now);
        position += length;
        now += 700;
        if (queued) {
            PFRAME_UNIT frame = nullptr;
            while (receiver->depacketizer().pollFrame(&frame)) {
                receiver->depacketizer().completeFrame(frame, consume(frame));
            }
        }
    }
    receiver->release();
    return 0;
}
