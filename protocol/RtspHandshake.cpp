/*
 * Runs the RTSP exchange that opens a streaming session with the host: OPTIONS, DESCRIBE, SETUP
 * for audio, video and (for host major versions above 4) control, then ANNOUNCE and PLAY.
 * performRtspHandshake keeps a HandshakeState on its stack, and runHandshake steps through the
 * requests in a fixed order. prepareHandshake first chooses the transport (a fresh TCP connection
 * per request, or one ENet peer), the target URL, and whether TCP requests are AES-GCM framed.
 * transact sends each request through transactTcp or transactEnet, and both parse the reply with
 * decodeRtspReply. Ports, ping payloads, the session id and the negotiated formats and encryption
 * are stored in the global g_connection, where later steps read them.
 */
#include "RtspHandshake.h"

#include "AesGcmCipher.h"
#include "AudioStreamInternal.h"
#include "ConnectionState.h"
#include "EnetSupport.h"
#include "HostRepliesInternal.h"
#include "Platform.h"
#include "PlatformSockets.h"
#include "RtspMessage.h"
#include "SdpNegotiation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Limit on the bytes of one reply over either transport. A reply is rejected once its collected
// bytes pass this.
constexpr size_t kMaxRtspResponse = 1048576;
// The TCP receive buffer grows by this amount whenever less than a quarter of it (4096 bytes) is
// free.
constexpr size_t kRtspReadChunk = 16384;
// Covers the whole TCP reply. Over ENet it covers each packet wait separately.
constexpr int kRtspReplyTimeoutMs = 15000;
constexpr int kRtspWaitSliceMs = 100;
// sendAll hands send at most this many bytes per call.
constexpr size_t kRtspSendPiece = 536;
// Longest rtspUrl that is accepted. It also sizes the buffer for a URL built here: 255 characters
// plus the terminator.
constexpr size_t kMaxUrlLength = 255;
constexpr const char* kEpochDate = "Thu, 01 Jan 1970 00:00:00 GMT";

// The client's encrypted-request counter runs for the whole process, across connections.
std::atomic<unsigned int> s_encryptedSequence{0};

// Everything one handshake needs. The destructor releases the ENet peer and host, so every early
// return from runHandshake cleans up. sequence is the CSeq value, starting at 1 and raised by each
// makeRequest.
struct HandshakeState
{
    bool useEnet = false;
    bool encrypted = false;
    int clientVersion = 14;
    std::string urlHost;
    std::string targetUrl;
    int sequence = 1;
    std::string sessionId;
    ENetHost* enetHost = nullptr;
    ENetPeer* enetPeer = nullptr;
    AesGcmCipher encryptor;
    AesGcmCipher decryptor;

    // The peer is disconnected before its host is destroyed. connectEnetTransport clears enetPeer
    // after a failed connect, so no disconnect is sent to a peer that never connected.
    ~HandshakeState()
    {
        if (enetPeer != nullptr) {
            enet_peer_disconnect_now(enetPeer, 0);
        }
        if (enetHost != nullptr) {
            enet_host_destroy(enetHost);
        }
    }
};

// Loops until every byte is written and retries when a call is interrupted (EINTR). Any other
// failure records the socket error and returns false, with part of the data possibly already sent.
// Example: 1200 bytes go out as at most 536, 536 and 128, and a short send only advances by what
// was taken. MSG_NOSIGNAL stops a closed connection from raising SIGPIPE.
bool sendAll(SOCKET socket, const unsigned char* data, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        size_t piece = std::min(kRtspSendPiece, length - sent);
        ssize_t result = send(socket, data + sent, piece, MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            setSocketErrorFromErrno();
            return false;
        }
        sent += (size_t)result;
    }
    return true;
}

// Builds the encrypted frame of a serialised message.
bool encryptRtsp(HandshakeState& state, const std::string& plain, std::vector<unsigned char>* frame)
{
    // Keeps the plain size, and the whole frame, below 2^31, so setting the top bit of the length
    // word as a marker never clashes with a real length bit.
    if (plain.size() > 0x7FFFFFFFu - kEncryptedRtspHeaderSize) {
        return false;
    }
    // Pre-increment, so the first encrypted request of the process uses 1. The same number feeds
    // the IV and header bytes 4 to 7.
    unsigned int sequence = ++s_encryptedSequence;
    unsigned char iv[12];
    encryptedRtspIv(sequence, false, iv);
    // Frame layout: a 4-byte big-endian length with its top bit set, then a 4-byte big-endian
    // sequence, then whatever the encryptor writes at out + 8, and the ciphertext after
    // kEncryptedRtspHeaderSize. Example: a 100-byte message gives the length word 0x80000064.
    frame->assign(kEncryptedRtspHeaderSize + plain.size(), 0);
    uint32_t length = (uint32_t)plain.size() | 0x80000000u;
    unsigned char* out = frame->data();
    out[0] = (unsigned char)(length >> 24);
    out[1] = (unsigned char)(length >> 16);
    out[2] = (unsigned char)(length >> 8);
    out[3] = (unsigned char)length;
    out[4] = (unsigned char)(sequence >> 24);
    out[5] = (unsigned char)(sequence >> 16);
    out[6] = (unsigned char)(sequence >> 8);
    out[7] = (unsigned char)sequence;
    return state.encryptor.encrypt(iv, (const unsigned char*)plain.data(), plain.size(),
                                   out + kEncryptedRtspHeaderSize, out + 8);
}

// One request over TCP: connect, send, read until the host closes. 0 or an error.
int transactTcp(HandshakeState& state, const RtspMessage& request, RtspMessage* response)
{
    // A refused connection is retried every 500 ms, up to 20 retries. Any other error, an
    // interruption, or the 21st refusal returns that error, or -1 when none was recorded. Each
    // request opens its own connection, and the host closing it marks the end of the reply.
    SOCKET socket = INVALID_SOCKET;
    for (int retries = 0;; retries++) {
        socket = connectTcpSocket(&g_connection.remoteAddress, g_connection.remoteAddressLength,
                                  g_connection.rtspPort, 10);
        if (socket != INVALID_SOCKET) {
            break;
        }
        int error = lastSocketError();
        if (error != SOCKERR_CONNECTION_REFUSED || retries >= 20 || connectionInterrupted()) {
            return error != 0 ? error : -1;
        }
        // The host opens its RTSP port a moment after the launch answer.
        sleepMilliseconds(500);
    }

    std::string plain = serializeRtspMessage(request);
    std::vector<unsigned char> wire;
    if (state.encrypted) {
        if (!encryptRtsp(state, plain, &wire)) {
            Log("Failed to encrypt RTSP message\n");
            closeSocket(socket);
            return -1;
        }
    } else {
        wire.assign(plain.begin(), plain.end());
    }
    enableNoDelay(socket);
    if (!sendAll(socket, wire.data(), wire.size())) {
        int error = lastSocketError();
        Log("Failed to send RTSP message: %d\n", error);
        closeSocket(socket);
        return error;
    }

    std::vector<unsigned char> received;
    size_t used = 0;
    // The whole reply within the time-out, not each read: a host that trickles bytes must not hold the
    // start (and its thread) for longer. Waits are sliced so an interruption is seen soon.
    const uint64_t deadline = monotonicMilliseconds() + kRtspReplyTimeoutMs;
    for (;;) {
        // The first pass starts from an empty buffer and makes it 16384 bytes. Example: with 12500
        // of 16384 bytes used, 3884 are free, which is under 4096, so the buffer grows to 32768
        // before the next recv.
        if (received.size() - used < kRtspReadChunk / 4) {
            received.resize(received.size() + kRtspReadChunk);
        }
        if (connectionInterrupted()) {
            Log("RTSP request interrupted\n");
            closeSocket(socket);
            return SOCKERR_INTERRUPTED;
        }
        uint64_t now = monotonicMilliseconds();
        if (now >= deadline) {
            Log("RTSP request timed out\n");
            closeSocket(socket);
            return SOCKERR_TIMED_OUT;
        }
        struct pollfd entry = {socket, POLLIN, 0};
        // Each wait lasts at most 100 ms or the time left before the deadline. When nothing is
        // ready, the loop goes back to the interruption and deadline checks.
        int ready = pollSockets(&entry, 1, (int)std::min<uint64_t>(deadline - now, kRtspWaitSliceMs));
        if (ready < 0) {
            int error = lastSocketError();
            Log("Failed to wait for RTSP response: %d\n", error);
            closeSocket(socket);
            return error;
        }
        if (ready == 0) {
            continue;
        }
        ssize_t count = recv(socket, received.data() + used, received.size() - used, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = setSocketErrorFromErrno();
            Log("Failed to read RTSP response: %d\n", error);
            closeSocket(socket);
            return error;
        }
        // The host closing the connection is the only way the loop ends with a reply.
        if (count == 0) {
            break;
        }
        used += (size_t)count;
        // Checked after each read, so the buffer may briefly hold up to one read beyond the limit
        // before the reply is rejected.
        if (used > kMaxRtspResponse) {
            Log("RTSP response exceeded maximum allowed size\n");
            closeSocket(socket);
            return SOCKERR_MESSAGE_SIZE;
        }
    }
    closeSocket(socket);
    // Drops the unused spare space, so only the received bytes are decoded.
    received.resize(used);

    // A decryptor is passed only for encrypted handshakes. Any decode or parse failure becomes -1.
    return decodeRtspReply(received.data(), received.size(), state.encrypted ? &state.decryptor : nullptr,
                           response)
               ? 0
               : -1;
}

// Waits for the next packet from the RTSP peer and appends it. 0 or an error.
int receiveEnetPacket(HandshakeState& state, std::string* buffer, bool payload)
{
    // One service call waiting up to 15 s. Any outcome other than a received packet is a failure:
    // the socket error if servicing failed, a reset if the peer disconnected, otherwise a
    // time-out, which includes other event types. payload only changes the log text.
    ENetEvent event;
    int result = serviceEnetHostInterruptible(state.enetHost, &event, kRtspReplyTimeoutMs);
    if (result <= 0 || event.type != ENET_EVENT_TYPE_RECEIVE) {
        int error = result < 0 ? lastSocketError() : SOCKERR_TIMED_OUT;
        if (result > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT) {
            error = SOCKERR_CONNECTION_RESET;
        }
        Log(payload ? "Failed to receive RTSP reply payload: %d\n" : "Failed to receive RTSP reply: %d\n",
            error);
        return error;
    }
    size_t length = event.packet->dataLength;
    // The limit counts what the buffer already holds, so the head and payload packets together
    // stay within 1 MiB. The received packet is destroyed on both paths.
    if (buffer->size() + length > kMaxRtspResponse) {
        Log("RTSP response exceeded maximum allowed size\n");
        enet_packet_destroy(event.packet);
        return SOCKERR_MESSAGE_SIZE;
    }
    buffer->append((const char*)event.packet->data, length);
    enet_packet_destroy(event.packet);
    return 0;
}

// Sends the head without the body as one reliable packet on channel 0, and a non-empty body as a
// second packet. The reply is read as one packet, plus a second when expectPayload is set, which
// only DESCRIBE does. This path never encrypts and never decrypts, whatever state.encrypted says.
int transactEnet(HandshakeState& state, const RtspMessage& request, RtspMessage* response, bool expectPayload)
{
    RtspMessage head = request;
    head.payload.clear();
    std::string text = serializeRtspMessage(head);
    ENetPacket* packet = enet_packet_create(text.data(), text.size(), ENET_PACKET_FLAG_RELIABLE);
    // When sending fails, the packet is destroyed here. When it succeeds, ENet owns the packet and
    // this code does not free it.
    if (packet == nullptr || enet_peer_send(state.enetPeer, 0, packet) < 0) {
        if (packet != nullptr) {
            enet_packet_destroy(packet);
        }
        Log("Failed to send RTSP message: %d\n", -1);
        return -1;
    }
    // Flushes so the queued packet is sent now rather than at the next service call.
    enet_host_flush(state.enetHost);
    if (!request.payload.empty()) {
        packet =
            enet_packet_create(request.payload.data(), request.payload.size(), ENET_PACKET_FLAG_RELIABLE);
        if (packet == nullptr || enet_peer_send(state.enetPeer, 0, packet) < 0) {
            if (packet != nullptr) {
                enet_packet_destroy(packet);
            }
            Log("Failed to send RTSP message: %d\n", -1);
            return -1;
        }
        enet_host_flush(state.enetHost);
    }

    std::string reply;
    int error = receiveEnetPacket(state, &reply, false);
    if (error != 0) {
        return error;
    }
    if (expectPayload) {
        error = receiveEnetPacket(state, &reply, true);
        if (error != 0) {
            return error;
        }
    }
    return decodeRtspReply((const unsigned char*)reply.data(), reply.size(), nullptr, response) ? 0 : -1;
}

// Each call uses up one CSeq number. The Host header is added only for TCP.
RtspMessage makeRequest(HandshakeState& state, const char* method, const std::string& target)
{
    RtspMessage request;
    request.isRequest = true;
    request.method = method;
    request.target = target;
    request.setHeader("CSeq", std::to_string(state.sequence++));
    request.setHeader("X-GS-ClientVersion", std::to_string(state.clientVersion));
    if (!state.useEnet) {
        request.setHeader("Host", state.urlHost);
    }
    return request;
}

// Sends the request; 0 with a 200 reply in *response, else the status code or error (logged with the
// caller's format).
int transact(HandshakeState& state, const RtspMessage& request, RtspMessage* response,
             const char* failureFormat, bool expectPayload = false)
{
    // An interruption before sending is logged and returned as -1.
    if (connectionInterrupted()) {
        Log(failureFormat, -1);
        return -1;
    }
    int error = state.useEnet ? transactEnet(state, request, response, expectPayload)
                              : transactTcp(state, request, response);
    if (error != 0) {
        Log(failureFormat, error);
        return error;
    }
    // A non-200 status is returned as the status number itself, so only 0 means success to
    // callers.
    if (response->statusCode != 200) {
        Log(failureFormat, response->statusCode);
        return response->statusCode;
    }
    return 0;
}

// rtspServerPort gives 0 for a missing or invalid port, so the fixed fallback is used instead.
// Example: the audio port becomes 48000 in that case.
uint16_t portFromReply(const RtspMessage& response, uint16_t fallback, const char* name)
{
    uint16_t port = rtspServerPort(response);
    if (port == 0) {
        Log("%s port: %u (RTSP parsing failed)\n", name, fallback);
        return fallback;
    }
    Log("%s port: %u\n", name, port);
    return port;
}

// Builds the ENet address from the remote address and RTSP port, creates a client host with one
// peer, connects on one channel, and waits up to 10 s for the connect event. A packet received
// instead of that event is destroyed. Every failure returns -1.
int connectEnetTransport(HandshakeState& state)
{
    ENetAddress address;
    if (!enetAddressFromSocketAddress(&g_connection.remoteAddress, g_connection.rtspPort, "RTSP over ENet",
                                      &address)) {
        Log("RTSP: Failed to connect to UDP port %u: error %d\n", g_connection.rtspPort,
            SOCKERR_ADDRESS_FAMILY);
        return -1;
    }
    state.enetHost = createEnetClientHost(nullptr, 1);
    if (state.enetHost == nullptr) {
        Log("RTSP: Failed to connect to UDP port %u: error %d\n", g_connection.rtspPort, -1);
        return -1;
    }
    state.enetPeer = enet_host_connect(state.enetHost, &address, 1, 0);
    if (state.enetPeer == nullptr) {
        Log("RTSP: Failed to connect to UDP port %u: error %d\n", g_connection.rtspPort, -1);
        return -1;
    }
    ENetEvent event;
    int result = serviceEnetHostInterruptible(state.enetHost, &event, 10000);
    if (result <= 0 || event.type != ENET_EVENT_TYPE_CONNECT) {
        int error = result < 0 ? lastSocketError() : SOCKERR_TIMED_OUT;
        if (result > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        }
        Log("RTSP: Failed to connect to UDP port %u: error %d\n", g_connection.rtspPort, error);
        // The peer is gone or never answered: reset it so destroying the host sends nothing more.
        enet_peer_reset(state.enetPeer);
        state.enetPeer = nullptr;
        return -1;
    }
    return 0;
}

// Decides the transport, target URL and client version before the first request.
bool prepareHandshake(HandshakeState& state)
{
    ConnectionState& c = g_connection;
    const HOST_VERSION& v = c.hostVersion;
    // ENet is used for host majors 5 to 7 with a build below 404. Example: 7.1.403 uses ENet, and
    // 7.1.431 uses TCP.
    state.useEnet = (v.major == 5 || v.major == 6 || v.major == 7) && v.build < 404;
    state.encrypted = c.rtspUrlPresent && c.rtspUrl.find("rtspenc://") != std::string::npos;
    state.clientVersion = rtspClientVersion(v.major);

    const int channels = AUDIO_LAYOUT_CHANNEL_COUNT(c.settings.audioLayoutCode);
    RtspUrlParts parts;
    if (c.rtspUrlPresent) {
        // A URL that is too long leaves parts with no host, so both the host and the target are
        // built from the numeric address.
        if (c.rtspUrl.size() > kMaxUrlLength) {
            Log("RTSP URL ignored: %zu characters is longer than %zu\n", c.rtspUrl.size(), kMaxUrlLength);
        } else {
            parts = splitRtspUrlHost(c.rtspUrl.c_str());
        }
    }
    if (c.settings.bitrate < 15000 || (c.audioCallbacks.capabilities & CAPABILITY_OPUS_DECODE_SLOW) != 0 ||
        (c.settings.remoteMode == REMOTE_MODE_REMOTE && channels > 2)) {
        state.urlHost = "0.0.0.0";
    } else if (parts.hostFound) {
        state.urlHost = parts.host;
    } else {
        char numeric[67];
        if (!formatAddressForUrl(&c.remoteAddress, numeric, sizeof(numeric))) {
            return false;
        }
        state.urlHost = numeric;
    }

    if (parts.hostFound) {
        state.targetUrl = c.rtspUrl;
    } else {
        char url[kMaxUrlLength + 1];
        int written = snprintf(url, sizeof(url), "rtsp%s://%s:%u", state.useEnet ? "ru" : "",
                               state.urlHost.c_str(), c.rtspPort);
        if (written < 0 || (size_t)written >= sizeof(url)) {
            return false;
        }
        state.targetUrl = url;
    }

    if (state.encrypted) {
        // Both ciphers are keyed with the same stream key and the length 12, which matches the
        // 12-byte IVs built for every frame.
        if (!state.encryptor.initialize(true, c.settings.streamAesKey, 12) ||
            !state.decryptor.initialize(false, c.settings.streamAesKey, 12)) {
            Log("Failed to initialize RTSP encryption\n");
            return false;
        }
    }
    return true;
}

// Stores the chosen video format, reference frame invalidation support and the SDP encryption
// attributes in g_connection. encryptionEnabled is reset to 0, so negotiateEncryption starts from
// nothing.
void evaluateDescribe(const std::string& sdp)
{
    ConnectionState& c = g_connection;
    c.negotiatedVideoFormat = chooseVideoFormat(sdp, c.settings.acceptedFormats, c.serverCodecModeSupport);
    if ((c.negotiatedVideoFormat & VFMT_MASK_H264) != 0 &&
        (c.settings.width > 4096 || c.settings.height > 4096)) {
        Log("WARNING: Host PC doesn't support HEVC. Streaming at resolutions above 4K using H.264 will "
            "likely fail!\n");
    }
    c.hostSupportsRfi = sdpOffersRfi(sdp);
    if (!c.hostSupportsRfi) {
        Log("Reference frame invalidation is not supported by this host\n");
    }
    c.featureFlags = sdpNumberAttribute(sdp, "x-ss-general.featureFlags");
    c.encryptionSupported = sdpNumberAttribute(sdp, "x-ss-general.encryptionSupported");
    c.encryptionRequested = sdpNumberAttribute(sdp, "x-ss-general.encryptionRequested");
    c.encryptionEnabled = 0;
}

// A GFE host keeps every encryption flag off. Video and audio are each turned on when the host
// supports them and the client wants them, or when the host requests them despite the client
// opting out. Example: the client wants video, and the host requests it but does not support it;
// the first test fails, the second needs an opt-out, so video stays off.
void negotiateEncryption()
{
    ConnectionState& c = g_connection;
    if (c.gfeHost) {
        return;
    }
    if ((c.encryptionSupported & HOST_ENCRYPT_CONTROL_V2) != 0) {
        c.encryptionEnabled |= HOST_ENCRYPT_CONTROL_V2;
    }
    bool wantVideo = (c.settings.encryptWishes & WANT_VIDEO_ENCRYPTION) != 0;
    if ((c.encryptionSupported & HOST_ENCRYPT_VIDEO) != 0 && wantVideo) {
        c.encryptionEnabled |= HOST_ENCRYPT_VIDEO;
    } else if ((c.encryptionRequested & HOST_ENCRYPT_VIDEO) != 0 && !wantVideo) {
        Log("Enabling video encryption by host request despite client opt-out. Performance may suffer!");
        c.encryptionEnabled |= HOST_ENCRYPT_VIDEO;
    }
    bool wantAudio = (c.settings.encryptWishes & WANT_AUDIO_ENCRYPTION) != 0;
    if ((c.encryptionSupported & HOST_ENCRYPT_AUDIO) != 0 && wantAudio) {
        c.encryptionEnabled |= HOST_ENCRYPT_AUDIO;
    } else if ((c.encryptionRequested & HOST_ENCRYPT_AUDIO) != 0 && !wantAudio) {
        Log("Enabling audio encryption by host request despite client opt-out. Audio quality may suffer!");
        c.encryptionEnabled |= HOST_ENCRYPT_AUDIO;
    }
}

int runHandshake(HandshakeState& state)
{
    ConnectionState& c = g_connection;
    const int major = c.hostVersion.major;
    // The Transport header value is a single space for host majors below 6.
    const std::string transportValue = major < 6 ? " " : "unicast;X-GS-ClientPort=50000-50001";
    const std::string controlStreamId =
        hostVersionAtLeast(7, 1, 431) ? "streamid=control/13/0" : "streamid=control/1/0";
    RtspMessage response;
    int error;

    if (!prepareHandshake(state)) {
        return -1;
    }
    // The ENet peer must be connected before the first request, because transactEnet sends through
    // it.
    if (state.useEnet && (error = connectEnetTransport(state)) != 0) {
        return error;
    }

    RtspMessage request = makeRequest(state, "OPTIONS", state.targetUrl);
    if ((error = transact(state, request, &response, "RTSP OPTIONS request failed: %d\n")) != 0) {
        return error;
    }

    request = makeRequest(state, "DESCRIBE", state.targetUrl);
    request.setHeader("Accept", "application/sdp");
    request.setHeader("If-Modified-Since", kEpochDate);
    // The only request that expects a separate payload packet over ENet.
    if ((error = transact(state, request, &response, "RTSP DESCRIBE request failed: %d\n", true)) != 0) {
        return error;
    }
    if (response.payload.empty()) {
        Log("RTSP DESCRIBE no content in response\n");
        return -1;
    }
    evaluateDescribe(response.payload);
    error = parseAudioLayouts(response.payload, AUDIO_LAYOUT_CHANNEL_COUNT(c.settings.audioLayoutCode),
                              &c.normalAudioLayout, &c.highQualityAudioLayout, &c.highQualityAudioAvailable);
    if (error != 0) {
        return error;
    }
    // Must come after evaluateDescribe, which fills the supported and requested flags and clears
    // the enabled ones.
    negotiateEncryption();

    request = makeRequest(state, "SETUP", major > 4 ? "streamid=audio/0/0" : "streamid=audio");
    request.setHeader("Transport", transportValue);
    request.setHeader("If-Modified-Since", kEpochDate);
    if ((error = transact(state, request, &response, "RTSP SETUP streamid=audio request failed: %d\n")) !=
        0) {
        return error;
    }
    // The port and ping payload are stored and the audio socket is started before the session id
    // is checked. A missing session still fails the handshake after that.
    c.audioPort = portFromReply(response, 48000, "Audio");
    rtspPingPayload(response, c.audioPingPayload);
    // Not fatal: without its socket the audio stream simply receives nothing.
    startAudioSocketAndPing();
    // The session id from the audio SETUP is sent with every later request.
    switch (rtspSessionId(response, &state.sessionId)) {
    case RTSP_SESSION_OK:
        break;
    case RTSP_SESSION_MISSING:
        Log("RTSP SETUP streamid=audio is missing session attribute\n");
        return -1;
    case RTSP_SESSION_MALFORMED:
        Log("RTSP SETUP streamid=audio has malformed session attribute\n");
        return -1;
    }

    request = makeRequest(state, "SETUP", major > 4 ? "streamid=video/0/0" : "streamid=video");
    request.setHeader("Session", state.sessionId);
    request.setHeader("Transport", transportValue);
    request.setHeader("If-Modified-Since", kEpochDate);
    if ((error = transact(state, request, &response, "RTSP SETUP streamid=video request failed: %d\n")) !=
        0) {
        return error;
    }
    rtspPingPayload(response, c.videoPingPayload);
    c.videoPort = portFromReply(response, 47998, "Video");

    // The control SETUP happens only for host majors above 4.
    if (major > 4) {
        request = makeRequest(state, "SETUP", controlStreamId);
        request.setHeader("Session", state.sessionId);
        request.setHeader("Transport", transportValue);
        request.setHeader("If-Modified-Since", kEpochDate);
        if ((error = transact(state, request, &response,
                              "RTSP SETUP streamid=control request failed: %d\n")) != 0) {
            return error;
        }
        c.controlConnectData = rtspConnectData(response);
        c.controlPort = portFromReply(response, 47999, "Control");
    }

    // Lowers the shared packet size after negotiation and before the ANNOUNCE SDP is built.
    if ((c.encryptionEnabled & HOST_ENCRYPT_VIDEO) != 0) {
        // Room for the video encryption header inside the datagram the host may send.
        c.settings.packetSize -= 32;
    }
    std::string sdp;
    if (!buildAnnounceSdp(state.urlHost.c_str(), &sdp)) {
        Log("RTSP ANNOUNCE request failed: %d\n", -1);
        return -1;
    }
    request =
        makeRequest(state, "ANNOUNCE", hostVersionAtLeast(7, 1, 431) ? controlStreamId : "streamid=video");
    request.setHeader("Session", state.sessionId);
    request.setHeader("Content-type", "application/sdp");
    request.setHeader("Content-length", std::to_string(sdp.size()));
    request.payload = sdp;
    if ((error = transact(state, request, &response, "RTSP ANNOUNCE request failed: %d\n")) != 0) {
        return error;
    }

    struct PlayStep
    {
        const char* target;
        const char* requestFailed;
        const char* statusFailed;
    };
    // Hosts at 7.1.431 or later get one PLAY for "/". Older hosts get video, then audio. The loop
    // repeats transact's steps inline so each step can log its transport failure and its bad
    // status with separate texts.
    std::vector<PlayStep> plays;
    if (hostVersionAtLeast(7, 1, 431)) {
        plays.push_back({"/", "RTSP PLAY request failed: %d\n", "RTSP PLAY failed: %d\n"});
    } else {
        plays.push_back({"streamid=video", "RTSP PLAY streamid=video request failed: %d\n",
                         "RTSP PLAY streamid=video failed: %d\n"});
        plays.push_back({"streamid=audio", "RTSP PLAY streamid=audio request failed: %d\n",
                         "RTSP PLAY streamid=audio failed: %d\n"});
    }
    for (const PlayStep& play : plays) {
        request = makeRequest(state, "PLAY", play.target);
        request.setHeader("Session", state.sessionId);
        if (connectionInterrupted()) {
            Log(play.requestFailed, -1);
            return -1;
        }
        error = state.useEnet ? transactEnet(state, request, &response, false)
                              : transactTcp(state, request, &response);
        if (error != 0) {
            Log(play.requestFailed, error);
            return error;
        }
        if (response.statusCode != 200) {
            Log(play.statusFailed, response.statusCode);
            return response.statusCode;
        }
    }
    return 0;
}

} // namespace

RtspUrlParts splitRtspUrlHost(const char* url)
{
    RtspUrlParts parts;
    const char* start = url != nullptr ? strstr(url, "//") : nullptr;
    if (start == nullptr) {
        return parts;
    }
    std::string_view rest(start + 2);
    size_t end;
    if (!rest.empty() && rest.front() == '[') {
        end = rest.find(']');
        if (end == std::string_view::npos) {
            return parts;
        }
        end += 1;
    } else {
        end = rest.rfind(':');
        if (end == std::string_view::npos) {
            end = rest.find('/');
            if (end == std::string_view::npos) {
                end = rest.size();
            }
        }
    }
    if (end == 0 || end >= sizeof(parts.host)) {
        return parts;
    }
    memcpy(parts.host, rest.data(), end);
    parts.host[end] = '\0';
    parts.hostFound = true;
    return parts;
}

bool decodeRtspReply(const unsigned char* data, size_t length, AesGcmCipher* decryptor, RtspMessage* response)
{
    std::string text;
    if (decryptor != nullptr) {
        unsigned int sequence = 0;
        size_t cipherLength = 0;
        // Checks the frame and extracts its sequence and cipher length. The IV is then built with
        // the reply flag set to true, whereas requests use false. The bytes from offset 8 are
        // passed to decrypt, mirroring encryptRtsp.
        EncryptedRtspCheck check = checkEncryptedRtspFrame(data, length, &sequence, &cipherLength);
        if (check != ENCRYPTED_RTSP_OK) {
            Log("%s", encryptedRtspCheckText(check));
            return false;
        }
        unsigned char iv[12];
        encryptedRtspIv(sequence, true, iv);
        text.assign(cipherLength, '\0');
        if (!decryptor->decrypt(iv, data + kEncryptedRtspHeaderSize, cipherLength, data + 8,
                                (unsigned char*)text.data())) {
            Log("Failed to decrypt RTSP response\n");
            return false;
        }
    } else {
        text.assign((const char*)data, length);
    }
    const char* why = "";
    // A message that parses as a request is rejected too. why is not used.
    if (!parseRtspMessage(text.data(), text.size(), response, &why) || response->isRequest) {
        Log("Failed to parse RTSP response\n");
        return false;
    }
    return true;
}

// Reads the digits after "server_port=" up to the first non-digit. Example:
// "server_port=48000-48001" gives 48000. Once the value passes 65535 it stops growing, but the
// digits are still consumed, so "700000" gives 0 instead of 7000. Zero also gives 0.
uint16_t rtspServerPort(const RtspMessage& response)
{
    const std::string* transport = response.header("Transport");
    if (transport == nullptr) {
        return 0;
    }
    size_t at = transport->find("server_port=");
    if (at == std::string::npos) {
        return 0;
    }
    // Every digit counts: a number cut short after a few digits would be some other port.
    long value = 0;
    size_t position = at + strlen("server_port=");
    int digits = 0;
    while (position < transport->size() && (*transport)[position] >= '0' && (*transport)[position] <= '9') {
        if (value <= 65535) {
            value = value * 10 + ((*transport)[position] - '0');
        }
        position++;
        digits++;
    }
    return digits > 0 && value >= 1 && value <= 65535 ? (uint16_t)value : 0;
}

// payload must hold 17 bytes. Anything other than exactly 16 printable characters leaves it as an
// empty string.
void rtspPingPayload(const RtspMessage& response, char payload[17])
{
    payload[0] = '\0';
    const std::string* value = response.header("X-SS-Ping-Payload");
    // Printable characters only: the pings test the payload as a string, so a NUL inside would turn a
    // payload taken here into none there.
    if (value != nullptr && value->size() == 16 &&
        std::all_of(value->begin(), value->end(), [](char ch) { return ch > ' ' && ch < 0x7F; })) {
        memcpy(payload, value->data(), 16);
        payload[16] = '\0';
    }
}

// Keeps the text before the first ';'. Example: "ABC123;timeout=90" gives "ABC123", while
// ";timeout=90" is reported as malformed.
RtspSessionCheck rtspSessionId(const RtspMessage& response, std::string* sessionId)
{
    sessionId->clear();
    const std::string* session = response.header("Session");
    if (session == nullptr) {
        return RTSP_SESSION_MISSING;
    }
    *sessionId = session->substr(0, session->find(';'));
    return sessionId->empty() ? RTSP_SESSION_MALFORMED : RTSP_SESSION_OK;
}

// strtoul with base 0 accepts decimal, 0x hex or leading-zero octal. A missing or unparsable
// header gives 0.
uint32_t rtspConnectData(const RtspMessage& response)
{
    const std::string* connectData = response.header("X-SS-Connect-Data");
    return connectData != nullptr ? (uint32_t)strtoul(connectData->c_str(), nullptr, 0) : 0;
}

int performRtspHandshake()
{
    // The state (ENet peer, session id, ciphers) is dropped when this returns, whatever the outcome.
    HandshakeState state;
    return runHandshake(state);
}
