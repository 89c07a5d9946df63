/*
 * Presents decoded frames in the stream window through libplacebo on Vulkan. setupRenderer builds,
 * in order, the log, instance, surface, a device picked by chooseVulkanDevice and tryVulkanDevice,
 * a swapchain and the renderer; the destructor releases them in reverse. Each frame,
 * prepareNextFrame checks for a lost device and starts a swapchain frame without the renderer
 * lock, then drawFrame maps the AVFrame, draws it with the overlays into the letterboxed target,
 * submits and swaps. m_FrameStarted links the two calls. Process-wide atomics count device losses
 * and remember a renderer found unusable, so later selections skip it.
 */
#include "PlVkRenderer.h"

#include "../StreamUtils.h"
#include "PlVkFrameMapping.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <libplacebo/swapchain.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace {

// Set once a Vulkan renderer proved unusable in this process; read by every later selection.
std::atomic<bool> g_Unusable{false};
// Render-device losses seen in this process: after this many the renderer gives way to the SDL one.
std::atomic<int> g_DeviceLosses{0};
// Once g_DeviceLosses reaches 3, markUnusable is called so later selections pass over this
// renderer; every loss still requests a reset.
constexpr int kMaxDeviceLosses = 3;

// Test hook, off unless PLVK_TEST_DEVICE_LOSS is set to "FRAMES:TIMES" (read once per process): every
// renderer then takes its device for lost once it has drawn FRAMES frames, until TIMES losses were
// made up in this process. The tests of the device-loss path use it; nothing else sets it.
struct SimulatedDeviceLoss
{
    // Frames one renderer draws before its device counts as lost; 0 leaves the hook off.
    int afterFrames = 0;
    // Losses to make up across the whole process, counted in g_SimulatedLosses.
    int times = 0;
};

const SimulatedDeviceLoss& simulatedDeviceLoss()
{
    // Parsed once, on the first call. Both numbers must parse and be positive or the hook stays
    // all zero; e.g. "120:2" loses the device after 120 frames, twice per process.
    static const SimulatedDeviceLoss loss = [] {
        SimulatedDeviceLoss parsed;
        const char* value = SDL_getenv("PLVK_TEST_DEVICE_LOSS");
        if (value != nullptr && sscanf(value, "%d:%d", &parsed.afterFrames, &parsed.times) == 2 &&
            parsed.afterFrames > 0 && parsed.times > 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Test hook PLVK_TEST_DEVICE_LOSS: the Vulkan device counts as lost after %d frames, "
                        "%d times",
                        parsed.afterFrames, parsed.times);
            return parsed;
        }
        return SimulatedDeviceLoss{};
    }();
    return loss;
}
// Shared by all renderers, so a renderer built after a simulated loss loses again only while the
// process total is below times.
std::atomic<int> g_SimulatedLosses{0};

bool envSetNonZero(const char* name)
{
    const char* value = SDL_getenv(name);
    // SDL_atoi gives 0 for non-numeric text, so only a value that parses to non-zero turns the
    // flag on.
    return value != nullptr && SDL_atoi(value) != 0;
}

// Routes libplacebo messages to SDL's log at the matching priority; levels below debug go to
// verbose.
void logCallback(void* priv, enum pl_log_level level, const char* message)
{
    (void)priv;
    switch (level) {
    case PL_LOG_FATAL:
        SDL_LogCritical(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    case PL_LOG_ERR:
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    case PL_LOG_WARN:
        // Warnings starting with "Masking `" are dropped; every other warning is logged.
        if (strncmp(message, "Masking `", 9) != 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        }
        break;
    case PL_LOG_INFO:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    case PL_LOG_DEBUG:
        SDL_LogDebug(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    default:
        SDL_LogVerbose(SDL_LOG_CATEGORY_APPLICATION, "libplacebo: %s", message);
        break;
    }
}

// Reports the loss through SDL's event queue as SDL_RENDER_DEVICE_RESET, for the event loop to
// handle; the render thread itself only stops drawing.
void pushRenderDeviceReset()
{
    SDL_Event event{};
    event.type = SDL_RENDER_DEVICE_RESET;
    SDL_PushEvent(&event);
}

bool sameColorSpace(const pl_color_space& a, const pl_color_space& b)
{
    // Compares only primaries and transfer, so a change of HDR metadata alone does not re-hint the
    // swapchain.
    return a.primaries == b.primaries && a.transfer == b.transfer;
}

} // namespace

PlVkRenderer::PlVkRenderer(AVHWDeviceType hwDeviceType)
    : IFFmpegRenderer(RT_VULKAN), m_HwDeviceType(hwDeviceType)
{
}

PlVkRenderer::~PlVkRenderer()
{
    // Textures depend on m_Vulkan's GPU, so they are destroyed only when a device exists, and
    // before it.
    if (m_Vulkan != nullptr) {
        for (pl_tex& texture : m_OverlayTextures) {
            pl_tex_destroy(m_Vulkan->gpu, &texture);
        }
        for (pl_tex& texture : m_FrameTextures) {
            pl_tex_destroy(m_Vulkan->gpu, &texture);
        }
    }
    pl_renderer_destroy(&m_Renderer);
    pl_swapchain_destroy(&m_Swapchain);
    pl_vulkan_destroy(&m_Vulkan);
    // The surface belongs to the instance, so it goes before pl_vk_inst_destroy; the function
    // pointer is set only once setup got as far as the lookups.
    if (m_Surface != VK_NULL_HANDLE && m_VkDestroySurfaceKHR != nullptr) {
        m_VkDestroySurfaceKHR(m_Instance->instance, m_Surface, nullptr);
    }
    pl_vk_inst_destroy(&m_Instance);
    pl_log_destroy(&m_Log);
}

bool PlVkRenderer::knownUnusable()
{
    return g_Unusable.load();
}

void PlVkRenderer::markUnusable(const char* why)
{
    // exchange returns the old value, so only the first caller in the process logs its reason.
    if (!g_Unusable.exchange(true)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Vulkan renderer unusable for the rest of this process: %s",
                    why);
    }
}

VkPresentModeKHR PlVkRenderer::choosePresentMode(bool vsync, const std::vector<VkPresentModeKHR>& offered)
{
    const auto has = [&offered](VkPresentModeKHR mode) {
        for (VkPresentModeKHR candidate : offered) {
            if (candidate == mode) {
                return true;
            }
        }
        return false;
    };
    // With V-Sync, FIFO is used without checking the list, as every Vulkan surface must support
    // it.
    if (vsync) {
        return VK_PRESENT_MODE_FIFO_KHR;
    }
    // Without V-Sync the preference is Immediate, then FIFO Relaxed, then Mailbox, then FIFO; e.g.
    // offered {FIFO, MAILBOX} yields Mailbox.
    if (has(VK_PRESENT_MODE_IMMEDIATE_KHR)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Immediate present mode with V-Sync disabled");
        return VK_PRESENT_MODE_IMMEDIATE_KHR;
    }
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Immediate present mode is not supported by the Vulkan driver. "
                                              "Latency may be higher than normal with V-Sync disabled.");
    if (has(VK_PRESENT_MODE_FIFO_RELAXED_KHR)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using FIFO Relaxed present mode with V-Sync disabled");
        return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    }
    if (has(VK_PRESENT_MODE_MAILBOX_KHR)) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Mailbox present mode with V-Sync disabled");
        return VK_PRESENT_MODE_MAILBOX_KHR;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using FIFO present mode with V-Sync disabled");
    return VK_PRESENT_MODE_FIFO_KHR;
}

// Returns device indices in try order, each once: index 0 first, then integrated GPUs, then
// discrete GPUs, then the rest in enumeration order. E.g. {discrete, integrated, cpu} gives {0, 1,
// 2}, and {cpu, discrete, integrated} gives {0, 2, 1}.
std::vector<int> PlVkRenderer::deviceTryOrder(const std::vector<VkPhysicalDeviceType>& types)
{
    std::vector<int> order;
    // taken keeps an index that matches several passes from being added twice.
    std::vector<bool> taken(types.size(), false);
    const auto take = [&](size_t i) {
        if (!taken[i]) {
            taken[i] = true;
            order.push_back(static_cast<int>(i));
        }
    };
    if (!types.empty()) {
        take(0);
    }
    for (VkPhysicalDeviceType wanted :
         {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU}) {
        for (size_t i = 0; i < types.size(); i++) {
            if (types[i] == wanted) {
                take(i);
            }
        }
    }
    for (size_t i = 0; i < types.size(); i++) {
        take(i);
    }
    return order;
}

bool PlVkRenderer::setupRenderer(const DECODER_PARAMETERS& params)
{
    // Every early return below reports NO_SYSTEM_SUPPORT unless it sets otherwise; only full
    // success resets it to NONE.
    m_InitFailureReason = INIT_FAILURE_NO_SYSTEM_SUPPORT;
    if (knownUnusable()) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Vulkan renderer was found unusable earlier; not trying it");
        return false;
    }
    // With any hardware device type the setup always stops here as a hardware failure. That skips
    // this codec's hardware rather than this renderer type.
    if (m_HwDeviceType != AV_HWDEVICE_TYPE_NONE) {
        // Decoding with Vulkan video shares libplacebo's device and queues with FFmpeg, which needs the
        // queue-lock callbacks of FFmpeg 6.1 and later.
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Vulkan video decoding needs FFmpeg 6.1 or newer (this build has libavcodec %s)",
                    LIBAVCODEC_IDENT);
        m_InitFailureReason = INIT_FAILURE_NO_HARDWARE_SUPPORT;
        return false;
    }

    if (params.window == nullptr) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Vulkan renderer needs a window to present on");
        return false;
    }
    m_Window = params.window;
    // Without a context in the parameters the process-wide standalone one is used, which has no
    // overlays.
    m_Context = params.context != nullptr ? params.context : &VideoPipelineContext::standalone();

    unsigned int extensionCount = 0;
    // SDL's two-call pattern: the first call gets the count, the second fills an array of that
    // size.
    if (!SDL_Vulkan_GetInstanceExtensions(m_Window, &extensionCount, nullptr)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_GetInstanceExtensions() #1 failed: %s",
                     SDL_GetError());
        return false;
    }
    std::vector<const char*> extensions(extensionCount);
    if (!SDL_Vulkan_GetInstanceExtensions(m_Window, &extensionCount, extensions.data())) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_GetInstanceExtensions() #2 failed: %s",
                     SDL_GetError());
        return false;
    }

    pl_log_params logParams = {};
    logParams.log_cb = logCallback;
    logParams.log_level = PL_LOG_WARN;
    // PLVK_LOG_LEVEL must be a whole decimal number within libplacebo's level range; anything
    // else, such as "3x", keeps PL_LOG_WARN.
    if (const char* level = SDL_getenv("PLVK_LOG_LEVEL")) {
        char* end = nullptr;
        const long value = strtol(level, &end, 10);
        if (end != level && *end == '\0' && value >= PL_LOG_NONE && value <= PL_LOG_ALL) {
            logParams.log_level = static_cast<pl_log_level>(value);
        }
    }
    m_Log = pl_log_create(PL_API_VER, &logParams);

    pl_vk_inst_params instanceParams = pl_vk_inst_default_params;
    instanceParams.debug_extra = envSetNonZero("PLVK_DEBUG_EXTRA");
    // PLVK_DEBUG_EXTRA implies PLVK_DEBUG.
    instanceParams.debug = instanceParams.debug_extra || envSetNonZero("PLVK_DEBUG");
    // SDL supplies the loader entry point it loaded, so libplacebo uses the same Vulkan library as
    // SDL's surface calls.
    instanceParams.get_proc_addr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
    instanceParams.extensions = extensions.data();
    instanceParams.num_extensions = static_cast<int>(extensions.size());
    if (instanceParams.get_proc_addr == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_GetVkGetInstanceProcAddr() failed: %s",
                     SDL_GetError());
        return false;
    }
    m_Instance = pl_vk_inst_create(m_Log, &instanceParams);
    if (m_Instance == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vk_inst_create() failed");
        // A missing instance marks the renderer unusable for the process, unlike the lookup and
        // surface failures below, which only fail this attempt.
        markUnusable("no Vulkan instance");
        return false;
    }

    // Resolves one instance-level function through the instance's loader into the given member,
    // cast to that member's pointer type; a missing function fails setup.
    const auto lookUp = [this](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
            m_Instance->get_proc_addr(m_Instance->instance, name));
        if (function == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Missing required Vulkan function: %s", name);
            return false;
        }
        return true;
    };
    if (!lookUp(m_VkDestroySurfaceKHR, "vkDestroySurfaceKHR") ||
        !lookUp(m_VkGetPhysicalDeviceQueueFamilyProperties2, "vkGetPhysicalDeviceQueueFamilyProperties2") ||
        !lookUp(m_VkGetPhysicalDeviceSurfacePresentModesKHR, "vkGetPhysicalDeviceSurfacePresentModesKHR") ||
        !lookUp(m_VkGetPhysicalDeviceSurfaceFormatsKHR, "vkGetPhysicalDeviceSurfaceFormatsKHR") ||
        !lookUp(m_VkEnumeratePhysicalDevices, "vkEnumeratePhysicalDevices") ||
        !lookUp(m_VkGetPhysicalDeviceProperties, "vkGetPhysicalDeviceProperties") ||
        !lookUp(m_VkGetPhysicalDeviceSurfaceSupportKHR, "vkGetPhysicalDeviceSurfaceSupportKHR") ||
        !lookUp(m_VkEnumerateDeviceExtensionProperties, "vkEnumerateDeviceExtensionProperties")) {
        return false;
    }

    if (!SDL_Vulkan_CreateSurface(m_Window, m_Instance->instance, &m_Surface)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_Vulkan_CreateSurface() failed: %s", SDL_GetError());
        // Cleared so the destructor never passes a value from the failed call to
        // vkDestroySurfaceKHR.
        m_Surface = VK_NULL_HANDLE;
        return false;
    }

    const bool tenBit = (params.videoFormat & VFMT_MASK_10BIT) != 0;
    // A 10-bit stream first asks for an HDR10-capable device, then settles for any device; an
    // 8-bit stream tries once, without the HDR check.
    if (!chooseVulkanDevice(params, tenBit) && !(tenBit && chooseVulkanDevice(params, false))) {
        return false;
    }

    uint32_t modeCount = 0;
    // Count call, then fill call; resize keeps only what the second call wrote.
    m_VkGetPhysicalDeviceSurfacePresentModesKHR(m_Vulkan->phys_device, m_Surface, &modeCount, nullptr);
    std::vector<VkPresentModeKHR> modes(modeCount);
    m_VkGetPhysicalDeviceSurfacePresentModesKHR(m_Vulkan->phys_device, m_Surface, &modeCount, modes.data());
    modes.resize(modeCount);
    m_PresentMode = choosePresentMode(params.enableVsync, modes);

    pl_vulkan_swapchain_params swapchainParams = {};
    swapchainParams.surface = m_Surface;
    swapchainParams.present_mode = m_PresentMode;
    // Depth 1: libplacebo keeps at most one frame in flight.
    swapchainParams.swapchain_depth = 1;
    // A suboptimal swapchain keeps presenting instead of counting as a failure; prepareNextFrame
    // resizes it to the drawable size before each frame.
    swapchainParams.allow_suboptimal = true;
    m_Swapchain = pl_vulkan_create_swapchain(m_Vulkan, &swapchainParams);
    if (m_Swapchain == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_vulkan_create_swapchain() failed");
        return false;
    }
    m_Renderer = pl_renderer_create(m_Log, m_Vulkan->gpu);
    if (m_Renderer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_renderer_create() failed");
        return false;
    }

    m_InitFailureReason = INIT_FAILURE_NONE;
    return true;
}

bool PlVkRenderer::chooseVulkanDevice(const DECODER_PARAMETERS& params, bool hdrRequired)
{
    (void)params;
    uint32_t count = 0;
    m_VkEnumeratePhysicalDevices(m_Instance->instance, &count, nullptr);
    // No devices at all marks the renderer unusable for the process.
    if (count == 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No Vulkan devices found!");
        markUnusable("no Vulkan devices");
        return false;
    }
    std::vector<VkPhysicalDevice> devices(count);
    m_VkEnumeratePhysicalDevices(m_Instance->instance, &count, devices.data());
    devices.resize(count);

    std::vector<VkPhysicalDeviceProperties> properties(devices.size());
    std::vector<VkPhysicalDeviceType> types;
    for (size_t i = 0; i < devices.size(); i++) {
        m_VkGetPhysicalDeviceProperties(devices[i], &properties[i]);
        types.push_back(properties[i].deviceType);
    }
    // The first device that passes tryVulkanDevice becomes m_Vulkan; later ones are not examined.
    for (int index : deviceTryOrder(types)) {
        if (tryVulkanDevice(devices[index], properties[index], hdrRequired)) {
            return true;
        }
    }
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No suitable %sVulkan devices found!",
                 hdrRequired ? "HDR-capable " : "");
    // A failure only of the HDR test leaves the renderer usable, since setupRenderer retries
    // without it; a failure without the HDR test marks it unusable.
    if (!hdrRequired) {
        markUnusable("no suitable Vulkan device");
    }
    return false;
}

bool PlVkRenderer::tryVulkanDevice(VkPhysicalDevice device, const VkPhysicalDeviceProperties& properties,
                                   bool hdrRequired)
{
    const char* name = properties.deviceName;
    // Devices reporting an API version below Vulkan 1.2 are skipped.
    if (properties.apiVersion < VK_API_VERSION_1_2) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Vulkan device '%s' does not meet minimum Vulkan version",
                    name);
        return false;
    }

    uint32_t familyCount = 0;
    // Only the family count is read; each family index is then asked whether it can present to the
    // surface, and one is enough.
    m_VkGetPhysicalDeviceQueueFamilyProperties2(device, &familyCount, nullptr);
    bool canPresent = false;
    for (uint32_t family = 0; family < familyCount && !canPresent; family++) {
        VkBool32 supported = VK_FALSE;
        if (m_VkGetPhysicalDeviceSurfaceSupportKHR(device, family, m_Surface, &supported) == VK_SUCCESS &&
            supported == VK_TRUE) {
            canPresent = true;
        }
    }
    if (!canPresent) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Vulkan device '%s' does not support presenting on window surface", name);
        return false;
    }

    if (hdrRequired) {
        uint32_t formatCount = 0;
        m_VkGetPhysicalDeviceSurfaceFormatsKHR(device, m_Surface, &formatCount, nullptr);
        std::vector<VkSurfaceFormatKHR> formats(formatCount);
        m_VkGetPhysicalDeviceSurfaceFormatsKHR(device, m_Surface, &formatCount, formats.data());
        bool hdr10 = false;
        for (uint32_t i = 0; i < formatCount; i++) {
            // Any surface format with the HDR10 PQ colour space qualifies the device.
            hdr10 = hdr10 || formats[i].colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT;
        }
        if (!hdr10) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Vulkan device '%s' does not support HDR10 (ST.2084 PQ)", name);
            return false;
        }
    }

    const char* allowSoftware = SDL_getenv("PLVK_ALLOW_SOFTWARE");
    // CPU devices are skipped unless PLVK_ALLOW_SOFTWARE is exactly "1"; allow_software below then
    // lets libplacebo take such a device once it is chosen.
    if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU &&
        (allowSoftware == nullptr || strcmp(allowSoftware, "1") != 0)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                    "Vulkan device '%s' is a (probably slow) software renderer. Set PLVK_ALLOW_SOFTWARE=1 to "
                    "allow using this device.",
                    name);
        return false;
    }

    pl_vulkan_params vulkanParams = pl_vulkan_default_params;
    vulkanParams.instance = m_Instance->instance;
    vulkanParams.get_proc_addr = m_Instance->get_proc_addr;
    vulkanParams.surface = m_Surface;
    vulkanParams.device = device;
    vulkanParams.allow_software = true;
    // Creates the logical device on the chosen physical device; on failure the caller moves on to
    // the next device in order.
    m_Vulkan = pl_vulkan_create(m_Log, &vulkanParams);
    if (m_Vulkan == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "pl_vulkan_create() failed for '%s'", name);
        return false;
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Vulkan rendering device chosen: %s", name);
    return true;
}

bool PlVkRenderer::configureCodecContext(AVCodecContext* context, AVDictionary** options)
{
    (void)context;
    (void)options;
    // Frames come from software decoding here, so nothing is attached to the codec context.
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using Vulkan renderer");
    return true;
}

AVPixelFormat PlVkRenderer::favouredPixelFormat(int videoFormat)
{
    // The Vulkan hardware format applies only when decoding with a Vulkan device. Otherwise planar
    // formats are favoured; e.g. 10-bit 4:2:0 gives YUV420P10LE, unlike the base class's P010LE.
    if (m_HwDeviceType == AV_HWDEVICE_TYPE_VULKAN) {
        return AV_PIX_FMT_VULKAN;
    }
    if (videoFormat & VFMT_MASK_10BIT) {
        return (videoFormat & VFMT_MASK_YUV444) ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV420P10LE;
    }
    return (videoFormat & VFMT_MASK_YUV444) ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
}

bool PlVkRenderer::acceptsPixelFormat(int videoFormat, AVPixelFormat pixelFormat)
{
    if (m_HwDeviceType == AV_HWDEVICE_TYPE_VULKAN) {
        return pixelFormat == AV_PIX_FMT_VULKAN;
    }
    // Besides the favoured planar format, the semi-planar and full-range variants are taken; e.g.
    // an 8-bit 4:2:0 stream accepts YUV420P, YUVJ420P, NV12 or NV21.
    const bool tenBit = (videoFormat & VFMT_MASK_10BIT) != 0;
    if (videoFormat & VFMT_MASK_YUV444) {
        return tenBit ? (pixelFormat == AV_PIX_FMT_YUV444P10LE || pixelFormat == AV_PIX_FMT_P410LE)
                      : (pixelFormat == AV_PIX_FMT_YUV444P || pixelFormat == AV_PIX_FMT_YUVJ444P ||
                         pixelFormat == AV_PIX_FMT_NV24 || pixelFormat == AV_PIX_FMT_NV42);
    }
    return tenBit ? (pixelFormat == AV_PIX_FMT_YUV420P10LE || pixelFormat == AV_PIX_FMT_P010LE)
                  : (pixelFormat == AV_PIX_FMT_YUV420P || pixelFormat == AV_PIX_FMT_YUVJ420P ||
                     pixelFormat == AV_PIX_FMT_NV12 || pixelFormat == AV_PIX_FMT_NV21);
}

// Adapts in place only when the notice's flags value is below 4; any larger value makes the
// session rebuild.
bool PlVkRenderer::absorbWindowChange(const WindowChangeNotice& notice)
{
    // The swapchain follows the window's drawable size before every frame.
    return notice.flags < 4;
}

bool PlVkRenderer::mapFrame(const AVFrame* frame, pl_frame* out)
{
    // m_FrameTextures persist across frames, so the mapping reuses them rather than making new
    // ones each time.
    if (!plvkMapAvFrame(m_Vulkan->gpu, out, m_FrameTextures, frame)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_map_avframe_ex() failed");
        return false;
    }
    // A mastering display whose black is exactly 0 would make the tone mapping divide by nothing.
    const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    // Only frames carrying mastering metadata are changed; 1e-6 is a tiny non-zero black level.
    if (side != nullptr && out->color.hdr.min_luma == 0.0f) {
        out->color.hdr.min_luma = 1e-6f;
    }
    // The frame's own range and matrix stand: the decoder fills them in where the stream is silent.
    return true;
}

bool PlVkRenderer::testRenderFrame(AVFrame* frame)
{
    pl_frame mapped = {};
    if (!mapFrame(frame, &mapped)) {
        return false;
    }
    // The mapping only proves the frame can be drawn, so it is released at once.
    plvkUnmapAvFrame(m_Vulkan->gpu, &mapped);
    return true;
}

void PlVkRenderer::prepareNextFrame()
{
    // A started frame waits for drawFrame, and once a reset was requested this renderer starts no
    // more frames.
    if (m_ResetRequested || m_FrameStarted) {
        return;
    }
    const SimulatedDeviceLoss& simulated = simulatedDeviceLoss();
    // Fires once this renderer has drawn afterFrames frames while the process-wide count is below
    // times; with "120:2", the first two renderers to reach 120 frames each lose their device.
    const bool simulatedLoss = simulated.afterFrames > 0 && m_FramesDrawn >= simulated.afterFrames &&
                               g_SimulatedLosses.load() < simulated.times;
    if (simulatedLoss) {
        g_SimulatedLosses++;
    }
    // A missing swapchain, a failed GPU and a simulated loss are handled alike: counted, reported
    // once through the reset event, and drawing stops.
    if (m_Swapchain == nullptr || pl_gpu_is_failed(m_Vulkan->gpu) || simulatedLoss) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GPU is in failed state. Recreating renderer.");
        // Pre-increment: the third loss in the process (count 3, not below 3) marks the renderer
        // unusable, while the first two still allow a new Vulkan renderer.
        if (++g_DeviceLosses >= kMaxDeviceLosses) {
            markUnusable("the Vulkan device was lost repeatedly; the SDL renderer takes over");
        }
        m_ResetRequested = true;
        pushRenderDeviceReset();
        return;
    }
    int width = 0;
    int height = 0;
    SDL_Vulkan_GetDrawableSize(m_Window, &width, &height);
    if (width <= 0 || height <= 0) {
        // Minimised: nothing to present to until the window comes back.
        return;
    }
    // The swapchain follows the drawable size before every frame. The frame counts as started only
    // when both calls succeed; otherwise drawFrame skips it.
    if (pl_swapchain_resize(m_Swapchain, &width, &height) &&
        pl_swapchain_start_frame(m_Swapchain, &m_SwapchainFrame)) {
        m_FrameStarted = true;
    }
}

void PlVkRenderer::uploadOverlay(OverlayType type, SDL_Surface* surface)
{
    pl_gpu gpu = m_Vulkan->gpu;
    // The surface taken from the context is this renderer's to free, so it is freed here in every
    // case. On little-endian machines ARGB8888 lies in memory as B, G, R, A, matching "bgra8".
    SDL_Surface* converted = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(surface);
    if (converted == nullptr) {
        // A failed conversion removes the old texture, so the overlay disappears rather than
        // showing stale content.
        pl_tex_destroy(gpu, &m_OverlayTextures[type]);
        return;
    }
    pl_fmt format = pl_find_named_fmt(gpu, "bgra8");
    if (format == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_find_named_fmt(bgra8) failed");
        pl_tex_destroy(gpu, &m_OverlayTextures[type]);
        SDL_FreeSurface(converted);
        return;
    }
    pl_tex_params texParams = {};
    texParams.w = converted->w;
    texParams.h = converted->h;
    texParams.format = format;
    texParams.sampleable = true;
    texParams.host_writable = true;
    // pl_tex_recreate keeps the texture when its size and format already match and replaces it
    // otherwise.
    if (!pl_tex_recreate(gpu, &m_OverlayTextures[type], &texParams)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_tex_recreate() failed");
        pl_tex_destroy(gpu, &m_OverlayTextures[type]);
        SDL_FreeSurface(converted);
        return;
    }
    pl_tex_transfer_params transfer = {};
    transfer.tex = m_OverlayTextures[type];
    transfer.row_pitch = static_cast<size_t>(converted->pitch);
    transfer.ptr = converted->pixels;
    if (!pl_tex_upload(gpu, &transfer)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_tex_upload() failed");
        pl_tex_destroy(gpu, &m_OverlayTextures[type]);
    }
    // Without a callback the upload has copied the pixels before it returns.
    SDL_FreeSurface(converted);
}

void PlVkRenderer::updateOverlays(const pl_frame& target, std::vector<pl_overlay>& overlays,
                                  std::vector<pl_overlay_part>& parts)
{
    // Room for every overlay type is reserved up front so push_back never reallocates, which keeps
    // the parts.back() pointers stored in overlays valid.
    parts.reserve(OVERLAY_MAX);
    for (int i = 0; i < OVERLAY_MAX; i++) {
        const auto type = static_cast<OverlayType>(i);
        if (!m_Context->isOverlayEnabled(type)) {
            continue;
        }
        // A new surface replaces the texture; without one, the texture from an earlier frame is
        // shown again.
        if (SDL_Surface* surface = m_Context->takeOverlaySurface(type)) {
            uploadOverlay(type, surface);
        }
        pl_tex texture = m_OverlayTextures[i];
        if (texture == nullptr) {
            continue;
        }
        const float targetHeight = static_cast<float>(target.planes[0].texture->params.h);
        const float w = static_cast<float>(texture->params.w);
        const float h = static_cast<float>(texture->params.h);
        pl_overlay_part part = {};
        part.src = {0, 0, w, h};
        // The performance overlay sits at the top left and the other at the bottom left, clamped
        // to 0 when taller than the target; e.g. a 100-pixel status overlay on a 1080-pixel target
        // starts at y = 980.
        const float top = type == OVERLAY_PERFORMANCE ? 0.0f : std::max(0.0f, targetHeight - h);
        part.dst = {0, top, w, top + h};
        parts.push_back(part);

        pl_overlay overlay = {};
        overlay.tex = texture;
        overlay.mode = PL_OVERLAY_NORMAL;
        overlay.coords = PL_OVERLAY_COORDS_DST_FRAME;
        overlay.repr = pl_color_repr_rgb;
        overlay.color = pl_color_space_srgb;
        overlay.parts = &parts.back();
        overlay.num_parts = 1;
        overlays.push_back(overlay);
    }
}

void PlVkRenderer::drawFrame(AVFrame* frame)
{
    // No frame was started, for example on a minimised window, a failed resize or a pending reset,
    // so this frame is skipped; the pacer still owns it.
    if (!m_FrameStarted) {
        return;
    }

    pl_frame image = {};
    if (!mapFrame(frame, &image)) {
        return;
    }

    // The swapchain is re-hinted only when primaries or transfer change, such as on a switch
    // between SDR and HDR content.
    if (!sameColorSpace(image.color, m_LastColorspaceHint)) {
        m_LastColorspaceHint = image.color;
        pl_swapchain_colorspace_hint(m_Swapchain, &image.color);
    }

    pl_frame target = {};
    pl_frame_from_swapchain(&target, &m_SwapchainFrame);

    std::vector<pl_overlay> overlays;
    std::vector<pl_overlay_part> parts;
    updateOverlays(target, overlays, parts);
    target.overlays = overlays.data();
    target.num_overlays = static_cast<int>(overlays.size());

    // Fit the picture into the window, keeping its shape; the rest stays black.
    SDL_Rect source = {0, 0, frame->width, frame->height};
    SDL_Rect destination = {0, 0, m_SwapchainFrame.fbo->params.w, m_SwapchainFrame.fbo->params.h};
    // The crop letterboxes the picture; e.g. a 1920x1080 frame in a 1920x1200 image spans y = 60
    // to 1140.
    StreamUtils::scaleSourceToDestinationSurface(source, destination);
    target.crop = {static_cast<float>(destination.x), static_cast<float>(destination.y),
                   static_cast<float>(destination.x + destination.w),
                   static_cast<float>(destination.y + destination.h)};

    // A failed render is only logged; the frame is still submitted, so the started swapchain frame
    // is closed.
    if (!pl_render_image(m_Renderer, &image, &target, &pl_render_fast_params)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_render_image() failed");
    }
    // Cleared before submitting, so a failed submit never leaves a started frame behind for
    // prepareNextFrame.
    m_FrameStarted = false;
    if (!pl_swapchain_submit_frame(m_Swapchain)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "pl_swapchain_submit_frame() failed");
        // A submit failure requests one reset; m_ResetRequested then stops prepareNextFrame from
        // starting further frames.
        if (!m_ResetRequested) {
            m_ResetRequested = true;
            pushRenderDeviceReset();
        }
    } else {
        pl_swapchain_swap_buffers(m_Swapchain);
        // Counts only submitted frames; the simulated-loss hook compares against it.
        m_FramesDrawn++;
    }
    // Unmapped only after submission, so the frame's textures stay valid for the render;
    // m_FrameTextures are kept for reuse.
    plvkUnmapAvFrame(m_Vulkan->gpu, &image);
}

void PlVkRenderer::leaveRenderThread()
{
    // A frame started by prepareNextFrame but never drawn is submitted, so the swapchain is not
    // left mid-frame when the pacer stops.
    if (m_FrameStarted) {
        pl_swapchain_submit_frame(m_Swapchain);
        m_FrameStarted = false;
    }
}
