/*
 * Works out, before a stream starts, which video formats to offer and in what order, and gathers
 * warnings or one blocking error. run resets m_Result, orders the formats from preferences and
 * decoder probes, then checks host and client support. Those checks narrow the list and may lower
 * the resolution, and the result is then moved out. A probe builds a test-only decoder on
 * m_TestWindow at the current size and frame rate and reports none, software or hardware. Every
 * step edits the same m_Result.formats, so later checks see the drops of earlier ones.
 */
#include "LaunchChecker.h"

#include <streaming/audio/AudioOutput.h>
#include <streaming/mappings/GamepadMappings.h>
#include <streaming/video/FFmpegVideoDecoder.h>

#include <preferences/StreamingPreferences.h>

#include <QCoreApplication>

namespace {

// The texts keep the session's translation context, where they were first translated.
QString tr(const char* text)
{
    return QCoreApplication::translate("Session", text);
}

// Forcing a codec keeps only that codec's formats; AV1 keeps HEVC as a fallback until the host's
// AV1 support is known.
constexpr int kAllButH264 = ~VFMT_MASK_H264;
// Each constant is a codec mask's complement, so dropFormats with it keeps only that codec.
constexpr int kAllButHevc = ~VFMT_MASK_HEVC;
constexpr int kAllButAv1 = ~VFMT_MASK_AV1;
// Used when AV1 is forced, keeping both AV1 and HEVC formats.
constexpr int kAllButHevcAndAv1 = ~(VFMT_MASK_HEVC | VFMT_MASK_AV1);

} // namespace

LaunchChecker::LaunchChecker(const StreamingPreferences& preferences, const Host& host, bool appCollectorGame,
                             SDL_Window* testWindow)
    : m_Preferences(preferences), m_Host(host), m_AppCollectorGame(appCollectorGame), m_TestWindow(testWindow)
{
}

int LaunchChecker::probeDecoder(SDL_Window* testWindow, int decoderSelection, int videoFormat, int width,
                                int height, int fps)
{
    DECODER_PARAMETERS params;
    params.window = testWindow;
    params.videoDecoderSelection = decoderSelection;
    params.rendererSelection = RS_PROBE_ONLY;
    params.videoFormat = videoFormat;
    params.width = width;
    params.height = height;
    params.frameRate = fps;
    params.testOnly = true;
    // A null decoder means no decoder at all could be made for this format and size, reported as
    // PROBE_NONE.
    const std::unique_ptr<IVideoDecoder> decoder = FFmpegVideoDecoder::create(params);
    if (!decoder) {
        return PROBE_NONE;
    }
    return decoder->usesHardwareDecoding() ? PROBE_HARDWARE : PROBE_SOFTWARE;
}

int LaunchChecker::probe(int decoderSelection, int videoFormat)
{
    // Uses m_Result's size, which checkLaunchConditions may lower to 1920x1080; probes after that
    // test the lowered size.
    return probeDecoder(m_TestWindow, decoderSelection, videoFormat, m_Result.width, m_Result.height, m_Fps);
}

LaunchChecker::Result LaunchChecker::run(int width, int height, int fps, int audioLayoutCode)
{
    // Reset on each run, since m_Result is moved out at the end.
    m_Result = Result{};
    m_Result.width = width;
    m_Result.height = height;
    m_Fps = fps;
    m_AudioLayoutCode = audioLayoutCode;

    // Ordering comes first, so the checks see the preferred format at the front.
    orderFormats();
    checkLaunchConditions();
    // A failed check shows only through m_Result.error, which is set before every false return.
    return std::move(m_Result);
}

void LaunchChecker::orderFormats()
{
    VideoFormatList& formats = m_Result.formats;
    // Each 10-bit or 4:4:4 variant before its plain sibling; AV1, then HEVC, then H.264.
    formats = VideoFormatList{VFMT_AV1_444_10BIT, VFMT_AV1_10BIT, VFMT_HEVC_444_10BIT, VFMT_HEVC_10BIT,
                              VFMT_AV1_444,       VFMT_AV1,       VFMT_HEVC_444,       VFMT_HEVC,
                              VFMT_H264_444,      VFMT_H264};

    switch (m_Preferences.videoCodecConfig()) {
    case StreamingPreferences::VCC_FORCE_H264:
        formats.dropFormats(kAllButH264);
        break;
    case StreamingPreferences::VCC_FORCE_HEVC:
    case StreamingPreferences::VCC_FORCE_HEVC_HDR_DEPRECATED:
        // The deprecated HEVC HDR setting is treated exactly like forced HEVC.
        formats.dropFormats(kAllButHevc);
        break;
    case StreamingPreferences::VCC_FORCE_AV1:
        formats.dropFormats(kAllButHevcAndAv1);
        break;
    default:
        // Only the automatic codec setting probes decoders while ordering.
        orderFormatsForAutomaticCodec();
        break;
    }

    if (!m_Preferences.enableYUV444()) {
        formats.dropFormats(VFMT_MASK_YUV444);
    } else {
        // Every format outside the 4:4:4 mask moves back, so the 4:4:4 formats lead.
        formats.moveFormatsToEnd(~VFMT_MASK_YUV444);
    }
    if (!m_Preferences.enableHdr()) {
        formats.dropFormats(VFMT_MASK_10BIT);
    } else {
        // Applied after the 4:4:4 step, so with both on, the 10-bit formats end up at the very
        // front.
        formats.moveFormatsToEnd(~VFMT_MASK_10BIT);
    }
}

void LaunchChecker::orderFormatsForAutomaticCodec()
{
    VideoFormatList& formats = m_Result.formats;
    const bool hdr = m_Preferences.enableHdr();
    const bool yuv444 = m_Preferences.enableYUV444();
    const int selection = m_Preferences.videoDecoderSelection();

    // Hardware HEVC decoding is the best all-round choice; when the GPU can't do it, AV1 is tried
    // before HEVC, and what only decodes in software goes to the end.
    const int hevcFormat = hdr && yuv444 ? VFMT_HEVC_444_10BIT
                           : hdr         ? VFMT_HEVC_10BIT
                           : yuv444      ? VFMT_HEVC_444
                                         : VFMT_HEVC;
    // The probe format follows the HDR and 4:4:4 preferences. A GPU that decodes plain HEVC in
    // hardware but not 10-bit HEVC does not count as hardware here.
    const int hevcResult = probe(selection, hevcFormat);
    if (hevcResult == PROBE_HARDWARE) {
        // With hardware HEVC, AV1 goes to the very end, behind H.264 too.
        formats.moveFormatsToEnd(VFMT_MASK_AV1);
        return;
    }

    // Reached only when HEVC in the wanted form has no decoder at all and HDR is on.
    if (hevcResult == PROBE_NONE && hdr) {
        // No 10-bit HEVC decoder at all: HDR rests on AV1, else on nothing.
        formats.dropFormats(VFMT_HEVC_10BIT | VFMT_HEVC_444_10BIT);
        if (probe(selection, yuv444 ? VFMT_AV1_444_10BIT : VFMT_AV1_10BIT) == PROBE_NONE) {
            formats.dropFormats(VFMT_AV1_10BIT | VFMT_AV1_444_10BIT);
            // With no 10-bit decoder for either codec, plain HEVC is probed; if it decodes in
            // hardware it leads, as above.
            if (probe(selection, yuv444 ? VFMT_HEVC_444 : VFMT_HEVC) == PROBE_HARDWARE) {
                formats.moveFormatsToEnd(VFMT_MASK_AV1);
                return;
            }
        }
    }

    // Forced software decoding with HDR keeps the starting order, AV1 first.
    if (selection == VDS_FORCE_SOFTWARE && hdr) {
        return;
    }
    // HEVC without hardware decoding goes last, giving AV1, then H.264, then HEVC.
    formats.moveFormatsToEnd(VFMT_MASK_HEVC);
    if (hdr) {
        // With HDR, AV1 stays first without another probe, since only AV1 and HEVC have 10-bit
        // formats.
        return;
    }
    // Without HDR, AV1 stays first only if it decodes in hardware. Otherwise the order becomes
    // H.264, HEVC, AV1.
    if (probe(selection, yuv444 ? VFMT_AV1_444 : VFMT_AV1) != PROBE_HARDWARE) {
        formats.moveFormatsToEnd(VFMT_MASK_AV1);
    }
}

// False, with the error set, when the stream cannot start.
bool LaunchChecker::checkLaunchConditions()
{
    VideoFormatList& formats = m_Result.formats;
    QStringList& warnings = m_Result.warnings;
    const int codec = m_Preferences.videoCodecConfig();
    const int selection = m_Preferences.videoDecoderSelection();
    const uint32_t codecModes = m_Host.codecModes;
    // The host encodes HEVC at all only when its HEVC luma-pixel limit is non-zero.
    const bool hostHasHevc = m_Host.maxLumaPixelsHevc != 0;

    if (!m_Host.serverVersionSupported) {
        m_Result.error = tr("The version of GeForce Experience on %1 is not supported by this build of "
                            "Vantorell. You must update Vantorell to stream from %1.")
                             .arg(m_Host.name);
        // An unsupported host version stops the launch before any warning is gathered.
        return false;
    }

    if (m_Preferences.absoluteMouseMode() && !m_AppCollectorGame) {
        warnings.append(
            tr("Your selection to enable remote desktop mouse mode may cause problems in games."));
    }

    if (selection == VDS_FORCE_SOFTWARE) {
        warnings.append(
            tr("Your settings selection to force software decoding may cause poor streaming performance."));
    }

    // Forced-codec drops come first, so checkH264 can see whether only H.264 is left.
    checkForcedCodecs();
    checkH264();
    if (m_Preferences.enableHdr()) {
        checkHdr();
    }
    if (m_Preferences.enableYUV444()) {
        checkYuv444();
    }

    // An empty version, or one starting with "2.", caps streams 3840 or more wide. For example,
    // 3840x2160 becomes 1920x1080, and later probes use that size.
    if (m_Result.width >= 3840 &&
        (m_Host.gfeVersion.isEmpty() || m_Host.gfeVersion.startsWith(QStringLiteral("2.")))) {
        warnings.append(tr("GeForce Experience 3.0 or higher is required for 4K streaming."));
        m_Result.width = 1920;
        m_Result.height = 1080;
    }

    // Audio layout problems only warn; the stream still starts.
    switch (AudioOutput::checkAudioLayout(m_AudioLayoutCode)) {
    case AudioOutput::LAYOUT_FELL_BACK_TO_STEREO:
        warnings.append(
            tr("Your selected surround sound setting is not supported by the current audio device."));
        break;
    case AudioOutput::LAYOUT_UNAVAILABLE:
        warnings.append(tr("Failed to open audio device. Audio will be unavailable during this session."));
        break;
    default:
        break;
    }

    if (!GamepadMappings::listUnmappedGamepads().isEmpty()) {
        warnings.append(
            tr("An attached gamepad has no mapping and won't be usable. Visit the Vantorell help to "
               "resolve this."));
    }

    if (formats.isEmpty()) {
        // An emptied list gets H.264 back, so formats.first() below always has a value.
        formats.append(VFMT_H264);
    }

    // Over 4096 in either dimension, with m_Host.isNvidiaSoftware set, the host must offer HEVC
    // Main10 and a non-H.264 format must remain. For example, 5120x1440 with only H.264 left
    // fails.
    if ((m_Result.width > 4096 || m_Result.height > 4096) && m_Host.isNvidiaSoftware) {
        const bool hostHevcMain10 = hostHasHevc && (codecModes & SCM_HEVC_MAIN10) != 0;
        // The message names the cause: with Main10 on the host, the list must have held only
        // H.264.
        if (!(hostHevcMain10 && formats.containsAny(~VFMT_MASK_H264))) {
            m_Result.error =
                hostHevcMain10
                    ? tr("Video resolutions over 4K are not supported by the H.264 codec.")
                    : tr("Your host PC's GPU doesn't support streaming video resolutions over 4K.");
            return false;
        }
    }

    // Forced hardware decoding is checked on the first format only, and only when no 10-bit format
    // remains.
    if (selection == VDS_FORCE_HARDWARE && !formats.containsAny(VFMT_MASK_10BIT) &&
        probe(selection, formats.first()) != PROBE_HARDWARE) {
        m_Result.error = codec == StreamingPreferences::VCC_AUTO
                             ? tr("Your selection to force hardware decoding cannot be satisfied due to "
                                  "missing hardware decoding support on this PC's GPU.")
                             : tr("Your codec selection and force hardware decoding setting are not "
                                  "compatible. This PC's GPU lacks support for decoding your chosen codec.");
        return false;
    }

    return true;
}

// AV1 and HEVC alike: a codec the host can't encode goes, forcing one the GPU can't decode warns of
// software decoding, and a forced codec keeps only its own formats.
void LaunchChecker::checkForcedCodecs()
{
    VideoFormatList& formats = m_Result.formats;
    const int codec = m_Preferences.videoCodecConfig();
    const int selection = m_Preferences.videoDecoderSelection();
    const bool hdr = m_Preferences.enableHdr();

    // Shared by AV1 and HEVC; it does nothing once that codec's formats are already gone.
    const auto checkForcedCodec = [&](int codecMask, int forcedCodec, bool hostEncodes, int probeFormat,
                                      int droppedWhenForced, const QString& hostLacksCodec,
                                      const QString& softwareDecoding) {
        if (!formats.containsAny(codecMask)) {
            return;
        }
        // A host that cannot encode the codec loses all of its formats, but the warning appears
        // only when that codec was forced.
        if (!hostEncodes) {
            if (codec == forcedCodec) {
                m_Result.warnings.append(hostLacksCodec);
            }
            formats.dropFormats(codecMask);
            return;
        }
        // The software-decoding warning needs a forced codec, no HDR and automatic decoder choice,
        // and probes the plain 8-bit format.
        if (!hdr && selection == VDS_AUTO && codec != StreamingPreferences::VCC_AUTO &&
            probe(VDS_AUTO, probeFormat) != PROBE_HARDWARE) {
            m_Result.warnings.append(softwareDecoding);
        }
        if (codec == forcedCodec) {
            // Forcing then keeps only that codec. For AV1 this drops the HEVC fallback kept while
            // ordering, but only once the host is known to encode AV1.
            formats.dropFormats(droppedWhenForced);
        }
    };
    // AV1 runs first and is judged by the host's AV1 modes mapped onto the list; HEVC is judged
    // only by a non-zero luma limit.
    checkForcedCodec(VFMT_MASK_AV1, StreamingPreferences::VCC_FORCE_AV1,
                     formats.formatsSupportedByHost(m_Host.codecModes & SCM_MASK_AV1) != 0, VFMT_AV1,
                     kAllButAv1, tr("Your host software or GPU doesn't support encoding AV1."),
                     tr("Using software decoding due to your selection to force AV1 without GPU "
                        "support. This may cause poor streaming performance."));
    checkForcedCodec(VFMT_MASK_HEVC, StreamingPreferences::VCC_FORCE_HEVC, m_Host.maxLumaPixelsHevc != 0,
                     VFMT_HEVC, kAllButHevc, tr("Your host PC doesn't support encoding HEVC."),
                     tr("Using software decoding due to your selection to force HEVC without GPU "
                        "support. This may cause poor streaming performance."));
}

void LaunchChecker::checkH264()
{
    const int codec = m_Preferences.videoCodecConfig();
    const int selection = m_Preferences.videoDecoderSelection();
    // Goes on only when nothing but H.264 remains, decoding is automatic and H.264 has no hardware
    // decoder.
    if (m_Result.formats.containsAny(~VFMT_MASK_H264) || selection != VDS_AUTO ||
        probe(VDS_AUTO, VFMT_H264) == PROBE_HARDWARE) {
        return;
    }
    const QString noH264 =
        tr("Your client GPU doesn't support H.264 decoding. This may cause poor streaming performance.");
    if (codec == StreamingPreferences::VCC_FORCE_H264) {
        m_Result.warnings.append(
            tr("Using software decoding due to your selection to force H.264 without GPU "
               "support. This may cause poor streaming performance."));
    } else if (m_Host.maxLumaPixelsHevc == 0) {
        // The host has no HEVC, so lacking H.264 hardware is the whole story.
        m_Result.warnings.append(noH264);
    } else if (probe(selection, VFMT_HEVC) == PROBE_HARDWARE) {
        // The client decodes HEVC in hardware, so the problem is a codec mismatch between host and
        // client.
        m_Result.warnings.append(
            tr("Your host PC and client PC don't support the same video codecs. This may "
               "cause poor streaming performance."));
    } else {
        m_Result.warnings.append(noH264);
    }
}

void LaunchChecker::checkHdr()
{
    VideoFormatList& formats = m_Result.formats;
    QStringList& warnings = m_Result.warnings;
    const int codec = m_Preferences.videoCodecConfig();
    const int selection = m_Preferences.videoDecoderSelection();
    const uint32_t codecModes = m_Host.codecModes;

    if (codec == StreamingPreferences::VCC_FORCE_H264) {
        warnings.append(tr("HDR is not supported using the H.264 codec."));
        // Forced H.264 removes every 10-bit format.
        formats.dropFormats(VFMT_MASK_10BIT);
    } else if (!formats.containsAny(VFMT_MASK_10BIT)) {
        // Nothing 10-bit is left to play HDR, so this only warns and drops nothing.
        warnings.append(tr("This PC's GPU doesn't support 10-bit HEVC or AV1 decoding for HDR streaming."));
    } else if (formats.formatsSupportedByHost(codecModes & SCM_MASK_10BIT) == 0) {
        // The host encodes none of the 10-bit formats in the list.
        warnings.append(tr("Your host PC doesn't support HDR streaming."));
        formats.dropFormats(VFMT_MASK_10BIT);
    } else if (codec != StreamingPreferences::VCC_AUTO) {
        // Only forced codecs probe here; the automatic setting already probed 10-bit formats while
        // ordering.
        const QString softwareHdr = tr("Using software decoding due to your selection to force HDR without "
                                       "GPU support. This may cause poor streaming performance.");
        // AV1 before HEVC; one software-decoding warning covers both.
        bool warnedSoftware = false;
        // Skips a Main10 format the host cannot encode. A missing decoder warns and drops that
        // format, and software decoding warns once unless software was forced.
        const auto checkMain10 = [&](uint32_t hostMode, int format, const QString& noDecoder) {
            if (formats.formatsSupportedByHost(codecModes & hostMode) == 0) {
                return;
            }
            const int result = probe(selection, format);
            if (result == PROBE_NONE) {
                warnings.append(noDecoder);
                formats.dropFormats(format);
            } else if (result == PROBE_SOFTWARE && selection != VDS_FORCE_SOFTWARE && !warnedSoftware) {
                warnings.append(softwareHdr);
                warnedSoftware = true;
            }
        };
        checkMain10(SCM_AV1_MAIN10, VFMT_AV1_10BIT,
                    tr("This PC's GPU doesn't support AV1 Main10 decoding for HDR streaming."));
        checkMain10(SCM_HEVC_MAIN10, VFMT_HEVC_10BIT,
                    tr("This PC's GPU doesn't support HEVC Main10 decoding for HDR streaming."));
    }

    // A last pass in case 10-bit formats remain but the host encodes none of the list's 10-bit
    // ones: all of them go.
    if (formats.containsAny(VFMT_MASK_10BIT) &&
        (formats.formatsSupportedByHost(codecModes) & VFMT_MASK_10BIT) == 0) {
        warnings.append(tr("Your host PC and client PC don't support the same HDR video codecs."));
        formats.dropFormats(VFMT_MASK_10BIT);
    }
}

void LaunchChecker::checkYuv444()
{
    VideoFormatList& formats = m_Result.formats;
    QStringList& warnings = m_Result.warnings;
    const int selection = m_Preferences.videoDecoderSelection();
    const uint32_t codecModes = m_Host.codecModes;

    // A host with no 4:4:4 mode loses every 4:4:4 format.
    if ((codecModes & SCM_MASK_YUV444) == 0) {
        warnings.append(tr("Your host PC doesn't support YUV 4:4:4 streaming."));
        formats.dropFormats(VFMT_MASK_YUV444);
        return;
    }
    // Drops every format the host cannot encode, not just the 4:4:4 ones.
    formats.dropFormats(~formats.formatsSupportedByHost(codecModes));
    // If the front format is not 4:4:4, the preferred codec has no 4:4:4 mode on the host.
    if (!formats.isEmpty() && !(formats.first() & VFMT_MASK_YUV444)) {
        warnings.append(tr("Your host PC doesn't support YUV 4:4:4 streaming for selected video codec."));
        return;
    }
    // Forced software decoding needs no probe.
    if (selection == VDS_FORCE_SOFTWARE) {
        return;
    }
    // Walks the leading 4:4:4 formats until a hardware decoder is found. Automatic decoding warns
    // and stops at the first miss, while forced hardware removes that format and tries the next.
    // For example, AV1 4:4:4 without hardware is removed, and HEVC 4:4:4 with hardware then leads.
    while (!formats.isEmpty() && (formats.first() & VFMT_MASK_YUV444)) {
        if (probe(selection, formats.first()) == PROBE_HARDWARE) {
            break;
        }
        if (selection != VDS_FORCE_HARDWARE) {
            warnings.append(tr("Using software decoding due to your selection to force YUV 4:4:4 "
                               "without GPU support. This may cause poor streaming performance."));
            break;
        }
        formats.removeFirst();
    }
    // The removals left a non-4:4:4 format in front: the GPU decodes none of the host's 4:4:4
    // formats.
    if (!formats.isEmpty() && !(formats.first() & VFMT_MASK_YUV444)) {
        warnings.append(tr("This PC's GPU doesn't support YUV 4:4:4 decoding for selected video codec."));
    }
}
