/*
 * Presents decoded frames through an SDL_Renderer in the stream window. setupRenderer creates the
 * renderer once and drops to SDL's software renderer when the OpenGL driver turns out to rasterise
 * on the CPU. drawFrame copies hardware frames to system memory and rebuilds the streaming texture
 * whenever the frame's size, format or colour description changes. It then uploads through one of
 * three paths (direct YUV, full-to-limited rescale, or swscale to RGB), letterboxes the picture,
 * draws the overlays and presents. SDL's YUV conversion mode is process-wide, so it is set again
 * before each upload and each copy.
 */
#include "SdlRenderer.h"

#include "../StreamUtils.h"
#include "RangeConversion.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <atomic>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// Fills the caller's buffer with FFmpeg's text for the error code and returns that buffer, so it
// can be passed straight into a log call; callers size it with AV_ERROR_MAX_STRING_SIZE.
const char* errorText(int err, char* buffer, size_t size)
{
    av_strerror(err, buffer, size);
    return buffer;
}

// Set once an OpenGL renderer turned out to rasterise on the CPU: later set-ups (a rebuild after a
// window change, the next stream) go straight to the software renderer.
std::atomic<bool> s_SoftwareOpenGl{false};

// The name the OpenGL driver behind an SDL renderer gives itself, or "" for other back ends.
const char* openGlRendererName(SDL_Renderer* renderer)
{
    // Only the first six characters are compared, so any renderer name beginning with "opengl"
    // qualifies; a failed info query or no current GL context also yields "".
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0 || info.name == nullptr ||
        strncmp(info.name, "opengl", 6) != 0 || SDL_GL_GetCurrentContext() == nullptr) {
        return "";
    }
    using GetString = const GLubyte*(APIENTRY*)(GLenum);
    // glGetString is looked up at run time through SDL; a missing entry point or a null string
    // both fall back to "".
    auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    const GLubyte* name = getString != nullptr ? getString(GL_RENDERER) : nullptr;
    return name != nullptr ? reinterpret_cast<const char*>(name) : "";
}

// Mesa's llvmpipe and softpipe, and the older swrast, draw every pixel of a textured quad on the CPU
// through generic shader code: slower than SDL's own software renderer, which converts and copies
// the picture with SIMD code straight into the window's shared-memory image.
bool isSoftwareRasteriser(const char* name)
{
    // Matched as substrings, so a driver string that merely contains "llvmpipe" counts; an empty
    // name matches none, so non-OpenGL back ends are never treated as software.
    for (const char* cpu : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"}) {
        if (strstr(name, cpu) != nullptr) {
            return true;
        }
    }
    return false;
}

} // namespace

SdlRenderer::SdlRenderer() : IFFmpegRenderer(RT_SDL), m_CpuAccess(this) {}

SdlRenderer::~SdlRenderer()
{
    // The overlay textures and the video texture are released before the renderer they were
    // created from.
    for (SDL_Texture*& texture : m_OverlayTextures) {
        if (texture != nullptr) {
            SDL_DestroyTexture(texture);
            texture = nullptr;
        }
    }
    // Also frees the swscale context and clears the conversion flags.
    destroyTexture();
    if (m_Renderer != nullptr) {
        SDL_DestroyRenderer(m_Renderer);
    }
}

bool SdlRenderer::setupRenderer(const DECODER_PARAMETERS& params)
{
    // Kept for testRenderFrame, which checks software frames against it through
    // acceptsPixelFormat.
    m_VideoFormat = params.videoFormat;
    m_CpuAccess.setVideoFormat(params.videoFormat);
    // After this m_Context is never null, so drawOverlays and the event flush below need no
    // checks.
    m_Context = params.context != nullptr ? params.context : &VideoPipelineContext::standalone();

    // A 10-bit stream is accepted only when m_TenBitAsEightBit is set; such frames then take the
    // swscale path in buildTexture, since SDL has no texture format for them.
    if (params.videoFormat & VFMT_MASK_10BIT) {
        if (!m_TenBitAsEightBit) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer cannot present 10-bit video (format: %x)",
                        params.videoFormat);
            return false;
        }
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "SDL renderer shows this 10-bit stream at 8 bits, converted on the CPU (format: %x)",
                    params.videoFormat);
    }
    // A test-only set-up stops here, before touching the window, so a probe checks format support
    // alone.
    if (params.testOnly) {
        return true;
    }

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(params.window, &info)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s", SDL_GetError());
        return false;
    }

    // V-sync choice by window system: on Windows it is requested only when the FULLSCREEN bit is
    // set without the desktop bit (exclusive full screen); on Wayland it is never requested;
    // elsewhere it follows params.enableVsync.
    Uint32 flags = SDL_RENDERER_ACCELERATED;
    if (params.enableVsync) {
        if (info.subsystem == SDL_SYSWM_WINDOWS) {
            // Only exclusive full screen presents with V-sync without stalling the desktop compositor.
            if ((SDL_GetWindowFlags(params.window) & SDL_WINDOW_FULLSCREEN_DESKTOP) ==
                SDL_WINDOW_FULLSCREEN) {
                flags |= SDL_RENDERER_PRESENTVSYNC;
            }
        } else if (info.subsystem != SDL_SYSWM_WAYLAND) {
            flags |= SDL_RENDERER_PRESENTVSYNC;
        }
    }

    // Set with override priority before the renderer exists; drawsOffMainThread allows the
    // Direct3D back ends to draw off the main thread.
    SDL_SetHintWithPriority(SDL_HINT_RENDER_DIRECT3D_THREADSAFE, "1", SDL_HINT_OVERRIDE);
    // A render driver the user chose is taken as it is.
    const bool driverChosen = SDL_GetHint(SDL_HINT_RENDER_DRIVER) != nullptr;
    // Once a CPU rasteriser has been seen, later set-ups skip the OpenGL attempt. A render driver
    // the user chose bypasses both the flag and the check below.
    if (!driverChosen && s_SoftwareOpenGl.load()) {
        m_Renderer = createSoftwareRenderer(params.window);
    } else {
        m_Renderer = SDL_CreateRenderer(params.window, -1, flags);
        // A failed creation gives an empty name, which isSoftwareRasteriser rejects, so the null
        // renderer falls through to the error below.
        const char* glName = m_Renderer != nullptr ? openGlRendererName(m_Renderer) : "";
        if (!driverChosen && isSoftwareRasteriser(glName)) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                        "OpenGL draws on the CPU here (%s); using SDL's software renderer instead", glName);
            // The flag is stored before the OpenGL renderer is destroyed. If the software renderer
            // then cannot be created, m_Renderer stays null and set-up fails below.
            s_SoftwareOpenGl.store(true);
            SDL_DestroyRenderer(m_Renderer);
            m_Renderer = createSoftwareRenderer(params.window);
        }
    }
    // The error is logged here, straight after creation, before other SDL calls can change
    // SDL_GetError's text.
    if (m_Renderer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateRenderer() failed: %s", SDL_GetError());
    }

    // Creating a renderer can resize or re-show the window; those events must not rebuild us again.
    m_Context->flushWindowEvents();

    // The failure reason is set only after the window events have been flushed, so even a failed
    // attempt leaves no pending rebuild behind.
    if (m_Renderer == nullptr) {
        m_InitFailureReason = INIT_FAILURE_NO_SYSTEM_SUPPORT;
        return false;
    }
    return true;
}

// The hint stays set for the rest of the process once this has run.
SDL_Renderer* SdlRenderer::createSoftwareRenderer(SDL_Window* window)
{
    // The window's own shared-memory image, not a texture of yet another (OpenGL) renderer.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    return SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
}

// Nothing on the codec context is changed; the call only logs and always succeeds.
bool SdlRenderer::configureCodecContext(AVCodecContext*, AVDictionary**)
{
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using SDL renderer");
    return true;
}

// Plain 8-bit 4:2:0 streams accept just the four formats SDL can show directly. 10-bit or 4:4:4
// streams accept any software format whose depth and chroma shift match: a 10-bit 4:2:0 stream
// wants depth 10 with a shift of 1 on both axes, an 8-bit 4:4:4 stream wants depth 8 with shifts
// of 0.
bool SdlRenderer::acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat)
{
    if (!(videoFormat & (VFMT_MASK_YUV444 | VFMT_MASK_10BIT))) {
        return pixelFormat == AV_PIX_FMT_YUV420P || pixelFormat == AV_PIX_FMT_YUVJ420P ||
               pixelFormat == AV_PIX_FMT_NV12 || pixelFormat == AV_PIX_FMT_NV21;
    }

    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixelFormat);
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
        return false;
    }
    const int depth = (videoFormat & VFMT_MASK_10BIT) ? 10 : 8;
    const int subsampling = (videoFormat & VFMT_MASK_YUV444) ? 0 : 1;
    return desc->comp[0].depth == depth && desc->log2_chroma_w == subsampling &&
           desc->log2_chroma_h == subsampling;
}

// For a hardware frame, one CPU copy is made and thrown away to show that the transfer works. A
// software frame only has its pixel format checked.
bool SdlRenderer::testRenderFrame(AVFrame* frame)
{
    if (frame->hw_frames_ctx != nullptr) {
        AVFrame* cpuFrame = m_CpuAccess.cpuFrame(frame);
        if (cpuFrame == nullptr) {
            return false;
        }
        av_frame_free(&cpuFrame);
        return true;
    }
    if (!acceptsPixelFormat(m_VideoFormat, static_cast<AVPixelFormat>(frame->format))) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Swframe pixel format unsupported: %d", frame->format);
        return false;
    }
    return true;
}

// Only the Direct3D 11/12 and Metal back ends report true. OpenGL, software and a failed info
// query (empty name) keep drawing on the main thread.
bool SdlRenderer::drawsOffMainThread()
{
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(m_Renderer, &info);
    const char* name = info.name != nullptr ? info.name : "";
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer backend: %s", name);
    if (strcmp(name, "direct3d11") == 0 || strcmp(name, "direct3d12") == 0 || strcmp(name, "metal") == 0) {
        return true;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer backend requires main thread rendering");
    return false;
}

bool SdlRenderer::absorbWindowChange(const WindowChangeNotice& notice)
{
    // The SDL renderer follows the window's size and display by itself.
    return notice.flags < 4;
}

// Clears the window to opaque black and presents it once.
void SdlRenderer::primeRenderer()
{
    SDL_SetRenderDrawColor(m_Renderer, 0, 0, 0, SDL_ALPHA_OPAQUE);
    SDL_RenderClear(m_Renderer);
    SDL_RenderPresent(m_Renderer);
}

// Every field that changes the texture format or the colour conversion is in the key. A change to
// any one, such as a resolution switch or a range flip, makes drawFrame rebuild the texture.
SdlRenderer::TextureKey SdlRenderer::keyOf(const AVFrame* frame)
{
    TextureKey key;
    key.width = frame->width;
    key.height = frame->height;
    key.format = frame->format;
    key.range = frame->color_range;
    key.primaries = frame->color_primaries;
    key.transfer = frame->color_trc;
    key.colorspace = frame->colorspace;
    key.chromaLocation = frame->chroma_location;
    return key;
}

// Resetting both flags makes the next buildTexture choose its upload path afresh; sws_freeContext
// accepts a null context.
void SdlRenderer::destroyTexture()
{
    if (m_Texture != nullptr) {
        SDL_DestroyTexture(m_Texture);
        m_Texture = nullptr;
    }
    sws_freeContext(m_Sws);
    m_Sws = nullptr;
    m_CpuConversion = false;
    m_RescaleToLimited = false;
}

// swscale converts at the same size to full-range BGR0 using at most 4 threads. On any failure
// after allocation, m_Sws is left set and buildTexture's destroyTexture frees it.
bool SdlRenderer::setupCpuConversion(const AVFrame* frame)
{
    m_Sws = sws_alloc_context();
    if (m_Sws == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_alloc_context() failed");
        return false;
    }

    const bool fullRange = usesFullRange(frame);
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "srcw", frame->width, 0);
    av_dict_set_int(&options, "srch", frame->height, 0);
    av_dict_set_int(&options, "src_format", frame->format, 0);
    av_dict_set_int(&options, "src_range", fullRange ? 1 : 0, 0);
    av_dict_set_int(&options, "dstw", frame->width, 0);
    av_dict_set_int(&options, "dsth", frame->height, 0);
    // On little-endian hosts BGR0's byte order is the memory layout of the
    // SDL_PIXELFORMAT_XRGB8888 texture this feeds.
    av_dict_set_int(&options, "dst_format", AV_PIX_FMT_BGR0, 0);
    av_dict_set_int(&options, "dst_range", 1, 0);
    av_dict_set_int(&options, "threads", std::min(SDL_GetCPUCount(), 4), 0);

    char text[AV_ERROR_MAX_STRING_SIZE];
    int err = av_opt_set_dict(m_Sws, &options);
    av_dict_free(&options);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_opt_set_dict() failed: %s",
                     errorText(err, text, sizeof(text)));
        return false;
    }
    err = sws_init_context(m_Sws, nullptr, nullptr);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_init_context() failed: %s",
                     errorText(err, text, sizeof(text)));
        return false;
    }

    // swscale assumes BT.601 unless told; the frame's own matrix gives the right colours.
    int matrix = SWS_CS_ITU601;
    // Spaces other than BT.709 and BT.2020 keep the BT.601 matrix.
    switch (colorSpaceOfFrame(frame)) {
    case COLORSPACE_REC_709:
        matrix = SWS_CS_ITU709;
        break;
    case COLORSPACE_REC_2020:
        matrix = SWS_CS_BT2020;
        break;
    default:
        break;
    }
    int* inverseTable = nullptr;
    int* table = nullptr;
    int srcRange = 0;
    int dstRange = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    // The current details are read first, so only the source matrix and range are replaced. The
    // destination table and the brightness, contrast and saturation values are kept, and the
    // destination range is full, as set above. If the read fails, swscale's defaults stay.
    if (sws_getColorspaceDetails(m_Sws, &inverseTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
        sws_setColorspaceDetails(m_Sws, sws_getCoefficients(matrix), fullRange ? 1 : 0, table, 1, brightness,
                                 contrast, saturation);
    }
    return true;
}

bool SdlRenderer::buildTexture(const AVFrame* frame)
{
    // YUV420P/YUVJ420P map to YV12, NV12 and CUDA to NV12, NV21 to NV21; any other format leaves 0
    // and goes to the CPU.
    Uint32 sdlFormat = 0;
    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        sdlFormat = SDL_PIXELFORMAT_YV12;
        break;
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_CUDA:
        sdlFormat = SDL_PIXELFORMAT_NV12;
        break;
    case AV_PIX_FMT_NV21:
        sdlFormat = SDL_PIXELFORMAT_NV21;
        break;
    default:
        break;
    }

    if (sdlFormat != 0) {
        // SDL's YUV modes are BT.601 (limited or full range) and BT.709 limited range only, and the
        // mode is process-wide; anything else is converted on the CPU so the colours stay right.
        const bool fullRange = usesFullRange(frame);
        // BT.601 limited uses SDL's BT601 mode and BT.601 full uses JPEG; BT.709 limited uses
        // BT709; BT.709 full is rescaled if planar and converted on the CPU if NV12/NV21; BT.2020
        // or an unknown space is always converted on the CPU.
        switch (colorSpaceOfFrame(frame)) {
        case COLORSPACE_REC_601:
            m_YuvMode = fullRange ? SDL_YUV_CONVERSION_JPEG : SDL_YUV_CONVERSION_BT601;
            break;
        case COLORSPACE_REC_709:
            // Full-range planar pictures are rescaled to limited range on upload: exact to the
            // rounding of 8 bits and about as cheap as the copy SDL makes anyway.
            m_YuvMode = SDL_YUV_CONVERSION_BT709;
            if (fullRange) {
                if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) {
                    m_RescaleToLimited = true;
                } else {
                    sdlFormat = 0;
                }
            }
            break;
        default:
            sdlFormat = 0;
            break;
        }
        if (sdlFormat == 0 && frame->format != AV_PIX_FMT_CUDA) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                        "Performing color conversion on CPU because SDL cannot show %s %s-range colors",
                        av_color_space_name(frame->colorspace), fullRange ? "full" : "limited");
        }
    } else {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Performing color conversion on CPU due to lack of SDL support for format: %s",
                    av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)));
    }
    // PQ or HLG frames are only warned about; their samples are shown as they are.
    if (frame->color_trc == AVCOL_TRC_SMPTE2084 || frame->color_trc == AVCOL_TRC_ARIB_STD_B67) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "SDL renderer shows %s HDR video without tone mapping",
                    av_color_transfer_name(frame->color_trc));
    }

    // m_CpuConversion is set only once swscale is ready; on failure destroyTexture clears
    // everything, and the next frame tries again.
    if (sdlFormat == 0) {
        if (!setupCpuConversion(frame)) {
            destroyTexture();
            return false;
        }
        m_CpuConversion = true;
        sdlFormat = SDL_PIXELFORMAT_XRGB8888;
    } else {
        SDL_SetYUVConversionMode(m_YuvMode);
    }

    // The texture matches the frame's size; scaling to the window happens in SDL_RenderCopy. On
    // failure m_Texture stays null, so drawFrame calls buildTexture again on the next frame.
    m_Texture =
        SDL_CreateTexture(m_Renderer, sdlFormat, SDL_TEXTUREACCESS_STREAMING, frame->width, frame->height);
    if (m_Texture == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_CreateTexture() failed: %s", SDL_GetError());
        destroyTexture();
        return false;
    }
    // Video frames are opaque, so the copy needs no blending.
    SDL_SetTextureBlendMode(m_Texture, SDL_BLENDMODE_NONE);
    return true;
}

// Used when SDL_UpdateNVTexture fails: the locked texture is taken as the luma rows followed by
// the interleaved chroma rows, both at the texture's pitch, and filled by hand.
bool SdlRenderer::uploadNvFallback(const AVFrame* frame)
{
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(m_Texture, nullptr, &pixels, &pitch) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_LockTexture() failed: %s", SDL_GetError());
        return false;
    }
    auto* dst = static_cast<uint8_t*>(pixels);
    // Each row copies the smaller of the two strides, so neither the source row nor the texture
    // row is overrun: with a pitch of 1920 and a linesize of 1984, 1920 bytes go per row.
    const int rowBytes = std::min(pitch, frame->linesize[0]);
    // When the strides are equal, the whole luma plane goes in one memcpy.
    if (pitch == frame->linesize[0]) {
        memcpy(dst, frame->data[0], static_cast<size_t>(pitch) * frame->height);
        dst += static_cast<size_t>(pitch) * frame->height;
    } else {
        for (int y = 0; y < frame->height; y++) {
            memcpy(dst, frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                   static_cast<size_t>(rowBytes));
            dst += pitch;
        }
    }
    const int chromaRowBytes = std::min(pitch, frame->linesize[1]);
    for (int y = 0; y < frame->height / 2; y++) {
        memcpy(dst, frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1],
               static_cast<size_t>(chromaRowBytes));
        dst += pitch;
    }
    SDL_UnlockTexture(m_Texture);
    return true;
}

bool SdlRenderer::uploadRescaled(const AVFrame* frame)
{
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(m_Texture, nullptr, &pixels, &pitch) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_LockTexture() failed: %s", SDL_GetError());
        return false;
    }
    // A locked planar texture is the luma plane followed by the two chroma planes at half the pitch,
    // V before U in YV12.
    auto* luma = static_cast<uint8_t*>(pixels);
    // Worked numbers for 1920x1080 with a pitch of 1920: chroma planes of 960x540 at a pitch of
    // 960, V at byte 2073600, U at 2073600 + 960 * 540 = 2592000. Odd sizes round up.
    const int chromaPitch = (pitch + 1) / 2;
    const int chromaWidth = (frame->width + 1) / 2;
    const int chromaHeight = (frame->height + 1) / 2;
    uint8_t* v = luma + static_cast<ptrdiff_t>(pitch) * frame->height;
    uint8_t* u = v + static_cast<ptrdiff_t>(chromaPitch) * chromaHeight;
    RangeConversion::lumaPlaneToLimited(frame->data[0], frame->linesize[0], luma, pitch, frame->width,
                                        frame->height);
    // data[1] holds U and data[2] holds V, so each is written to its own slot in the YV12 layout.
    RangeConversion::chromaPlaneToLimited(frame->data[1], frame->linesize[1], u, chromaPitch, chromaWidth,
                                          chromaHeight);
    RangeConversion::chromaPlaneToLimited(frame->data[2], frame->linesize[2], v, chromaPitch, chromaWidth,
                                          chromaHeight);
    // A software renderer converts the planes to RGB on unlock, in the process-wide YUV mode.
    SDL_SetYUVConversionMode(m_YuvMode);
    SDL_UnlockTexture(m_Texture);
    return true;
}

bool SdlRenderer::uploadFrame(const AVFrame* frame)
{
    // The rescale path is checked first, then swscale, then the formats SDL uploads directly.
    if (m_RescaleToLimited) {
        return uploadRescaled(frame);
    }
    if (m_CpuConversion) {
        void* pixels = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(m_Texture, nullptr, &pixels, &pitch) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_LockTexture() failed: %s", SDL_GetError());
            return false;
        }
        // Convert straight into the texture's memory: the planes are given explicitly, so swscale
        // never allocates a buffer of its own that the texture would not see.
        uint8_t* const dst[4] = {static_cast<uint8_t*>(pixels), nullptr, nullptr, nullptr};
        const int dstStride[4] = {pitch, 0, 0, 0};
        const int rows = sws_scale(m_Sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        // The texture is unlocked before the result is checked, so a failed conversion never
        // leaves it locked.
        SDL_UnlockTexture(m_Texture);
        if (rows < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE];
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "sws_scale() failed: %s",
                         errorText(rows, text, sizeof(text)));
            return false;
        }
        return true;
    }

    switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        // The mode is process-wide and is set again before each update, since another texture may
        // have changed it in between.
        SDL_SetYUVConversionMode(m_YuvMode);
        return SDL_UpdateYUVTexture(m_Texture, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                                    frame->linesize[1], frame->data[2], frame->linesize[2]) == 0;
    case AV_PIX_FMT_CUDA:
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Got CUDA frame, but not built with CUDA support!");
        return false;
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21:
        SDL_SetYUVConversionMode(m_YuvMode);
        if (SDL_UpdateNVTexture(m_Texture, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                                frame->linesize[1]) == 0) {
            return true;
        }
        // NV12/NV21 frames that SDL refuses to update are copied in by hand.
        return uploadNvFallback(frame);
    default:
        return false;
    }
}

// An enabled overlay with a new surface replaces its texture and rectangle; without one, the last
// texture is drawn again. Disabled overlays are skipped, but their textures are kept.
void SdlRenderer::drawOverlays(int outputWidth, int outputHeight)
{
    for (int i = 0; i < OVERLAY_MAX; i++) {
        const auto type = static_cast<OverlayType>(i);
        if (!m_Context->isOverlayEnabled(type)) {
            continue;
        }
        SDL_Surface* surface = m_Context->takeOverlaySurface(type);
        if (surface != nullptr) {
            if (m_OverlayTextures[i] != nullptr) {
                SDL_DestroyTexture(m_OverlayTextures[i]);
            }
            m_OverlayTextures[i] = SDL_CreateTextureFromSurface(m_Renderer, surface);
            if (m_OverlayTextures[i] != nullptr) {
                SDL_SetTextureScaleMode(m_OverlayTextures[i], SDL_ScaleModeNearest);
            }
            // The performance overlay sits at the top-left; others are bottom-aligned: with an
            // output 1080 high and a surface 200 high, y is 880. The rectangle is fixed when the
            // surface arrives, so a later resize does not move it until the next surface.
            const int y = type == OVERLAY_PERFORMANCE ? 0 : outputHeight - surface->h;
            m_OverlayRects[i] = {0, y, surface->w, surface->h};
            SDL_FreeSurface(surface);
        }
        if (m_OverlayTextures[i] != nullptr) {
            SDL_RenderCopy(m_Renderer, m_OverlayTextures[i], nullptr, &m_OverlayRects[i]);
        }
    }
    (void)outputWidth;
}

void SdlRenderer::drawFrame(AVFrame* frame)
{
    AVFrame* cpuFrame = nullptr;
    // Hardware frames other than CUDA are copied to system memory first; if the copy fails, the
    // frame is dropped.
    if (frame->hw_frames_ctx != nullptr && frame->format != AV_PIX_FMT_CUDA) {
        cpuFrame = m_CpuAccess.cpuFrame(frame);
        if (cpuFrame == nullptr) {
            return;
        }
        frame = cpuFrame;
    }

    const TextureKey key = keyOf(frame);
    // Any difference in the key drops the texture, and buildTexture below then creates a new one
    // for this frame.
    if (!(key == m_Key)) {
        destroyTexture();
        m_Key = key;
    }

    // The texture is built only when none exists, and drawing happens only after a successful
    // upload. If either fails, the frame is skipped, but the CPU copy is still freed.
    if ((m_Texture != nullptr || buildTexture(frame)) && uploadFrame(frame)) {
        SDL_SetRenderDrawColor(m_Renderer, 0, 0, 0, SDL_ALPHA_OPAQUE);
        SDL_RenderClear(m_Renderer);

        int outputWidth = 0;
        int outputHeight = 0;
        SDL_GetRendererOutputSize(m_Renderer, &outputWidth, &outputHeight);
        const SDL_Rect source = {0, 0, frame->width, frame->height};
        SDL_Rect viewport = {0, 0, outputWidth, outputHeight};
        // The viewport starts as the whole output and StreamUtils fits the source picture into it,
        // leaving black borders from the clear.
        StreamUtils::scaleSourceToDestinationSurface(source, viewport);

        SDL_RenderSetViewport(m_Renderer, &viewport);
        SDL_SetYUVConversionMode(m_YuvMode);
        SDL_RenderCopy(m_Renderer, m_Texture, nullptr, nullptr);
        // The viewport is reset so the overlays are placed in whole-output coordinates.
        SDL_RenderSetViewport(m_Renderer, nullptr);

        drawOverlays(outputWidth, outputHeight);
        SDL_RenderPresent(m_Renderer);
    }

    // av_frame_free accepts a null pointer, so frames that needed no copy pass through harmlessly.
    av_frame_free(&cpuFrame);
}
