/*
 * Decodes through FFmpeg with a bare hardware device context of the type given at construction.
 * setupRenderer creates the device, configureCodecContext hands the codec context its own
 * reference to it, and the destructor drops this object's reference. It draws nothing itself, and
 * its capability bits can be set from the environment.
 */
#include "GenericHwAccelRenderer.h"

#include <SDL_log.h>
#include <SDL_stdinc.h>

#include <cstdlib>

GenericHwAccelRenderer::GenericHwAccelRenderer(AVHWDeviceType deviceType)
    : IFFmpegRenderer(RT_UNKNOWN), m_DeviceType(deviceType)
{
}

GenericHwAccelRenderer::~GenericHwAccelRenderer()
{
    av_buffer_unref(&m_DeviceContext);
}

bool GenericHwAccelRenderer::setupRenderer(const DECODER_PARAMETERS&)
{
    // Opens the default device, with no device name or options; on failure m_DeviceContext stays
    // null.
    const int err = av_hwdevice_ctx_create(&m_DeviceContext, m_DeviceType, nullptr, nullptr, 0);
    if (err < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "av_hwdevice_ctx_create(%u) failed: %d",
                     static_cast<unsigned>(m_DeviceType), err);
        return false;
    }
    return true;
}

bool GenericHwAccelRenderer::configureCodecContext(AVCodecContext* context, AVDictionary**)
{
    context->hw_device_ctx = av_buffer_ref(m_DeviceContext);
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                "Using generic FFmpeg hwaccel backend (type: %u). Performance may not be optimal!",
                static_cast<unsigned>(m_DeviceType));
    // Null when av_buffer_ref could not make a reference, which abandons the pairing.
    return context->hw_device_ctx != nullptr;
}

int GenericHwAccelRenderer::videoCapabilityBits()
{
    const char* env = SDL_getenv("GENHWACCEL_CAPS");
    if (env != nullptr && *env != '\0') {
        char* end = nullptr;
        // Base 0 accepts decimal, 0x-prefixed hex or 0-prefixed octal, e.g. "0x3" gives 3;
        // trailing text such as "3x" rejects the value and falls back to 0.
        const long caps = std::strtol(env, &end, 0);
        if (end != env && *end == '\0') {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using GENHWACCEL_CAPS for decoder capabilities: %x",
                        static_cast<int>(caps));
            return static_cast<int>(caps);
        }
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Assuming default decoder capabilities. Set GENHWACCEL_CAPS to override.");
    return 0;
}
