// Reading the host's SDP (the DESCRIBE reply) and writing the client's (the ANNOUNCE body).
// The readers are pure functions over a bounded text and may run on any thread; buildAnnounceSdp reads
// the connection state and runs on the starting thread.
#pragma once

#include "StreamProtocol.h"

#include <cstdint>
#include <string>
#include <string_view>

// The video format to ask for: AV1 when both sides have it, else HEVC, else H.264, each in its best
// variant that the host's codec modes and the client's accepted formats share.
int chooseVideoFormat(std::string_view sdp, int acceptedFormats, int serverCodecModeSupport);

// True when the host offers reference frame invalidation.
bool sdpOffersRfi(std::string_view sdp);

// The unsigned number (base 0: decimal, 0x-hex or 0-octal) after the first ':' following key; 0 when
// the key is absent or no number follows.
uint32_t sdpNumberAttribute(std::string_view sdp, std::string_view key);

// The Opus multistream layouts for channelCount channels: 0, or -1 .. -4 for an invalid channel count,
// stream count, coupled count or mapping / missing parameters (each logged). *highQualityAvailable
// tells whether *highQuality was filled.
int parseAudioLayouts(std::string_view sdp, int channelCount, AUDIO_STREAM_LAYOUT* normal,
                      AUDIO_STREAM_LAYOUT* highQuality, bool* highQualityAvailable);

// "X-GS-ClientVersion" and the SDP origin version for the host's major version.
int rtspClientVersion(int hostMajor);

// The ANNOUNCE body from the negotiated state; addressText is the URL host (used in the server address
// attributes of older hosts). False when an attribute or the head cannot be stored.
bool buildAnnounceSdp(const char* addressText, std::string* sdp);
