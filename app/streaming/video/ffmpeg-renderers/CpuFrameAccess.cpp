/*
 * Gives a renderer a CPU copy of a hardware-decoded frame. On the first frame, chooseFormat picks
 * the software pixel format. It prefers a read-only mapping, then the transfer formats FFmpeg
 * lists, then the frames context's sw_format, and checks each through the renderer's
 * acceptsPixelFormat for the current video format. cpuFrame then maps or downloads every frame
 * into a new AVFrame of that format. m_Format and m_Mapping keep the choice between calls.
 */
#include "CpuFrameAccess.h"

#include "IFFmpegRenderer.h"

#include <SDL_log.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
}

bool CpuFrameAccess::accepts(int format)
{
    return m_Renderer->acceptsPixelFormat(m_VideoFormat, static_cast<AVPixelFormat>(format));
}

bool CpuFrameAccess::chooseFormat(const AVFrame* hwFrame)
{
    // A trial mapping shows which format a mapping yields; it is freed again at once and only its
    // format is kept.
    AVFrame* mapped = av_frame_alloc();
    if (mapped != nullptr) {
        // With NONE, av_hwframe_map picks the format itself and reports it in mapped->format.
        mapped->format = AV_PIX_FMT_NONE;
        const int err = av_hwframe_map(mapped, hwFrame, AV_HWFRAME_MAP_READ);
        if (err == 0 && accepts(mapped->format)) {
            m_Format = static_cast<AVPixelFormat>(mapped->format);
            m_Mapping = true;
        } else if (err == 0) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping unsupported hwframe mapping format: %d",
                        mapped->format);
        } else {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_map() is unsupported (error: %d)", err);
        }
        av_frame_free(&mapped);
    }

    if (m_Format == AV_PIX_FMT_NONE) {
        AVPixelFormat* formats = nullptr;
        const int err = av_hwframe_transfer_get_formats(hwFrame->hw_frames_ctx,
                                                        AV_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0);
        if (err < 0) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_transfer_get_formats() failed: %d", err);
        } else {
            // The list ends with AV_PIX_FMT_NONE; the first accepted entry wins, in FFmpeg's
            // order.
            for (const AVPixelFormat* format = formats; *format != AV_PIX_FMT_NONE; format++) {
                if (accepts(*format)) {
                    m_Format = *format;
                    break;
                }
                SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping unsupported hwframe transfer format %d",
                            *format);
            }
            av_free(formats);
        }
    }

    // Last resort is the frames context's own software format. If the renderer rejects it too,
    // m_Format stays NONE and the next frame runs the whole choice again.
    if (m_Format == AV_PIX_FMT_NONE) {
        const auto* framesContext = reinterpret_cast<const AVHWFramesContext*>(hwFrame->hw_frames_ctx->data);
        if (!accepts(framesContext->sw_format)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "Unable to find compatible hwframe transfer format (sw_format = %d)",
                         framesContext->sw_format);
            return false;
        }
        m_Format = framesContext->sw_format;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Selected hwframe->swframe format: %d (mapping: %s)", m_Format,
                m_Mapping ? "yes" : "no");
    return true;
}

AVFrame* CpuFrameAccess::cpuFrame(const AVFrame* hwFrame)
{
    if (hwFrame->hw_frames_ctx == nullptr) {
        return nullptr;
    }
    if (m_Format == AV_PIX_FMT_NONE && !chooseFormat(hwFrame)) {
        return nullptr;
    }

    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        return nullptr;
    }
    // The preset format tells both map and transfer which software layout to produce.
    frame->format = m_Format;

    if (m_Mapping) {
        const int err = av_hwframe_map(frame, hwFrame, AV_HWFRAME_MAP_READ);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_map() failed: %d", err);
            av_frame_free(&frame);
        }
    } else {
        int err = av_hwframe_transfer_data(frame, hwFrame, 0);
        if (err < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwframe_transfer_data() failed: %d", err);
            av_frame_free(&frame);
        } else if ((err = av_frame_copy_props(frame, hwFrame)) < 0) {
            av_frame_free(&frame);
        }
    }
    // nullptr after any failure above, since av_frame_free clears the pointer.
    return frame;
}
