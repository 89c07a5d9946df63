#pragma once

#include <streaming/video/VideoPipelineContext.h>

#include <QByteArray>

#include <SDL_pixels.h>
#include <SDL_surface.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

class IFFmpegRenderer;
typedef struct _TTF_Font TTF_Font;

// The two text overlays drawn over the stream picture (the decoder's statistics and the session's
// short status messages), turned into ready-made surfaces that the presenting renderer picks up.
//
// Threads: any. The decoder thread sets the performance text, the session's threads change the status
// overlay and switch overlays on and off, the render thread takes surfaces. Each entry's text is copied
// in and out under its own lock (never written in place by a caller), fonts are opened and used under
// one process-wide lock because SDL_ttf's FreeType state is shared, each pending surface changes owner
// by an atomic exchange, and the registered renderer is read under a shared lock and changed under an
// exclusive one, so a renderer is never told about a change after it was unregistered.
class StatsOverlay
{
public:
    // The font among the program's data files.
    static constexpr const char* kFontFileName = "DejaVuSansMono.ttf";
    // Capacity of an overlay's text in bytes, terminator included.
    static constexpr size_t kTextCapacity = 1024;

    // Reads the font through DataPaths.
    StatsOverlay();
    // With the given font file contents (empty: no font, and nothing is ever drawn).
    explicit StatsOverlay(const QByteArray& fontData);
    ~StatsOverlay();
    StatsOverlay(const StatsOverlay&) = delete;
    StatsOverlay& operator=(const StatsOverlay&) = delete;

    bool isOverlayEnabled(OverlayType type) const;
    // Hiding also empties the text.
    void setOverlayEnabled(OverlayType type, bool enabled);
    // Keeps at most kTextCapacity - 1 bytes, never cutting a UTF-8 sequence; re-renders when shown.
    void setOverlayText(OverlayType type, const char* text);
    std::string overlayText(OverlayType type) const;
    // The newest rendered surface or null; the caller owns it from then on.
    SDL_Surface* takeOverlaySurface(OverlayType type);
    // The renderer that presents frames now (or none); it hears about every change through
    // refreshOverlay.
    void setOverlayRenderer(IFFmpegRenderer* renderer);

    // The performance overlay's graph: below the text, the time between presents of each frame over
    // the last kGraphSpanUs (yellow bars, a grey line at one 60 Hz refresh) and frames the pacer dropped
    // (red bars). Drawing thread and pacer threads; no allocation.
    void recordPresent(uint64_t presentedUs);
    void recordDrops(uint64_t nowUs, int count);
    static constexpr uint64_t kGraphSpanUs = 4000000;
    static constexpr int kGraphWidth = 480;
    static constexpr int kGraphHeight = 80;
    static constexpr uint64_t kGraphFullScaleUs = 50000; // a bar of full height

private:
    struct Entry
    {
        std::atomic<bool> enabled{false};
        int fontSize = 0;
        SDL_Color color{};
        mutable std::mutex textLock;
        std::string text;         // guarded by textLock
        TTF_Font* font = nullptr; // guarded by s_TtfLock
        std::atomic<SDL_Surface*> surface{nullptr};
    };

    void renderOverlay(OverlayType type);
    // Called with s_TtfLock held.
    SDL_Surface* renderOverlayText(Entry& entry, const std::string& text);
    // The text surface with the graph below it (text is consumed); text unchanged without samples.
    SDL_Surface* addGraph(SDL_Surface* text);

    struct GraphSample
    {
        uint64_t atUs = 0;
        uint32_t frameTimeUs = 0; // 0: a drop
        uint32_t dropped = 0;
    };
    static constexpr size_t kGraphSamples = 1024; // 4 s at up to 256 frames a second

    // SDL_ttf keeps one FreeType library for the process; it is not safe from two threads at once.
    static std::mutex s_TtfLock;

    Entry m_Entries[OVERLAY_MAX];
    const QByteArray m_FontData; // read-only after construction; the open fonts read from it
    bool m_TtfStarted = false;   // guarded by s_TtfLock

    std::mutex m_GraphLock; // after s_TtfLock
    GraphSample m_Graph[kGraphSamples];  // guarded by m_GraphLock; a ring
    size_t m_GraphNext = 0;              // guarded by m_GraphLock
    size_t m_GraphCount = 0;             // guarded by m_GraphLock
    uint64_t m_LastPresentUs = 0;        // guarded by m_GraphLock

    mutable std::shared_mutex m_RendererLock;
    IFFmpegRenderer* m_Renderer = nullptr; // guarded by m_RendererLock
};
