// The video stream's per-datagram path: decryption, the bounded parse of the RTP and video headers,
// the FEC queue and the depacketizer, over the packet pool. The stream's threads drive it from the
// socket; tests and fuzz targets drive it with datagrams of their own.
//
// Threads: the video receive thread, except the depacketizer's decoder side.
#pragma once

#include "AesGcmCipher.h"
#include "Depacketizer.h"
#include "VideoFecQueue.h"
#include "VideoPacketPool.h"
#include "VideoReceiverTypes.h"

#include <atomic>
#include <cstdint>

class VideoReceiver
{
public:
    VideoReceiver() : m_Depacketizer(&m_Pool), m_FecQueue(&m_Pool, &m_Depacketizer) {}
    VideoReceiver(const VideoReceiver&) = delete;
    VideoReceiver& operator=(const VideoReceiver&) = delete;

    // Copies the parameters; false when the decryption context cannot be made.
    bool start(const VideoStreamParameters& parameters, VideoControl* control);
    // Frees every packet, frame and the cipher.
    void release();

    // The largest datagram the host may send.
    int datagramCapacity() const { return m_DatagramCapacity; }
    // A buffer to receive one datagram into (its storage); nullptr when memory runs out.
    VideoPacket* allocatePacket() { return m_Pool.allocatePacket(); }
    void releasePacket(VideoPacket* packet) { m_Pool.releasePacket(packet); }
    // Takes ownership of the packet, whose storage holds a datagram of the given length.
    void processDatagram(VideoPacket* packet, int length, uint64_t nowUs);

    Depacketizer& depacketizer() { return m_Depacketizer; }
    const VideoFecQueue& fecQueue() const { return m_FecQueue; }
    VideoPacketPool& pool() { return m_Pool; }
    uint64_t datagramsAccepted() const { return m_Accepted.load(std::memory_order_relaxed); }

private:
    bool rateLimitedLog(uint64_t* last, uint64_t nowUs);

    VideoStreamParameters m_Parameters = {};
    VideoPacketPool m_Pool;
    Depacketizer m_Depacketizer;
    VideoFecQueue m_FecQueue;
    AesGcmCipher m_Cipher;
    int m_DatagramCapacity = 0;
    std::atomic<uint64_t> m_Accepted{0}; // written by the receive thread only
    uint64_t m_LastDecryptLogUs = 0;
    uint64_t m_LastFecLogUs = 0;
};
