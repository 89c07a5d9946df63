#pragma once

#include "IFFmpegRenderer.h"

#include <libplacebo/log.h>
#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>

#include <SDL_surface.h>

#include <vector>

extern "C" {
#include <libavutil/hwcontext.h>
}

// Presents frames with libplacebo on a Vulkan swapchain of the stream window: colour conversion, tone
// mapping of HDR content to the display and scaling all happen on the GPU. It takes software-decoded
// frames (8- and 10-bit, 4:2:0 and 4:4:4) and is the only renderer that shows 10-bit video and HDR.
// Decoding with Vulkan video on the same device needs a newer FFmpeg than this build may have; without
// it the renderer only presents.
//
// Set up on the stream loop thread; prepareNextFrame, drawFrame and leaveRenderThread run on the pacer's
// render thread. Overlay surfaces are taken and uploaded on the render thread too.
class PlVkRenderer : public IFFmpegRenderer
{
public:
    explicit PlVkRenderer(AVHWDeviceType hwDeviceType = AV_HWDEVICE_TYPE_NONE);
    ~PlVkRenderer() override;

    bool setupRenderer(const DECODER_PARAMETERS& params) override;
    bool configureCodecContext(AVCodecContext* context, AVDictionary** options) override;
    void drawFrame(AVFrame* frame) override;
    void prepareNextFrame() override;
    void leaveRenderThread() override;
    bool testRenderFrame(AVFrame* frame) override;
    int videoCapabilityBits() override { return CAPABILITY_RFI_HEVC | CAPABILITY_RFI_AV1; }
    int rendererTraits() override { return RENDERER_ATTRIBUTE_HDR_SUPPORT; }
    int defaultColorSpace() override { return COLORSPACE_REC_709; }
    AVPixelFormat favouredPixelFormat(int videoFormat) override;
    bool acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat) override;
    bool absorbWindowChange(const WindowChangeNotice& notice) override;

    // The present mode for the V-sync wish among the modes the surface offers (logged).
    static VkPresentModeKHR choosePresentMode(bool vsync, const std::vector<VkPresentModeKHR>& offered);
    // The order in which physical devices of these types are tried: the first, then integrated GPUs,
    // then discrete GPUs, then the rest, each once.
    static std::vector<int> deviceTryOrder(const std::vector<VkPhysicalDeviceType>& types);
    // A drawable Vulkan renderer was found unusable in this process (no instance, no device, or the
    // device was lost too often): later selections skip it without building a new instance.
    static bool knownUnusable();
    static void markUnusable(const char* why);

private:
    bool chooseVulkanDevice(const DECODER_PARAMETERS& params, bool hdrRequired);
    bool tryVulkanDevice(VkPhysicalDevice device, const VkPhysicalDeviceProperties& properties,
                         bool hdrRequired);
    bool mapFrame(const AVFrame* frame, pl_frame* out);
    void updateOverlays(const pl_frame& target, std::vector<pl_overlay>& overlays,
                        std::vector<pl_overlay_part>& parts);
    void uploadOverlay(OverlayType type, SDL_Surface* surface);

    AVHWDeviceType m_HwDeviceType;
    SDL_Window* m_Window = nullptr;
    VideoPipelineContext* m_Context = nullptr;
    pl_log m_Log = nullptr;
    pl_vk_inst m_Instance = nullptr;
    VkSurfaceKHR m_Surface = VK_NULL_HANDLE;
    pl_vulkan m_Vulkan = nullptr;
    pl_swapchain m_Swapchain = nullptr;
    pl_renderer m_Renderer = nullptr;
    VkPresentModeKHR m_PresentMode = VK_PRESENT_MODE_FIFO_KHR;

    PFN_vkDestroySurfaceKHR m_VkDestroySurfaceKHR = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties2 m_VkGetPhysicalDeviceQueueFamilyProperties2 = nullptr;
    PFN_vkGetPhysicalDeviceSurfacePresentModesKHR m_VkGetPhysicalDeviceSurfacePresentModesKHR = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceFormatsKHR m_VkGetPhysicalDeviceSurfaceFormatsKHR = nullptr;
    PFN_vkEnumeratePhysicalDevices m_VkEnumeratePhysicalDevices = nullptr;
    PFN_vkGetPhysicalDeviceProperties m_VkGetPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceSupportKHR m_VkGetPhysicalDeviceSurfaceSupportKHR = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties m_VkEnumerateDeviceExtensionProperties = nullptr;

    pl_color_space m_LastColorspaceHint = {};
    pl_swapchain_frame m_SwapchainFrame = {};
    bool m_FrameStarted = false;
    bool m_ResetRequested = false;
    int m_FramesDrawn = 0; // render thread only

    // Render thread only.
    pl_tex m_FrameTextures[4] = {};
    pl_tex m_OverlayTextures[OVERLAY_MAX] = {};
};
