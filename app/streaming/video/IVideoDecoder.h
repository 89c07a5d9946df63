#pragma once

#include <StreamProtocol.h>

#include <SDL_video.h>

class IFFmpegRenderer;
class VideoPipelineContext;

// The values of the preferences' VideoDecoderSelection and RendererSelection, which the pipeline
// takes as plain ints so that it stays free of Qt.
enum
{
    VDS_AUTO = 0,
    VDS_FORCE_HARDWARE = 1,
    VDS_FORCE_SOFTWARE = 2,
};
enum
{
    RS_PROBE_ONLY = -1,
    RS_AUTO = 0,
    RS_VULKAN = 1,
    RS_METAL = 2,
    RS_AVSBDL = 3,
};

struct DECODER_PARAMETERS
{
    SDL_Window* window = nullptr;
    int videoDecoderSelection = VDS_AUTO;
    int rendererSelection = RS_AUTO;
    int videoFormat = 0; // one VFMT_* bit
    int width = 0;
    int height = 0;
    int frameRate = 0;
    bool enableVsync = false;
    bool enableFramePacing = false;
    bool testOnly = false;
    // The decoder of a stream that already showed its picture is being rebuilt (a lost device, a window
    // change): the host keeps sending the format it was asked for, so a 10-bit stream no renderer can
    // present any more goes to the SDL renderer at 8 bits rather than end. Never set for a first build.
    bool rebuild = false;
    // Where the pipeline reaches the stream around it (frames, host state, overlay, window); nullptr
    // means the protocol core with no overlay, as for the capability probes.
    VideoPipelineContext* context = nullptr;
};

// What changed about the stream window, offered to the renderer before it is rebuilt.
struct WindowChangeNotice
{
    enum
    {
        WINDOW_SIZE_CHANGED = 0x1,
        WINDOW_DISPLAY_CHANGED = 0x2,
    };
    int flags = 0;
    int width = 0;
    int height = 0;
    int displayIndex = 0;
};

struct VideoSize
{
    int width = 0;
    int height = 0;
};

// A video decoder with its renderer. Created, initialised and destroyed on the session's loop thread
// (under its decoder guard); submitFrame runs on the decoder's own thread; applyHdrMode and
// handleWindowChange may come from the session and the core's callback threads.
class IVideoDecoder
{
public:
    virtual ~IVideoDecoder() = default;
    virtual bool initializeDecoder(const DECODER_PARAMETERS& params) = 0;
    virtual bool usesHardwareDecoding() = 0;
    virtual bool requiresFullScreen() = 0;
    virtual bool canRenderHdr() = 0;
    virtual int capabilityBits() = 0;
    virtual int streamColorSpace() = 0;
    virtual int streamColorRange() = 0;
    virtual VideoSize maxDecodeResolution() = 0;
    virtual int submitFrame(PFRAME_UNIT frame) = 0;
    virtual void drawPendingFrame() = 0;
    virtual void applyHdrMode(bool enabled) = 0;
    virtual bool handleWindowChange(const WindowChangeNotice& notice) = 0;
    virtual IFFmpegRenderer* decodingRenderer() = 0;
};
