/*
 * Reads the host's SDP by substring search and writes the client's ANNOUNCE SDP from the global
 * connection state. The readers take a string_view, look for fixed markers and never read past the
 * view. buildAnnounceSdp collects key/value pairs through three helpers called in a fixed order,
 * and that order sets the order of the a= lines. It then adds the v=/o=/s= head before the pairs
 * and the t= and m= lines after them. The helpers read g_connection and also write
 * gfeAudioEncryption, highQualityAudioChosen and audioPacketDurationMs, so a call changes the
 * connection state even when it returns false.
 */
#include "SdpNegotiation.h"

#include "ConnectionState.h"
#include "PlatformSockets.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Any attribute key longer than this fails the whole buildAnnounceSdp.
constexpr size_t kMaxAttributeKey = 128;
// This is the size of the head buffer; a head that does not fit makes buildAnnounceSdp return
// false.
constexpr size_t kMaxSdpHead = 128;

bool contains(std::string_view text, std::string_view needle)
{
    return text.find(needle) != std::string_view::npos;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

char charAt(std::string_view text, size_t index)
{
    // An index past the end yields '\0', which fails isDigit, so short params end in an error code
    // instead of an out-of-bounds read.
    return index < text.size() ? text[index] : '\0';
}

// Parses "<streams><coupled><mapping digit per channel>" at the start of params.
int parseSurroundParams(std::string_view params, int channelCount, AUDIO_STREAM_LAYOUT* layout)
{
    // For 6 channels, params "42012345" give 4 streams, 2 coupled and mapping 0..5. Only the first
    // 2 + channelCount characters are read. Streams and coupled are checked before the layout is
    // cleared, so on -1 or -2 it is untouched; on -3 it holds the entries parsed so far.
    char streams = charAt(params, 0);
    if (!isDigit(streams) || streams == '0') {
        Log("Invalid stream count: %c\n", streams != '\0' ? streams : ' ');
        return -1;
    }
    char coupled = charAt(params, 1);
    if (!isDigit(coupled)) {
        Log("Invalid coupled stream count: %c\n", coupled != '\0' ? coupled : ' ');
        return -2;
    }
    // Bounding channelCount by the size of the mapping array keeps the loop below inside the
    // array.
    if (channelCount <= 0 || channelCount > (int)sizeof(layout->mapping)) {
        Log("Invalid channel count: %d\n", channelCount);
        return -1;
    }
    memset(layout, 0, sizeof(*layout));
    layout->sampleRate = 48000;
    layout->channelCount = channelCount;
    layout->streams = streams - '0';
    layout->coupledStreams = coupled - '0';
    for (int i = 0; i < channelCount; i++) {
        char value = charAt(params, 2 + (size_t)i);
        if (!isDigit(value)) {
            Log("Invalid mapping value at %d: %c\n", i, value != '\0' ? value : ' ');
            return -3;
        }
        layout->mapping[i] = (unsigned char)(value - '0');
    }
    return 0;
}

void addAttribute(std::vector<std::pair<std::string, std::string>>* attributes, std::string key,
                  std::string value)
{
    // Pairs are never merged: a key added twice appears twice in the SDP, in insertion order.
    attributes->emplace_back(std::move(key), std::move(value));
}

void addAttribute(std::vector<std::pair<std::string, std::string>>* attributes, std::string key,
                  long long value)
{
    // Integer arguments choose this overload and are written in decimal.
    attributes->emplace_back(std::move(key), std::to_string(value));
}

} // namespace

int chooseVideoFormat(std::string_view sdp, int acceptedFormats, int serverCodecModeSupport)
{
    // A variant counts only when the host's codec-mode bit and the client's format bit are both
    // set.
    auto offered = [&](int hostBit, int format) {
        return (serverCodecModeSupport & hostBit) != 0 && (acceptedFormats & format) != 0;
    };
    // AV1 is tried first, then HEVC (found by the parameter-set marker), then H.264. Within a
    // codec the order is 4:4:4 10-bit, then 10-bit, then 4:4:4. Once the codec's marker is found
    // and any of its formats is accepted, it falls back to the plain format of that codec.
    if ((acceptedFormats & VFMT_MASK_AV1) != 0 && contains(sdp, "AV1/90000")) {
        if (offered(SCM_AV1_444_10BIT, VFMT_AV1_444_10BIT)) {
            return VFMT_AV1_444_10BIT;
        }
        if (offered(SCM_AV1_MAIN10, VFMT_AV1_10BIT)) {
            return VFMT_AV1_10BIT;
        }
        if (offered(SCM_AV1_444, VFMT_AV1_444)) {
            return VFMT_AV1_444;
        }
        return VFMT_AV1;
    }
    if ((acceptedFormats & VFMT_MASK_HEVC) != 0 && contains(sdp, "sprop-parameter-sets=AAAAAU")) {
        if (offered(SCM_HEVC_444_10BIT, VFMT_HEVC_444_10BIT)) {
            return VFMT_HEVC_444_10BIT;
        }
        if (offered(SCM_HEVC_MAIN10, VFMT_HEVC_10BIT)) {
            return VFMT_HEVC_10BIT;
        }
        if (offered(SCM_HEVC_444, VFMT_HEVC_444)) {
            return VFMT_HEVC_444;
        }
        return VFMT_HEVC;
    }
    if (offered(SCM_H264_444, VFMT_H264_444)) {
        return VFMT_H264_444;
    }
    return VFMT_H264;
}

bool sdpOffersRfi(std::string_view sdp)
{
    return contains(sdp, "x-nv-video[0].refPicInvalidation");
}

uint32_t sdpNumberAttribute(std::string_view sdp, std::string_view key)
{
    // Both the key and the colon use their first occurrence after the start; spaces and tabs after
    // the colon are skipped.
    size_t at = sdp.find(key);
    if (at == std::string_view::npos) {
        return 0;
    }
    size_t colon = sdp.find(':', at + key.size());
    if (colon == std::string_view::npos) {
        return 0;
    }
    // Copy the number into a terminated buffer so strtoul never runs past the SDP.
    char digits[32];
    size_t count = 0;
    size_t position = colon + 1;
    while (position < sdp.size() && (sdp[position] == ' ' || sdp[position] == '\t')) {
        position++;
    }
    // This copies at most 31 characters of digits, hex letters, x/X and one leading sign, and
    // strtoul with base 0 then decides the base. "key: 0x1F;" gives 31, "key:12abc" stops at 'a'
    // and gives 12, and no digits gives an empty buffer and 0.
    while (position < sdp.size() && count < sizeof(digits) - 1) {
        char c = sdp[position];
        bool hexDigit = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!isDigit(c) && !hexDigit && c != 'x' && c != 'X' && !(count == 0 && (c == '+' || c == '-'))) {
            break;
        }
        digits[count++] = c;
        position++;
    }
    digits[count] = '\0';
    return (uint32_t)strtoul(digits, nullptr, 0);
}

int parseAudioLayouts(std::string_view sdp, int channelCount, AUDIO_STREAM_LAYOUT* normal,
                      AUDIO_STREAM_LAYOUT* highQuality, bool* highQualityAvailable)
{
    *highQualityAvailable = false;
    // Only 1 to 8 channels are accepted.
    if (channelCount >= 9 || channelCount <= 0) {
        Log("Invalid channel count: %d\n", channelCount);
        return -1;
    }
    memset(normal, 0, sizeof(*normal));
    normal->sampleRate = 48000;
    normal->channelCount = channelCount;
    // Stereo uses a fixed layout without consulting the SDP, and highQuality stays unavailable.
    if (channelCount == 2) {
        normal->streams = 1;
        normal->coupledStreams = 1;
        normal->mapping[0] = 0;
        normal->mapping[1] = 1;
        return 0;
    }

    char pattern[48];
    // For 6 channels the pattern is "a=fmtp:97 surround-params=6", and the stream digits follow
    // the count directly.
    snprintf(pattern, sizeof(pattern), "a=fmtp:97 surround-params=%d", channelCount);
    size_t at = sdp.find(pattern);
    if (at == std::string_view::npos) {
        Log("No surround parameters found for channel count: %d\n", channelCount);
        // Only 6 channels have a built-in fallback layout; any other missing count returns -4.
        if (channelCount != 6) {
            return -4;
        }
        static const unsigned char defaultMapping[6] = {0, 4, 1, 5, 2, 3};
        normal->streams = 4;
        normal->coupledStreams = 2;
        memcpy(normal->mapping, defaultMapping, sizeof(defaultMapping));
        return 0;
    }
    size_t paramsStart = at + strlen(pattern);
    int result = parseSurroundParams(sdp.substr(paramsStart), channelCount, normal);
    if (result != 0) {
        return result;
    }
    // The last entry moves to index 3 and entries 3 onward shift right. For example, [0,1,2,3,4,5]
    // becomes [0,1,2,5,3,4].
    if (channelCount == 6 || channelCount == 8) {
        // The host lists the LFE channel last; the Opus mapping wants it fourth.
        unsigned char last = normal->mapping[channelCount - 1];
        for (int i = channelCount - 1; i > 3; i--) {
            normal->mapping[i] = normal->mapping[i - 1];
        }
        normal->mapping[3] = last;
    }

    // A second line with the same prefix after the first supplies the high-quality layout. If that
    // line fails to parse, it is just left unavailable and the result stays 0.
    size_t second = sdp.find(pattern, paramsStart);
    if (second != std::string_view::npos &&
        parseSurroundParams(sdp.substr(second + strlen(pattern)), channelCount, highQuality) == 0) {
        *highQualityAvailable = true;
    }
    return 0;
}

int rtspClientVersion(int hostMajor)
{
    // Majors 3 to 6 map to 10 to 13, and every other value, including 7 and above, maps to 14.
    switch (hostMajor) {
    case 3:
        return 10;
    case 4:
        return 11;
    case 5:
        return 12;
    case 6:
        return 13;
    default:
        return 14;
    }
}

namespace {

// Picture, bitrate and quality-of-service attributes every host takes.
void addVideoAttributes(std::vector<std::pair<std::string, std::string>>* attributes)
{
    std::vector<std::pair<std::string, std::string>>& a = *attributes;
    const ConnectionState& c = g_connection;
    const STREAM_SETTINGS& s = c.settings;
    const int major = c.hostVersion.major;
    const int format = c.negotiatedVideoFormat;

    // Only non-GFE hosts get the x-ml/x-ss attributes; chroma sampling is "1" when the format has
    // any 4:4:4 bit.
    if (!c.gfeHost) {
        addAttribute(&a, "x-ml-general.featureFlags", "3");
        addAttribute(&a, "x-ss-general.encryptionEnabled", (long long)c.encryptionEnabled);
        addAttribute(&a, "x-ss-video[0].chromaSamplingType", (format & VFMT_MASK_YUV444) != 0 ? "1" : "0");
    }
    addAttribute(&a, "x-nv-video[0].clientViewportWd", s.width);
    addAttribute(&a, "x-nv-video[0].clientViewportHt", s.height);
    addAttribute(&a, "x-nv-video[0].maxFPS", s.fps);
    // The packet size was already lowered by 32 when video encryption was negotiated.
    addAttribute(&a, "x-nv-video[0].packetSize", s.packetSize);
    addAttribute(&a, "x-nv-video[0].rateControlMode", "4");
    addAttribute(&a, "x-nv-video[0].timeoutLengthMs", "7000");
    addAttribute(&a, "x-nv-video[0].framesWithInvalidRefThreshold", "0");

    // For example, bitrate 20000 becomes 16000, and 15500 in remote mode; the result is capped at
    // 100000.
    long long bitrate = (long long)(s.bitrate * 0.8);
    if (s.remoteMode == REMOTE_MODE_REMOTE && bitrate > 500) {
        bitrate -= 500;
    }
    if (bitrate > 100000) {
        bitrate = 100000;
    }
    // Below major 5 the vqos bounds are sent without the Kbps names, and remote mode also sends
    // the average and peak bitrate of "4".
    if (major < 5) {
        if (s.remoteMode == REMOTE_MODE_REMOTE) {
            addAttribute(&a, "x-nv-video[0].averageBitrate", "4");
            addAttribute(&a, "x-nv-video[0].peakBitrate", "4");
        }
        addAttribute(&a, "x-nv-vqos[0].bw.minimumBitrate", bitrate);
        addAttribute(&a, "x-nv-vqos[0].bw.maximumBitrate", bitrate);
    } else {
        addAttribute(&a, "x-nv-video[0].initialBitrateKbps", bitrate);
        addAttribute(&a, "x-nv-video[0].initialPeakBitrateKbps", bitrate);
        addAttribute(&a, "x-nv-vqos[0].bw.minimumBitrateKbps", bitrate);
        addAttribute(&a, "x-nv-vqos[0].bw.maximumBitrateKbps", bitrate);
        if (!c.gfeHost) {
            addAttribute(&a, "x-ml-video.configuredBitrateKbps", s.bitrate);
        }
    }
    addAttribute(&a, "x-nv-vqos[0].fec.enable", "1");
    addAttribute(&a, "x-nv-vqos[0].videoQualityScoreUpdateTime", "5000");
    // Every mode except REMOTE_MODE_LOCAL takes traffic type 0.
    if (s.remoteMode != REMOTE_MODE_LOCAL) {
        addAttribute(&a, "x-nv-vqos[0].qosTrafficType", "0");
        addAttribute(&a, "x-nv-aqos.qosTrafficType", "0");
    } else {
        addAttribute(&a, "x-nv-vqos[0].qosTrafficType", "5");
        addAttribute(&a, "x-nv-aqos.qosTrafficType", "4");
    }
}

// What differs between the host generations: addresses, transport and recovery settings.
void addHostGenerationAttributes(std::vector<std::pair<std::string, std::string>>* attributes,
                                 const char* addressText)
{
    std::vector<std::pair<std::string, std::string>>& a = *attributes;
    const ConnectionState& c = g_connection;
    const STREAM_SETTINGS& s = c.settings;
    const int major = c.hostVersion.major;

    // Only major 3 and major 4 get their own branches; every other major, including values below
    // 3, takes the last branch.
    if (major == 3) {
        addAttribute(&a, "x-nv-general.serverAddress", addressText);
        addAttribute(&a, "x-nv-general.featureFlags", "BwAA");
        for (int i = 0; i < 4; i++) {
            addAttribute(&a, "x-nv-video[" + std::to_string(i) + "].transferProtocol", "AQAA");
        }
        addAttribute(&a, "x-nv-video[0].rateControlMode", "BAAA");
        for (int i = 1; i < 4; i++) {
            addAttribute(&a, "x-nv-video[" + std::to_string(i) + "].rateControlMode", "BQAA");
        }
        addAttribute(&a, "x-nv-vqos[0].bw.flags", "14083");
        for (int i = 0; i < 4; i++) {
            addAttribute(&a, "x-nv-vqos[" + std::to_string(i) + "].videoQosMaxConsecutiveDrops", "0");
        }
    } else if (major == 4) {
        addAttribute(&a, "x-nv-general.serverAddress",
                     std::string("rtsp://") + addressText + ":" + std::to_string(c.rtspPort));
    } else {
        // Besides adding attributes, this records gfeAudioEncryption, which is true only for a GFE
        // host when audio encryption is wished or host-enabled. It writes through g_connection
        // because c is a const view.
        if (hostVersionAtLeast(7, 1, 431)) {
            bool audioEncryption = (s.encryptWishes & WANT_AUDIO_ENCRYPTION) != 0 ||
                                   (c.encryptionEnabled & HOST_ENCRYPT_AUDIO) != 0;
            addAttribute(&a, "x-nv-general.featureFlags", audioEncryption ? "167" : "135");
            g_connection.gfeAudioEncryption = audioEncryption && c.gfeHost;
            addAttribute(&a, "x-nv-general.useReliableUdp", "13");
            addAttribute(&a, "x-nv-vqos[0].fec.minRequiredFecPackets", "2");
            addAttribute(&a, "x-nv-vqos[0].bllFec.enable", "0");
        } else {
            addAttribute(&a, "x-nv-general.useReliableUdp", "1");
            addAttribute(&a, "x-nv-ri.useControlChannel", "1");
            // The value is "5" only when both dimensions reach 3840x2160, and "20" otherwise.
            addAttribute(&a, "x-nv-vqos[0].fec.repairPercent",
                         (s.width >= 3840 && s.height >= 2160) ? "5" : "20");
        }
        // DRC is enabled only on hosts at or above 7.1.446 whose width is below 720 or height
        // below 540. For example, 640x480 on such a host enables it.
        if (!hostVersionAtLeast(7, 1, 446) || (s.width >= 720 && s.height >= 540)) {
            addAttribute(&a, "x-nv-vqos[0].drc.enable", "0");
        } else {
            addAttribute(&a, "x-nv-vqos[0].drc.enable", "1");
            addAttribute(&a, "x-nv-vqos[0].drc.tableType", "2");
        }
        addAttribute(&a, "x-nv-general.enableRecoveryMode", "0");
    }
}

// Codec and audio attributes; also chooses the audio quality and packet duration of the stream.
void addCodecAndAudioAttributes(std::vector<std::pair<std::string, std::string>>* attributes)
{
    std::vector<std::pair<std::string, std::string>>& a = *attributes;
    const ConnectionState& c = g_connection;
    const STREAM_SETTINGS& s = c.settings;
    const int major = c.hostVersion.major;
    const int format = c.negotiatedVideoFormat;
    const int channels = AUDIO_LAYOUT_CHANNEL_COUNT(s.audioLayoutCode);

    if (major > 3) {
        // A slice count of 0 in the capabilities is sent as 1.
        int slices = (int)CAPABILITY_SLICE_COUNT(c.videoCallbacks.capabilities);
        addAttribute(&a, "x-nv-video[0].videoEncoderSlicesPerFrame", slices == 0 ? 1 : slices);
        if ((format & VFMT_MASK_AV1) != 0) {
            addAttribute(&a, "x-nv-vqos[0].bitStreamFormat", "2");
        } else if ((format & VFMT_MASK_HEVC) != 0) {
            addAttribute(&a, "x-nv-clientSupportHevc", "1");
            addAttribute(&a, "x-nv-vqos[0].bitStreamFormat", "1");
            if (!hostVersionAtLeast(7, 1, 408)) {
                Log("Disabling split encode for HEVC on older GFE version");
                addAttribute(&a, "x-nv-video[0].encoderFeatureSetting", "0");
            }
        } else {
            addAttribute(&a, "x-nv-clientSupportHevc", "0");
            addAttribute(&a, "x-nv-vqos[0].bitStreamFormat", "0");
        }
        if (major > 6) {
            addAttribute(&a, "x-nv-video[0].dynamicRangeMode", (format & VFMT_MASK_10BIT) != 0 ? "1" : "0");
            addAttribute(&a, "x-nv-video[0].maxNumReferenceFrames",
                         referenceFrameInvalidationActive() ? "0" : "1");
            addAttribute(&a, "x-nv-video[0].clientRefreshRateX100", s.clientRefreshRateX100);
        }
        addAttribute(&a, "x-nv-audio.surround.numChannels", channels);
        addAttribute(&a, "x-nv-audio.surround.channelMask", AUDIO_LAYOUT_CHANNEL_MASK(s.audioLayoutCode));
        addAttribute(&a, "x-nv-audio.surround.enable", channels >= 3 ? "1" : "0");
    }

    // Majors below 7 are fixed at standard quality with 5 ms packets and get no packetDuration
    // attribute.
    if (major < 7) {
        g_connection.highQualityAudioChosen = false;
        g_connection.audioPacketDurationMs = 5;
    } else {
        int audioCapabilities = c.audioCallbacks.capabilities;
        // High quality needs all of these: bitrate at least 15000, at least 3 channels, a
        // high-quality layout offered by the host, and no slow-decode flag.
        if (s.bitrate >= 15000 && channels >= 3 && c.highQualityAudioAvailable &&
            (audioCapabilities & CAPABILITY_OPUS_DECODE_SLOW) == 0) {
            addAttribute(&a, "x-nv-audio.surround.AudioQuality", "1");
            g_connection.highQualityAudioChosen = true;
            g_connection.audioPacketDurationMs = 5;
        } else {
            addAttribute(&a, "x-nv-audio.surround.AudioQuality", "0");
            g_connection.highQualityAudioChosen = false;
            // For example, bitrate 4000 with CAPABILITY_ANY_PACKET_DURATION gives 10 ms packets.
            bool slow = (audioCapabilities & CAPABILITY_OPUS_DECODE_SLOW) != 0 ||
                        ((audioCapabilities & CAPABILITY_ANY_PACKET_DURATION) != 0 && s.bitrate < 5000);
            g_connection.audioPacketDurationMs = slow ? 10 : 5;
        }
        addAttribute(&a, "x-nv-aqos.packetDuration", g_connection.audioPacketDurationMs);
    }
    if (major > 6) {
        // For example, colorSpace 1 and colorRange 1 give 3.
        addAttribute(&a, "x-nv-video[0].encoderCscMode", s.colorSpace * 2 + s.colorRange);
    }
}

} // namespace

bool buildAnnounceSdp(const char* addressText, std::string* sdp)
{
    const ConnectionState& c = g_connection;
    const int major = c.hostVersion.major;
    std::vector<std::pair<std::string, std::string>> a;
    // This order fixes the order of the a= lines. The helpers also set fields in g_connection
    // before any failure below can return.
    addVideoAttributes(&a);
    addHostGenerationAttributes(&a, addressText);
    addCodecAndAudioAttributes(&a);

    char numeric[64];
    if (!formatAddressNumeric(&c.remoteAddress, numeric, sizeof(numeric))) {
        return false;
    }
    // IPv6 addresses are put in brackets in the o= line.
    bool ipv6 = c.remoteAddress.ss_family == AF_INET6;
    char head[kMaxSdpHead];
    int written =
        snprintf(head, sizeof(head), "v=0\r\no=android 0 %d IN %s %s%s%s\r\ns=NVIDIA Streaming Client\r\n",
                 rtspClientVersion(major), ipv6 ? "IPv6" : "IPv4", ipv6 ? "[" : "", numeric, ipv6 ? "]" : "");
    // An encoding error or a truncated head returns false instead of sending a cut-off line.
    if (written < 0 || (size_t)written >= sizeof(head)) {
        return false;
    }

    std::string text(head);
    for (const auto& [key, value] : a) {
        if (key.size() > kMaxAttributeKey) {
            return false;
        }
        // Each attribute line has the form "a=key:value \r\n", with a space before CRLF.
        text += "a=" + key + ":" + value + " \r\n";
    }
    // The media line carries port 47996 for majors below 4, and the negotiated videoPort
    // otherwise.
    text += "t=0 0\r\nm=video " + std::to_string(major < 4 ? 47996 : c.videoPort) + "  \r\n";
    *sdp = std::move(text);
    return true;
}
