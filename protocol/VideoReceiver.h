// The video stream's per-datagram path: decryption, the bounded parse of the RTP and video headers,
// the FEC queue and the depacketizer, over the packet pool. The stream's threads drive it from the
// socket; tests and fuzz targets drive it with datagrams of their own.
//
// Threads: the video receive thread, except the depacketizer's decoder side.
#pragma once

#include "Depacketizer.h"
#include "StreamCipher.h"
#include "VideoFecQueue.h"
#include "VideoPacketPool.h"
#include "VideoReceiverTypes.h"

#include <atomic>
#include <cstdint>

class VideoReceiver
{
public:
    VideoReceiver() : m_depacketizer(&m_pool), m_fecQueue(&m_pool, &m_depacketizer) {}
    VideoReceiver(const VideoReceiver&) = delete;
    VideoReceiver& operator=(const VideoReceiver&) = delete;

    // Copies the parameters; false when the decryption context cannot be made.
    bool start(const VideoStreamParameters& parameters, VideoControl* control);
    // Frees every packet, frame and the cipher.
    void release();

    // The largest datagram the host may send.
    int datagramCapacity() const { return m_datagramCapacity; }
    // A buffer to receive one datagram into (its storage); nullptr when memory runs out.
    VideoPacket* allocatePacket() { return m_pool.allocatePacket(); }
    void releasePacket(VideoPacket* packet) { m_pool.releasePacket(packet); }
    // Takes ownership of the packet, whose storage holds a datagram of the given length.
    void processDatagram(VideoPacket* packet, int length, uint64_t nowUs);

    Depacketizer& depacketizer() { return m_depacketizer; }
    const VideoFecQueue& fecQueue() const { return m_fecQueue; }
    VideoPacketPool& pool() { return m_pool; }
    uint64_t datagramsAccepted() const { return m_accepted.load(std::memory_order_relaxed); }

private:
    bool rateLimitedLog(uint64_t* last, uint64_t nowUs);

    VideoStreamParameters m_parameters = {};
    VideoPacketPool m_pool;
    Depacketizer m_depacketizer;
    VideoFecQueue m_fecQueue;
    AesGcmCipher m_cipher;
    int m_datagramCapacity = 0;
    std::atomic<uint64_t> m_accepted{0}; // written by the receive thread only
    uint64_t m_lastDecryptLogUs = 0;
    uint64_t m_lastFecLogUs = 0;
};
