// The host's SDP as the DESCRIBE evaluation reads it. The first byte picks the channel count.
#include <protocol/SdpNegotiation.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Runs hostile SDP text through each reader the DESCRIBE evaluation uses; only the audio layout
// result is checked, while the format, RFI and number readers must simply return without fault.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const int channelCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The first byte modulo 9 picks index 0 to 8, so 1 to 9 channels; for example byte 20 gives
    // index 2, three channels.
    int channels = channelCounts[data[0] % 9];
    std::string_view sdp(reinterpret_cast<const char*>(data + 1), size - 1);

    (void)chooseVideoFormat(sdp, 0xFFFF, 0x7FFFFFFF);
    (void)chooseVideoFormat(sdp, VFMT_H264, 0);
    (void)sdpOffersRfi(sdp);
    (void)sdpNumberAttribute(sdp, "x-ss-general.featureFlags");
    (void)sdpNumberAttribute(sdp, "x-ss-general.encryptionSupported");
    (void)sdpNumberAttribute(sdp, "x-ss-general.encryptionRequested");

    AUDIO_STREAM_LAYOUT normal;
    AUDIO_STREAM_LAYOUT highQuality;
    bool highQualityAvailable = false;
    // Only a result of 0 is checked: each of the normal layout's mapping entries must be at most
    // 9.
    if (parseAudioLayouts(sdp, channels, &normal, &highQuality, &highQualityAvailable) == 0) {
        for (int i = 0; i < normal.channelCount; i++) {
            if (normal.mapping[i] > 9) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
