/*
 * Shared helpers of the renderer interface. They map a frame's FFmpeg colour tags to COLORSPACE_*
 * and range values, falling back on the renderer's own defaults when the frame is untagged. They
 * also give the default favoured software format for VFMT_* flags and readable names for renderer
 * types.
 */
#include "IFFmpegRenderer.h"

int IFFmpegRenderer::colorSpaceOfFrame(const AVFrame* frame)
{
    switch (frame->colorspace) {
    case AVCOL_SPC_BT709:
        return COLORSPACE_REC_709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return COLORSPACE_REC_601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return COLORSPACE_REC_2020;
    default:
        // Unspecified or other matrices, such as AVCOL_SPC_UNSPECIFIED, take the renderer's
        // defaultColorSpace().
        return defaultColorSpace();
    }
}

bool IFFmpegRenderer::usesFullRange(const AVFrame* frame)
{
    switch (frame->color_range) {
    case AVCOL_RANGE_MPEG:
        return false;
    case AVCOL_RANGE_JPEG:
        return true;
    default:
        return defaultColorRange() == COLOR_RANGE_FULL;
    }
}

AVPixelFormat IFFmpegRenderer::favouredPixelFormat(int videoFormat)
{
    // 10-bit 4:2:0 favours semi-planar P010LE while 8-bit 4:2:0 favours planar YUV420P; a 10-bit
    // 4:4:4 format gives YUV444P10LE.
    if (videoFormat & VFMT_MASK_10BIT) {
        return (videoFormat & VFMT_MASK_YUV444) ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_P010LE;
    }
    return (videoFormat & VFMT_MASK_YUV444) ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
}

const char* IFFmpegRenderer::rendererTypeName(int type)
{
    switch (type) {
    case RT_VULKAN:
        return "Vulkan (libplacebo)";
    case RT_CUDA:
        return "CUDA";
    case RT_D3D11VA:
        return "D3D11VA";
    case RT_DRM:
        return "DRM";
    case RT_DXVA2:
        return "DXVA2 (D3D9)";
    case RT_EGL:
        return "EGL/GLES";
    case RT_MMAL:
        return "MMAL";
    case RT_SDL:
        return "SDL";
    case RT_VAAPI:
        return "VAAPI";
    case RT_VDPAU:
        return "VDPAU";
    case RT_VTSAMPLELAYER:
        return "VideoToolbox (AVSampleBufferDisplayLayer)";
    case RT_VTMETAL:
        return "VideoToolbox (Metal)";
    default:
        return "Unknown";
    }
}
