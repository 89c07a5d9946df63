// The audio stream: its socket and "AudioPing" (from the RTSP SETUP on), "AudioRecv" with the initial
// resync, the FEC queue, decryption, and hand-over to the renderer directly or through "AudioDec".
#include "AudioStreamInternal.h"

#include "AudioFecQueue.h"
#include "ConnectionState.h"
#include "MediaSocketReceiver.h"
#include "Platform.h"
#include "PlatformSockets.h"
#include "ReedSolomonCodec.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>

namespace {

constexpr int kDecodeQueueBound = 30;
constexpr int kResyncMs = 500;
constexpr int kPingIntervalMs = 500;
constexpr int kBatch = 8;

// One packet on its way to the renderer: a whole RTP packet, or a lost one (length 0).
struct AudioPacket
{
    QueueEntry entry;
    AudioPacket* nextFree;
    uint16_t sequence;
    int length;
    uint8_t data[AudioFecQueue::kMaxPacket];
};

// Packets for the decode queue, recycled. Any thread.
class AudioPacketPool
{
public:
    ~AudioPacketPool() { clear(); }

    AudioPacket* allocate()
    {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_Free != nullptr) {
                AudioPacket* packet = m_Free;
                m_Free = packet->nextFree;
                return packet;
            }
        }
        return (AudioPacket*)malloc(sizeof(AudioPacket));
    }

    void release(AudioPacket* packet)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        packet->nextFree = m_Free;
        m_Free = packet;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        while (m_Free != nullptr) {
            AudioPacket* next = m_Free->nextFree;
            free(m_Free);
            m_Free = next;
        }
    }

private:
    std::mutex m_Lock;
    AudioPacket* m_Free = nullptr; // guarded by m_Lock
};

// AES-128-CBC for the payloads; one thread at a time (the one that hands packets to the renderer).
class AudioCipher
{
public:
    ~AudioCipher() { release(); }

    bool initialize(const unsigned char key[16], uint32_t keyId)
    {
        release();
        m_KeyId = keyId;
        m_Context = EVP_CIPHER_CTX_new();
        if (m_Context == nullptr ||
            EVP_DecryptInit_ex(m_Context, EVP_aes_128_cbc(), nullptr, key, nullptr) != 1) {
            release();
            return false;
        }
        return true;
    }

    void release()
    {
        if (m_Context != nullptr) {
            EVP_CIPHER_CTX_free(m_Context);
            m_Context = nullptr;
        }
    }

    // Plain text length, or -1 when the payload does not decrypt.
    int decrypt(uint16_t sequence, const uint8_t* in, int length, uint8_t* out)
    {
        if (m_Context == nullptr || length <= 0 || length % 16 != 0) {
            return -1;
        }
        // The IV is the key id plus the sequence number, big-endian, wrapping at 32 bits.
        unsigned char iv[16] = {};
        uint32_t value = m_KeyId + sequence;
        iv[0] = (unsigned char)(value >> 24);
        iv[1] = (unsigned char)(value >> 16);
        iv[2] = (unsigned char)(value >> 8);
        iv[3] = (unsigned char)value;
        int produced = 0;
        int finalLength = 0;
        if (EVP_DecryptInit_ex(m_Context, nullptr, nullptr, nullptr, iv) != 1 ||
            EVP_DecryptUpdate(m_Context, out, &produced, in, length) != 1 ||
            EVP_DecryptFinal_ex(m_Context, out + produced, &finalLength) != 1) {
            return -1;
        }
        return produced + finalLength;
    }

private:
    EVP_CIPHER_CTX* m_Context = nullptr;
    uint32_t m_KeyId = 0;
};

// Hands the FEC queue's packets on: to the renderer on the receive thread, or into the decode queue.
class AudioHandOut : public AudioPacketSink
{
public:
    void handOut(const uint8_t* rtp, int length, uint16_t sequence) override;
};

// The audio stream's state. Written by the starting/stopping thread (stages and their clean-up) while
// no stream thread runs, unless a field says otherwise; the stream threads only read those fields.
struct AudioStreamState
{
    SOCKET socket = INVALID_SOCKET; // the ping and receive threads use it between open and close
    PlatformThread* pingThread = nullptr;
    PlatformThread* receiveThread = nullptr;
    PlatformThread* decodeThread = nullptr;
    std::atomic<bool> pingStopping{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> packetReceived{false}; // set by the receive thread
    ReedSolomonCodec* codec = nullptr;
    bool fecSupported = true;
    AudioFecQueue fecQueue;   // the receive thread while it runs
    AudioHandOut handOut;     // called by the FEC queue on the receive thread
    BoundedQueue decodeQueue; // thread-safe: the receive thread offers, the decode thread takes
    AudioPacketPool pool;     // thread-safe: allocated on the receive thread, released on the decode thread
    AudioCipher cipher;       // the receive thread while it runs
    bool encrypted = false;
    bool directSubmit = false;
    int packetDurationMs = 5; // also read by pendingAudioMilliseconds, from any thread
    uint32_t keyId = 0;
    // The thread that plays packets (receive or decode) only.
    uint16_t lastSequence = 0;
    uint8_t plain[AudioFecQueue::kMaxPacket];
    MediaSocketReceiver socketReceiver; // the receive thread; its counters are atomic
    bool failed = false;                // the receive thread
};

AudioStreamState s_audio;

void playToRenderer(const uint8_t* rtp, int length, uint16_t sequence)
{
    AudioStreamState& a = s_audio;
    if (a.lastSequence != 0 && sequence != (uint16_t)(a.lastSequence + 1)) {
        Log("Network dropped audio data (expected %d, but received %d)\n",
            (int)(uint16_t)(a.lastSequence + 1), (int)sequence);
    }
    a.lastSequence = sequence;
    AudioPlayPacketCallback play = g_connection.audioCallbacks.playPacket;
    if (rtp == nullptr || length == 0) {
        play(nullptr, 0);
        return;
    }
    const uint8_t* payload = rtp + 12;
    int payloadLength = length - 12;
    if (!a.encrypted) {
        play((char*)payload, payloadLength);
        return;
    }
    int plainLength = a.cipher.decrypt(sequence, payload, payloadLength, a.plain);
    if (plainLength < 0) {
        Log("Failed to decrypt audio packet (sequence number: %u)\n", (unsigned)sequence);
        return;
    }
    play((char*)a.plain, plainLength);
}

void freeQueued(QueueEntry* list)
{
    while (list != nullptr) {
        QueueEntry* next = list->next;
        s_audio.pool.release(static_cast<AudioPacket*>(list->data));
        list = next;
    }
}

void AudioHandOut::handOut(const uint8_t* rtp, int length, uint16_t sequence)
{
    AudioStreamState& a = s_audio;
    if (a.directSubmit) {
        playToRenderer(rtp, length, sequence);
        return;
    }
    AudioPacket* packet = a.pool.allocate();
    if (packet == nullptr) {
        a.failed = true;
        return;
    }
    packet->sequence = sequence;
    packet->length = rtp != nullptr ? length : 0;
    if (packet->length > 0) {
        memcpy(packet->data, rtp, (size_t)length);
    }
    int offered = a.decodeQueue.offer(&packet->entry, packet);
    if (offered == QUEUE_OFFER_FULL) {
        Log("Audio packet queue overflow\n");
        freeQueued(a.decodeQueue.flush());
        offered = a.decodeQueue.offer(&packet->entry, packet);
    }
    if (offered != QUEUE_OFFER_ADDED) {
        a.pool.release(packet);
    }
}

void receiveThreadMain(void*)
{
    AudioStreamState& a = s_audio;
    bool useWait = setRecvTimeout(a.socket, 100) != 0;
    a.socketReceiver.initialize(a.socket, &g_connection.remoteAddress, "audio", useWait);

    uint8_t storage[kBatch][AudioFecQueue::kMaxPacket];
    uint8_t* buffers[kBatch];
    void* owners[kBatch];
    int lengths[kBatch];
    uint64_t startMs = monotonicMilliseconds();
    bool firstPacket = false;
    int resyncPackets = 0;
    while (!a.stopping.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kBatch; i++) {
            buffers[i] = storage[i];
            owners[i] = storage[i];
        }
        int count = a.socketReceiver.receive(buffers, owners, AudioFecQueue::kMaxPacket, kBatch, lengths);
        if (count < 0) {
            if (a.stopping) {
                break;
            }
            int error = lastSocketError();
            Log("Audio Receive: recvUdpSocket() failed: %d\n", error);
            reportConnectionTerminated(error);
            break;
        }
        if (count == 0) {
            // A pause in the stream means the host's buffers have settled.
            if (firstPacket) {
                resyncPackets = 0;
            }
            continue;
        }
        uint64_t nowUs = monotonicMicroseconds();
        for (int i = 0; i < count; i++) {
            const uint8_t* data = buffers[i];
            int length = lengths[i];
            if (!firstPacket && length >= 12) {
                firstPacket = true;
                a.packetReceived = true;
                resyncPackets = kResyncMs / a.packetDurationMs;
                Log("Received first audio packet after %d ms\n", (int)(monotonicMilliseconds() - startMs));
                Log("Initial audio resync period: %d milliseconds\n", resyncPackets * a.packetDurationMs);
            }
            if (resyncPackets > 0) {
                if (length >= 2 && (data[1] & 0x7F) == AudioFecQueue::kDataType) {
                    resyncPackets--;
                }
                continue;
            }
            if (!a.fecQueue.addPacket(data, length, nowUs)) {
                a.failed = true;
            }
        }
        if (a.failed) {
            Log("Audio Receive: malloc() failed\n");
            reportConnectionTerminated(-1);
            break;
        }
    }
}

void decodeThreadMain(void*)
{
    AudioStreamState& a = s_audio;
    void* data = nullptr;
    while (a.decodeQueue.waitForItem(&data)) {
        AudioPacket* packet = static_cast<AudioPacket*>(data);
        playToRenderer(packet->length > 0 ? packet->data : nullptr, packet->length, packet->sequence);
        a.pool.release(packet);
    }
}

void pingThreadMain(void*)
{
    runMediaPing(s_audio.socket, g_connection.audioPort, g_connection.audioPingPayload, kPingIntervalMs,
                 s_audio.pingStopping, "Audio Ping");
}

void stopReceiving()
{
    AudioStreamState& a = s_audio;
    a.stopping = true;
    if (!a.directSubmit) {
        a.decodeQueue.shutdown();
    }
    joinThread(a.receiveThread);
    joinThread(a.decodeThread);
    a.receiveThread = nullptr;
    a.decodeThread = nullptr;
}

} // namespace

void prepareAudioStream()
{
    ConnectionState& c = g_connection;
    AudioStreamState& a = s_audio;
    a.packetReceived = false;
    a.stopping = false;
    a.pingStopping = false;
    a.failed = false;
    a.lastSequence = 0;
    a.decodeQueue.initialize(kDecodeQueueBound);
    a.fecSupported = hostVersionAtLeast(7, 1, 415);
    if (!a.fecSupported) {
        Log("Audio FEC has been disabled due to an incompatibility with your host's old software.\n");
        Log("Audio quality may suffer on unreliable network connections due to lack of FEC!\n");
    }
    destroyCodec(a.codec);
    a.codec = createCodec(4, 2);
    if (a.codec != nullptr) {
        // The host's audio encoder uses these rows rather than the Cauchy matrix.
        static const uint8_t kAudioParity[8] = {0x77, 0x40, 0x38, 0x0e, 0xc7, 0xa7, 0x0d, 0x6c};
        memcpy(codecParityMatrix(a.codec), kAudioParity, sizeof(kAudioParity));
    }
    const unsigned char* iv = c.settings.streamAesIv;
    a.keyId = ((uint32_t)iv[0] << 24) | ((uint32_t)iv[1] << 16) | ((uint32_t)iv[2] << 8) | iv[3];
    if (!a.cipher.initialize(c.settings.streamAesKey, a.keyId)) {
        Log("Failed to create the audio decryption context\n");
    }
}

void startAudioSocketAndPing()
{
    ConnectionState& c = g_connection;
    AudioStreamState& a = s_audio;
    if (a.socket != INVALID_SOCKET) {
        return;
    }
    a.socket = bindUdpSocket(c.remoteAddress.ss_family, &c.localAddress, c.localAddressLength, 0);
    if (a.socket == INVALID_SOCKET) {
        return;
    }
    if (connectMediaSocket(a.socket, c.audioPort) != 0) {
        closeSocket(a.socket);
        a.socket = INVALID_SOCKET;
        return;
    }
    a.pingStopping = false;
    a.pingThread = createNamedThread(pingThreadMain, nullptr, "AudioPing");
    if (a.pingThread == nullptr) {
        Log("Failed to create the audio ping thread\n");
    }
}

int openAudioStream(void* context, int flags)
{
    ConnectionState& c = g_connection;
    AudioStreamState& a = s_audio;
    AUDIO_STREAM_LAYOUT layout = c.highQualityAudioChosen ? c.highQualityAudioLayout : c.normalAudioLayout;
    layout.samplesPerFrame = 48 * c.audioPacketDurationMs;
    int result = c.audioCallbacks.init(c.settings.audioLayoutCode, &layout, context, flags);
    if (result != 0) {
        return result;
    }
    a.packetDurationMs = c.audioPacketDurationMs > 0 ? c.audioPacketDurationMs : 5;
    a.encrypted = c.gfeAudioEncryption || (c.encryptionEnabled & HOST_ENCRYPT_AUDIO) != 0;
    a.directSubmit = (c.audioCallbacks.capabilities & CAPABILITY_DIRECT_SUBMIT) != 0;
    a.lastSequence = 0;
    a.stopping = false;
    c.audioCallbacks.start();

    bool ok = a.socket != INVALID_SOCKET &&
              a.fecQueue.start(a.packetDurationMs, a.fecSupported, a.codec, &a.handOut);
    if (ok) {
        ok = (a.receiveThread = createNamedThread(receiveThreadMain, nullptr, "AudioRecv")) != nullptr;
    }
    if (ok && !a.directSubmit) {
        ok = (a.decodeThread = createNamedThread(decodeThreadMain, nullptr, "AudioDec")) != nullptr;
    }
    if (!ok) {
        c.audioCallbacks.stop();
        stopReceiving();
        // The ping thread sends on the socket: it ends before the socket number can be reused.
        a.pingStopping = true;
        joinThread(a.pingThread);
        a.pingThread = nullptr;
        closeSocket(a.socket);
        a.socket = INVALID_SOCKET;
        c.audioCallbacks.cleanup();
        return -1;
    }
    return 0;
}

void closeAudioStream()
{
    if (!s_audio.packetReceived) {
        Log("No audio traffic was ever received from the host!\n");
    }
    g_connection.audioCallbacks.stop();
    stopReceiving();
    g_connection.audioCallbacks.cleanup();
}

void destroyAudioStream()
{
    AudioStreamState& a = s_audio;
    a.pingStopping = true;
    joinThread(a.pingThread);
    a.pingThread = nullptr;
    closeSocket(a.socket);
    a.socket = INVALID_SOCKET;
    a.cipher.release();
    freeQueued(a.decodeQueue.flush());
    a.pool.clear();
    a.fecQueue.release();
    destroyCodec(a.codec);
    a.codec = nullptr;
}

AudioReceiveStatistics audioReceiveStatistics()
{
    AudioReceiveStatistics statistics;
    statistics.datagramsRejected = s_audio.socketReceiver.rejectedDatagrams();
    return statistics;
}

extern "C" int pendingAudioMilliseconds(void)
{
    return s_audio.decodeQueue.count() * s_audio.packetDurationMs;
}
