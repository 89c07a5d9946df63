/*
 * Turns each overlay's text into an SDL surface that the presenting renderer picks up. Setters
 * copy text into an entry under its lock, then renderOverlay opens the entry's font on first use,
 * renders the text, adds a frame-time graph for the performance overlay, and publishes the surface
 * by atomic exchange before calling the renderer's refreshOverlay. The graph comes from a ring of
 * present and drop samples that recordPresent and recordDrops fill. s_TtfLock serialises all
 * SDL_ttf use across instances, including init and quit, and m_GraphLock is only taken inside it.
 */
#include "StatsOverlay.h"

#include <base/DataPaths.h>
#include <streaming/video/ffmpeg-renderers/IFFmpegRenderer.h>

#include <SDL_log.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Width of the black outline pass, and also the offset at which the coloured fill is laid onto it.
constexpr int kOutlineWidth = 4;
// Pixel width at which text wraps, and the limit renderOverlayText measures each line against.
constexpr Uint32 kWrapWidth = 1024;
constexpr SDL_Color kOutlineColor = {0x00, 0x00, 0x00, 0xFF};

// The longest prefix of text of at most maxBytes bytes that ends on a whole UTF-8 sequence.
size_t utf8PrefixLength(const char* text, size_t maxBytes)
{
    // strnlen reads at most maxBytes + 1 bytes, which is enough to tell whether a cut is needed
    // without scanning a long text to its end.
    const size_t length = strnlen(text, maxBytes + 1);
    if (length <= maxBytes) {
        return length;
    }
    // text[maxBytes] is the first byte that is dropped; if it is a continuation byte, its sequence
    // straddles the cut. Example: "aé" (61 C3 A9) with maxBytes 2 sees A9, backs off to index 1
    // where C3 starts the sequence, and keeps only "a".
    size_t cut = maxBytes;
    // Back off continuation bytes (10xxxxxx) to the start of the sequence that does not fit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut--;
    }
    return cut;
}

// Counts code points by counting every byte that is not a continuation byte, to compare with the
// character count TTF_MeasureUTF8 reports.
size_t utf8CharacterCount(const std::string& text)
{
    size_t count = 0;
    for (unsigned char c : text) {
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// Empty pieces are kept: "a\n" gives "a" and "", and an empty text gives one empty line.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

} // namespace

std::mutex StatsOverlay::s_TtfLock;

// Delegates to the font-data constructor with whatever DataPaths returns for the font file.
StatsOverlay::StatsOverlay() : StatsOverlay(DataPaths::readDataFile(QString::fromLatin1(kFontFileName))) {}

StatsOverlay::StatsOverlay(const QByteArray& fontData) : m_FontData(fontData)
{
    // Point sizes passed to TTF_OpenFontRW when renderOverlay first opens each entry's font.
    m_Entries[OVERLAY_PERFORMANCE].fontSize = 20;
    m_Entries[OVERLAY_PERFORMANCE].color = {0xD0, 0xD0, 0x00, 0xFF};
    m_Entries[OVERLAY_STATUS].fontSize = 36;
    m_Entries[OVERLAY_STATUS].color = {0xCC, 0x00, 0x00, 0xFF};

    // Init runs under s_TtfLock because SDL_ttf's state is process-wide; m_TtfStarted makes the
    // destructor call TTF_Quit only to balance an init that succeeded.
    std::lock_guard<std::mutex> lock(s_TtfLock);
    if (TTF_Init() != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "TTF_Init() failed: %s", TTF_GetError());
        return;
    }
    m_TtfStarted = true;
}

// Fonts are closed before TTF_Quit and while m_FontData, which they read from, is still alive,
// since members are destroyed only after this body.
StatsOverlay::~StatsOverlay()
{
    std::lock_guard<std::mutex> lock(s_TtfLock);
    for (Entry& entry : m_Entries) {
        SDL_FreeSurface(entry.surface.exchange(nullptr));
        if (entry.font != nullptr) {
            TTF_CloseFont(entry.font);
            entry.font = nullptr;
        }
    }
    if (m_TtfStarted) {
        TTF_Quit();
    }
}

bool StatsOverlay::isOverlayEnabled(OverlayType type) const
{
    return m_Entries[type].enabled.load();
}

// Comparing and storing under textLock lets only one of two callers switching the same overlay go
// on; the render happens outside it because renderOverlay takes textLock itself.
void StatsOverlay::setOverlayEnabled(OverlayType type, bool enabled)
{
    Entry& entry = m_Entries[type];
    {
        std::lock_guard<std::mutex> lock(entry.textLock);
        if (entry.enabled.load() == enabled) {
            return;
        }
        entry.enabled.store(enabled);
        // Since hiding empties the text, a re-shown overlay stays blank until new text arrives.
        if (!enabled) {
            entry.text.clear();
        }
    }
    // Hiding renders too: renderOverlay then publishes a null surface and tells the renderer,
    // which clears the picture.
    renderOverlay(type);
}

void StatsOverlay::setOverlayText(OverlayType type, const char* text)
{
    Entry& entry = m_Entries[type];
    {
        std::lock_guard<std::mutex> lock(entry.textLock);
        // Example: with kTextCapacity 1024 at most 1023 bytes are kept, fewer if that would split
        // a UTF-8 sequence.
        entry.text.assign(text, utf8PrefixLength(text, kTextCapacity - 1));
    }
    // Text set while hidden is stored and drawn once setOverlayEnabled shows the overlay.
    if (entry.enabled.load()) {
        renderOverlay(type);
    }
}

std::string StatsOverlay::overlayText(OverlayType type) const
{
    std::lock_guard<std::mutex> lock(m_Entries[type].textLock);
    return m_Entries[type].text;
}

// The exchange gives each rendered surface to exactly one taker; a second call before the next
// render gets null.
SDL_Surface* StatsOverlay::takeOverlaySurface(OverlayType type)
{
    return m_Entries[type].surface.exchange(nullptr);
}

void StatsOverlay::setOverlayRenderer(IFFmpegRenderer* renderer)
{
    std::unique_lock<std::shared_mutex> lock(m_RendererLock);
    m_Renderer = renderer;
}

void StatsOverlay::renderOverlay(OverlayType type)
{
    // The shared lock is held through refreshOverlay below, so setOverlayRenderer cannot swap the
    // renderer mid-render.
    std::shared_lock<std::shared_mutex> rendererLock(m_RendererLock);
    if (m_Renderer == nullptr) {
        // The text waits in the entry and is rendered at the next change.
        return;
    }

    Entry& entry = m_Entries[type];
    SDL_Surface* replaced;
    {
        // Rendering and publishing under one lock keeps the newest surface the one of the newest text.
        std::lock_guard<std::mutex> ttfLock(s_TtfLock);
        // Each entry has its own font because the two overlays use different sizes.
        if (entry.font == nullptr) {
            if (m_FontData.isEmpty()) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL overlay font failed to load");
                return;
            }
            // freesrc 1 makes SDL_ttf close the RWops with the font; the bytes stay owned by
            // m_FontData.
            SDL_RWops* source =
                SDL_RWFromConstMem(m_FontData.constData(), static_cast<int>(m_FontData.size()));
            entry.font = TTF_OpenFontRW(source, 1, entry.fontSize);
            if (entry.font == nullptr) {
                SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "TTF_OpenFont() failed: %s", TTF_GetError());
                return;
            }
        }

        SDL_Surface* surface = nullptr;
        // A hidden overlay publishes null rather than its last picture.
        if (entry.enabled.load()) {
            std::string text;
            {
                std::lock_guard<std::mutex> textLock(entry.textLock);
                // Copied so textLock is not held while rendering.
                text = entry.text;
            }
            surface = renderOverlayText(entry, text);
            if (type == OVERLAY_PERFORMANCE && surface != nullptr) {
                surface = addGraph(surface);
            }
        }
        // Hands back any surface the renderer never took, freed below after the renderer is told.
        replaced = entry.surface.exchange(surface);
    }

    m_Renderer->refreshOverlay(type);
    // A surface the renderer had not taken yet.
    SDL_FreeSurface(replaced);
}

SDL_Surface* StatsOverlay::renderOverlayText(Entry& entry, const std::string& text)
{
    // Empty text yields no surface, the same as a hidden overlay.
    if (text.empty()) {
        return nullptr;
    }

    // A line too long for the wrap width would be broken in two places differently by the two
    // renderings, so such text is drawn once, wrapped, without the outline.
    bool tooWide = false;
    // count is how many characters fit in kWrapWidth; fewer than the line holds means the line
    // would wrap. Example: a 200-character line of which 150 fit sets tooWide.
    for (const std::string& line : splitLines(text)) {
        int extent = 0;
        int count = 0;
        if (TTF_MeasureUTF8(entry.font, line.c_str(), static_cast<int>(kWrapWidth), &extent, &count) == 0 &&
            static_cast<size_t>(count) < utf8CharacterCount(line)) {
            tooWide = true;
            break;
        }
    }
    if (tooWide) {
        return TTF_RenderUTF8_Blended_Wrapped(entry.font, text.c_str(), entry.color, kWrapWidth);
    }

    // The font's outline setting is restored so later renders start from the same state.
    const int previousOutline = TTF_GetFontOutline(entry.font);
    TTF_SetFontOutline(entry.font, kOutlineWidth);
    SDL_Surface* outline =
        TTF_RenderUTF8_Blended_Wrapped(entry.font, text.c_str(), kOutlineColor, kWrapWidth);
    TTF_SetFontOutline(entry.font, 0);
    SDL_Surface* fill = TTF_RenderUTF8_Blended_Wrapped(entry.font, text.c_str(), entry.color, kWrapWidth);
    TTF_SetFontOutline(entry.font, previousOutline);
    if (outline == nullptr || fill == nullptr) {
        SDL_FreeSurface(outline);
        SDL_FreeSurface(fill);
        return nullptr;
    }

    // The outlined rendering is larger by the outline on each side, so offsetting by kOutlineWidth
    // centres the fill over it.
    SDL_Rect offset = {kOutlineWidth, kOutlineWidth, fill->w, fill->h};
    SDL_BlitSurface(fill, nullptr, outline, &offset);
    SDL_FreeSurface(fill);
    return outline;
}

// The first present only sets the reference time; a present at or before the previous one adds no
// sample but still becomes the reference. Example: presents at 1000000 and 1016667 store a frame
// time of 16667.
void StatsOverlay::recordPresent(uint64_t presentedUs)
{
    std::lock_guard<std::mutex> lock(m_GraphLock);
    if (m_LastPresentUs != 0 && presentedUs > m_LastPresentUs) {
        const uint64_t frameTime = presentedUs - m_LastPresentUs;
        m_Graph[m_GraphNext] = {presentedUs, static_cast<uint32_t>(std::min<uint64_t>(frameTime, UINT32_MAX)), 0};
        m_GraphNext = (m_GraphNext + 1) % kGraphSamples;
        // The write index wraps and the count stops at kGraphSamples, so the oldest sample is
        // overwritten once the ring is full.
        m_GraphCount = std::min(m_GraphCount + 1, kGraphSamples);
    }
    m_LastPresentUs = presentedUs;
}

void StatsOverlay::recordDrops(uint64_t nowUs, int count)
{
    if (count <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_GraphLock);
    // A frame time of 0 is how addGraph tells drops from presents.
    m_Graph[m_GraphNext] = {nowUs, 0, static_cast<uint32_t>(count)};
    m_GraphNext = (m_GraphNext + 1) % kGraphSamples;
    m_GraphCount = std::min(m_GraphCount + 1, kGraphSamples);
}

// Called with s_TtfLock held, which fixes the lock order as s_TtfLock then m_GraphLock.
SDL_Surface* StatsOverlay::addGraph(SDL_Surface* text)
{
    GraphSample samples[kGraphSamples];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_GraphLock);
        for (size_t i = 0; i < m_GraphCount; i++) {
            // Copies oldest first. Example: next 5, count 3 reads indices (5 + 1024 - 3) % 1024 =
            // 2, then 3 and 4.
            samples[count++] = m_Graph[(m_GraphNext + kGraphSamples - m_GraphCount + i) % kGraphSamples];
        }
    }
    if (count == 0) {
        return text;
    }

    constexpr int kGap = 4;
    SDL_Surface* out = SDL_CreateRGBSurfaceWithFormat(0, std::max(text->w, kGraphWidth), text->h + kGap + kGraphHeight,
                                                      32, SDL_PIXELFORMAT_ARGB8888);
    if (out == nullptr) {
        return text;
    }
    SDL_FillRect(out, nullptr, SDL_MapRGBA(out->format, 0, 0, 0, 0));
    // BLENDMODE_NONE copies the text's pixels, alpha included, instead of blending them onto the
    // transparent fill.
    SDL_SetSurfaceBlendMode(text, SDL_BLENDMODE_NONE);
    SDL_BlitSurface(text, nullptr, out, nullptr);
    SDL_FreeSurface(text);

    const int top = out->h - kGraphHeight;
    SDL_Rect area = {0, top, kGraphWidth, kGraphHeight};
    SDL_FillRect(out, &area, SDL_MapRGBA(out->format, 0, 0, 0, 0xB0));
    const Uint32 bar = SDL_MapRGBA(out->format, 0xD0, 0xD0, 0x00, 0xFF);
    const Uint32 drop = SDL_MapRGBA(out->format, 0xE0, 0x20, 0x20, 0xFF);
    const Uint32 guide = SDL_MapRGBA(out->format, 0x80, 0x80, 0x80, 0xFF);

    // The newest sample sits at the right edge; each sample takes the columns of its time span.
    const uint64_t end = samples[count - 1].atUs;
    const uint64_t start = end > kGraphSpanUs ? end - kGraphSpanUs : 0;
    const auto columnOf = [&](uint64_t at) {
        return static_cast<int>((at - start) * (kGraphWidth - 1) / kGraphSpanUs);
    };
    // 16667 * 80 / 50000 is 26 after truncation, so the guide sits 26 pixels above the graph's
    // bottom.
    const int guideY = top + kGraphHeight - static_cast<int>(16667 * kGraphHeight / kGraphFullScaleUs);
    SDL_Rect line = {0, guideY, kGraphWidth, 1};
    SDL_FillRect(out, &line, guide);
    for (size_t i = 0; i < count; i++) {
        const GraphSample& s = samples[i];
        if (s.atUs < start || s.frameTimeUs == 0) {
            continue;
        }
        const int x = columnOf(s.atUs);
        SDL_Rect column;
        // Height is scaled to kGraphFullScaleUs with a minimum of one pixel: 25000 gives 40,
        // anything from 50000 up gives the full 80.
        const int h = static_cast<int>(std::max<uint64_t>(
            1, std::min<uint64_t>(s.frameTimeUs, kGraphFullScaleUs) * kGraphHeight / kGraphFullScaleUs));
        // A frame's bar spans back to the previous present, at least one column wide.
        const int from = s.atUs - s.frameTimeUs >= start ? columnOf(s.atUs - s.frameTimeUs) + 1 : 0;
        column = {std::min(from, x), top + kGraphHeight - h, x - std::min(from, x) + 1, h};
        SDL_FillRect(out, &column, bar);
    }
    // Drops over the bars, so that a long frame around them does not hide them.
    for (size_t i = 0; i < count; i++) {
        // Drops are one column wide and the full graph height.
        if (samples[i].atUs >= start && samples[i].frameTimeUs == 0) {
            SDL_Rect column = {columnOf(samples[i].atUs), top, 1, kGraphHeight};
            SDL_FillRect(out, &column, drop);
        }
    }
    return out;
}
