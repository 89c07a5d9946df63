// What the video receiver is told at start and what it may ask of the rest of the core. The stream
// wires these to the control stream and the renderer; tests and fuzz targets wire them to recorders.
#pragma once

#include "StreamProtocol.h"

#include <cstdint>

struct VideoStreamParameters
{
    HOST_VERSION hostVersion;
    bool gfeHost;
    int videoFormat;       // the negotiated VFMT_* bit
    int packetSize;        // as announced to the host (already lowered for encryption)
    bool encrypted;        // HOST_ENCRYPT_VIDEO
    unsigned char key[16]; // streamAesKey
    bool rfiActive;        // referenceFrameInvalidationActive()
    int capabilities;      // the renderer's CAPABILITY_* bits
    VideoSubmitDecodeUnitCallback submitDecodeUnit;
    uint8_t colorSpace; // low byte of STREAM_SETTINGS.colorSpace
    int frameQueueBound;
    // Packets of an average frame at the stream's bit rate (0: unknown), to size the pools at start.
    int packetsPerFrame;

    bool hostAtLeast(int major, int minor, int build) const
    {
        if (hostVersion.major != major) {
            return hostVersion.major > major;
        }
        if (hostVersion.minor != minor) {
            return hostVersion.minor > minor;
        }
        return hostVersion.build >= build;
    }
};

// Called on the video receive thread, except requestIdr, which completion may also call from the
// decoder's thread.
class VideoControl
{
public:
    virtual ~VideoControl() = default;
    virtual void requestIdr() = 0;
    virtual void requestInvalidation(uint32_t endFrame) = 0;
    // False when the acknowledgement list is full.
    virtual bool acknowledgeLtr(uint32_t frame) = 0;
    virtual void submitFecStatus(const uint8_t record[21]) = 0;
    virtual void linkStatusChanged(int status) = 0;
    virtual void frameSeen(uint32_t frame) = 0;
    virtual void frameDelivered(uint32_t frame) = 0;
    virtual bool hdrActive() = 0;
};
