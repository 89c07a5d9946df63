#pragma once

#include "CpuFrameAccess.h"
#include "IFFmpegRenderer.h"

#include <SDL_render.h>

struct SwsContext;

// Presents frames through an SDL_Renderer: software-decoded frames directly, and hardware frames of
// a backend that cannot present, read back through CpuFrameAccess. Formats and colours SDL cannot
// show correctly are converted to RGB on the CPU, except full-range BT.709 4:2:0, which is rescaled to
// limited range on upload. Where OpenGL is only a CPU rasteriser, SDL's software renderer draws instead.
// Set up on the stream loop thread; draws where drawsOffMainThread says (the loop thread for SDL's
// OpenGL and software back ends).
class SdlRenderer : public IFFmpegRenderer
{
public:
    SdlRenderer();
    ~SdlRenderer() override;

    bool setupRenderer(const DECODER_PARAMETERS& params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void drawFrame(AVFrame* frame) override;
    bool testRenderFrame(AVFrame* frame) override;
    bool drawsOffMainThread() override;
    bool acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat) override;
    bool absorbWindowChange(const WindowChangeNotice& notice) override;
    void primeRenderer() override;

    // Lets setupRenderer take a 10-bit stream, shown at 8 bits through the CPU conversion. Only for the
    // decoder selection's last resort, when a running 10-bit stream has lost the renderer that showed
    // it (the Vulkan one) and the host cannot be asked for another format mid-stream.
    void allowTenBitAsEightBit() { m_TenBitAsEightBit = true; }

private:
    // A frame whose key differs from the texture's gets a new texture.
    struct TextureKey
    {
        int width = 0;
        int height = 0;
        int format = AV_PIX_FMT_NONE;
        AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
        AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
        AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
        AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
        AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;

        bool operator==(const TextureKey&) const = default;
    };

    static TextureKey keyOf(const AVFrame* frame);
    static SDL_Renderer* createSoftwareRenderer(SDL_Window* window);
    bool buildTexture(const AVFrame* frame);
    bool setupCpuConversion(const AVFrame* frame);
    bool uploadFrame(const AVFrame* frame);
    bool uploadNvFallback(const AVFrame* frame);
    bool uploadRescaled(const AVFrame* frame);
    void destroyTexture();
    void drawOverlays(int outputWidth, int outputHeight);

    int m_VideoFormat = 0;
    VideoPipelineContext* m_Context = nullptr;
    SDL_Renderer* m_Renderer = nullptr;
    SDL_Texture* m_Texture = nullptr;
    TextureKey m_Key;
    SDL_YUV_CONVERSION_MODE m_YuvMode = SDL_YUV_CONVERSION_BT601;
    bool m_TenBitAsEightBit = false;
    bool m_CpuConversion = false;
    bool m_RescaleToLimited = false; // full-range 4:2:0 shown through a limited-range YUV mode
    SwsContext* m_Sws = nullptr;
    SDL_Texture* m_OverlayTextures[OVERLAY_MAX] = {};
    SDL_Rect m_OverlayRects[OVERLAY_MAX] = {};
    CpuFrameAccess m_CpuAccess;
};
