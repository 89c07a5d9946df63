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

void CaptureRenderer::drawFrame(AVFrame* frame)
{
    const uint64_t start = monotonicMicroseconds();
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (size > 0 && m_Context->wantsChecksums()) {
        std::vector<uint8_t> packed(static_cast<size_t>(size));
        av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, format, frame->width,
                                frame->height, 1);
        uint8_t digest[16];
        av_md5_sum(digest, packed.data(), size);
        char hex[33];
        for (int i = 0; i < 16; i++) {
            snprintf(hex + i * 2, 3, "%02x", digest[i]);
        }
        m_Context->frameCaptured(size, hex);
    }
    m_Context->frameDrawn(monotonicMicroseconds() - start);
}
