#include "CaptureRenderer.h"

#include "ReplayContext.h"

#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

bool CaptureRenderer::acceptsPixelFormat(int, AVPixelFormat pixelFormat)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixelFormat);
    return desc != nullptr && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

void CaptureRenderer::drawFrame(AVFrame*)
{
    // The checksums are taken where the decoder puts frames out (ReplayContext::frameOutput), before
    // the frame pacer, which may drop a frame to keep up; here a frame only counts as drawn.
    m_Context->frameDrawn(0);
}

std::string CaptureRenderer::checksum(const AVFrame* frame, int* size)
{
    const auto format = static_cast<AVPixelFormat>(frame->format);
    *size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (*size <= 0 || desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
        return std::string();
    }
    std::vector<uint8_t> packed(static_cast<size_t>(*size));
    av_image_copy_to_buffer(packed.data(), *size, frame->data, frame->linesize, format, frame->width,
                            frame->height, 1);
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), *size);
    char hex[33];
    for (int i = 0; i < 16; i++) {
        snprintf(hex + i * 2, 3, "%02x", digest[i]);
    }
    return std::string(hex, 32);
}
