/*
 * Converts an H.264 sequence parameter set between its RBSP bits and the H264Sps fields, through
 * RbspReader and RbspWriter. parse and write walk the syntax in the same order. Scaling lists, HRD
 * and VUI each have a reader and a writer that mirror each other field for field, so a change on
 * one side must be made on the other. Reading rejects truncated data and counts that would index
 * past the fixed arrays. Writing clamps those same counts, so the stored counts cannot push it
 * past those arrays.
 */
#include "H264Sps.h"

#include "RbspCursor.h"

namespace {

// When aspectRatioIdc equals this value, an explicit 16-bit SAR width and height follow in the
// VUI.
constexpr uint32_t kExtendedSar = 255;

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool hasHighProfileFields(uint32_t profileIdc)
{
    // parse and write both branch on this test, so a profile added here changes the read and the
    // written layout together.
    switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

bool readScalingList(RbspReader& r, H264Sps::ScalingList& list, int size)
{
    // Both scales start at 8; once nextScale reaches 0, no further deltas are coded and every
    // remaining entry repeats lastScale.
    int lastScale = 8;
    int nextScale = 8;
    list.codedCount = 0;
    for (int j = 0; j < size; j++) {
        if (nextScale != 0) {
            const int32_t delta = r.se();
            // The range check keeps the delta representable in int8_t; codedCount never exceeds
            // size, at most 64, so it fits deltas.
            if (!r.ok() || delta < -128 || delta > 127) {
                return false;
            }
            list.deltas[list.codedCount++] = static_cast<int8_t>(delta);
            // Example: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, so only one delta is
            // coded; adding 256 keeps the sum nonnegative before the modulo.
            nextScale = (lastScale + delta + 256) % 256;
        }
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
    return r.ok();
}

void writeScalingList(RbspWriter& w, const H264Sps::ScalingList& list)
{
    // Only the stored deltas are written, not the list size, so a list that ended early is
    // reproduced as coded; the clamp keeps reads within deltas.
    const int count = list.codedCount > 64 ? 64 : list.codedCount;
    for (int j = 0; j < count; j++) {
        w.se(list.deltas[j]);
    }
}

bool readHrd(RbspReader& r, H264Sps::Hrd& hrd)
{
    hrd.cpbCntMinus1 = r.ue();
    // Rejecting counts above 31 keeps the loop below within the 32-entry arrays; its own reads are
    // checked once by r.ok() at the end.
    if (!r.ok() || hrd.cpbCntMinus1 > 31) {
        return false;
    }
    hrd.bitRateScale = r.u(4);
    hrd.cpbSizeScale = r.u(4);
    for (uint32_t i = 0; i <= hrd.cpbCntMinus1; i++) {
        hrd.bitRateValueMinus1[i] = r.ue();
        hrd.cpbSizeValueMinus1[i] = r.ue();
        hrd.cbrFlag[i] = r.flag();
    }
    hrd.initialCpbRemovalDelayLengthMinus1 = r.u(5);
    hrd.cpbRemovalDelayLengthMinus1 = r.u(5);
    hrd.dpbOutputDelayLengthMinus1 = r.u(5);
    hrd.timeOffsetLength = r.u(5);
    return r.ok();
}

void writeHrd(RbspWriter& w, const H264Sps::Hrd& hrd)
{
    // Clamped to parse's limit so a count set out of range by a caller cannot index past the
    // arrays.
    const uint32_t count = hrd.cpbCntMinus1 > 31 ? 31 : hrd.cpbCntMinus1;
    w.ue(count);
    w.u(4, hrd.bitRateScale);
    w.u(4, hrd.cpbSizeScale);
    for (uint32_t i = 0; i <= count; i++) {
        w.ue(hrd.bitRateValueMinus1[i]);
        w.ue(hrd.cpbSizeValueMinus1[i]);
        w.flag(hrd.cbrFlag[i]);
    }
    w.u(5, hrd.initialCpbRemovalDelayLengthMinus1);
    w.u(5, hrd.cpbRemovalDelayLengthMinus1);
    w.u(5, hrd.dpbOutputDelayLengthMinus1);
    w.u(5, hrd.timeOffsetLength);
}

bool readVui(RbspReader& r, H264Sps::Vui& vui)
{
    // Fields of a group whose present flag is clear are not read and keep the defaults from
    // parse's reset.
    vui.aspectRatioInfoPresent = r.flag();
    if (vui.aspectRatioInfoPresent) {
        vui.aspectRatioIdc = r.u(8);
        if (vui.aspectRatioIdc == kExtendedSar) {
            vui.sarWidth = r.u(16);
            vui.sarHeight = r.u(16);
        }
    }
    vui.overscanInfoPresent = r.flag();
    if (vui.overscanInfoPresent) {
        vui.overscanAppropriate = r.flag();
    }
    vui.videoSignalTypePresent = r.flag();
    if (vui.videoSignalTypePresent) {
        vui.videoFormat = r.u(3);
        vui.videoFullRange = r.flag();
        vui.colourDescriptionPresent = r.flag();
        if (vui.colourDescriptionPresent) {
            vui.colourPrimaries = r.u(8);
            vui.transferCharacteristics = r.u(8);
            vui.matrixCoefficients = r.u(8);
        }
    }
    vui.chromaLocInfoPresent = r.flag();
    if (vui.chromaLocInfoPresent) {
        vui.chromaSampleLocTypeTopField = r.ue();
        vui.chromaSampleLocTypeBottomField = r.ue();
        // The location types range from 0 to 5; anything larger rejects the SPS.
        if (vui.chromaSampleLocTypeTopField > 5 || vui.chromaSampleLocTypeBottomField > 5) {
            return false;
        }
    }
    vui.timingInfoPresent = r.flag();
    if (vui.timingInfoPresent) {
        vui.numUnitsInTick = r.u(32);
        vui.timeScale = r.u(32);
        vui.fixedFrameRate = r.flag();
    }
    vui.nalHrdPresent = r.flag();
    // readHrd tests the reader state itself, so a truncation before this point also fails here.
    if (vui.nalHrdPresent && !readHrd(r, vui.nalHrd)) {
        return false;
    }
    vui.vclHrdPresent = r.flag();
    if (vui.vclHrdPresent && !readHrd(r, vui.vclHrd)) {
        return false;
    }
    // lowDelayHrd is coded only when at least one HRD is present; writeVui applies the same
    // condition.
    if (vui.nalHrdPresent || vui.vclHrdPresent) {
        vui.lowDelayHrd = r.flag();
    }
    vui.picStructPresent = r.flag();
    vui.bitstreamRestriction = r.flag();
    // These restriction values are not range-checked; only the final r.ok() catches truncation
    // within them.
    if (vui.bitstreamRestriction) {
        vui.motionVectorsOverPicBoundaries = r.flag();
        vui.maxBytesPerPicDenom = r.ue();
        vui.maxBitsPerMbDenom = r.ue();
        vui.log2MaxMvLengthHorizontal = r.ue();
        vui.log2MaxMvLengthVertical = r.ue();
        vui.maxNumReorderFrames = r.ue();
        vui.maxDecFrameBuffering = r.ue();
    }
    return r.ok();
}

// Must emit exactly the fields readVui reads, in the same order and under the same present flags,
// or a parsed SPS would not round-trip.
void writeVui(RbspWriter& w, const H264Sps::Vui& vui)
{
    w.flag(vui.aspectRatioInfoPresent);
    if (vui.aspectRatioInfoPresent) {
        w.u(8, vui.aspectRatioIdc);
        if (vui.aspectRatioIdc == kExtendedSar) {
            w.u(16, vui.sarWidth);
            w.u(16, vui.sarHeight);
        }
    }
    w.flag(vui.overscanInfoPresent);
    if (vui.overscanInfoPresent) {
        w.flag(vui.overscanAppropriate);
    }
    w.flag(vui.videoSignalTypePresent);
    if (vui.videoSignalTypePresent) {
        w.u(3, vui.videoFormat);
        w.flag(vui.videoFullRange);
        w.flag(vui.colourDescriptionPresent);
        if (vui.colourDescriptionPresent) {
            w.u(8, vui.colourPrimaries);
            w.u(8, vui.transferCharacteristics);
            w.u(8, vui.matrixCoefficients);
        }
    }
    w.flag(vui.chromaLocInfoPresent);
    if (vui.chromaLocInfoPresent) {
        w.ue(vui.chromaSampleLocTypeTopField);
        w.ue(vui.chromaSampleLocTypeBottomField);
    }
    w.flag(vui.timingInfoPresent);
    if (vui.timingInfoPresent) {
        w.u(32, vui.numUnitsInTick);
        w.u(32, vui.timeScale);
        w.flag(vui.fixedFrameRate);
    }
    w.flag(vui.nalHrdPresent);
    if (vui.nalHrdPresent) {
        writeHrd(w, vui.nalHrd);
    }
    w.flag(vui.vclHrdPresent);
    if (vui.vclHrdPresent) {
        writeHrd(w, vui.vclHrd);
    }
    if (vui.nalHrdPresent || vui.vclHrdPresent) {
        w.flag(vui.lowDelayHrd);
    }
    w.flag(vui.picStructPresent);
    w.flag(vui.bitstreamRestriction);
    if (vui.bitstreamRestriction) {
        w.flag(vui.motionVectorsOverPicBoundaries);
        w.ue(vui.maxBytesPerPicDenom);
        w.ue(vui.maxBitsPerMbDenom);
        w.ue(vui.log2MaxMvLengthHorizontal);
        w.ue(vui.log2MaxMvLengthVertical);
        w.ue(vui.maxNumReorderFrames);
        w.ue(vui.maxDecFrameBuffering);
    }
}

int scalingListCount(uint32_t chromaFormatIdc)
{
    // Chroma format 3 adds four 64-entry lists to the six 16-entry and two 64-entry lists, for 12
    // in total.
    return chromaFormatIdc != 3 ? 8 : 12;
}

} // namespace

bool H264Sps::parse(const uint8_t* rbsp, size_t size, H264Sps& sps)
{
    // Resetting first means fields absent from this bitstream hold defaults rather than values
    // from a previous parse; a failed parse leaves a partly filled result.
    sps = H264Sps();
    RbspReader r(rbsp, size);

    sps.profileIdc = r.u(8);
    sps.constraintFlags = r.u(8);
    sps.levelIdc = r.u(8);
    sps.seqParameterSetId = r.ue();
    // r.ok() is tested before each range check, so a value read past the end is never taken for a
    // valid one.
    if (!r.ok() || sps.seqParameterSetId > 31) {
        return false;
    }

    if (hasHighProfileFields(sps.profileIdc)) {
        sps.chromaFormatIdc = r.ue();
        if (!r.ok() || sps.chromaFormatIdc > 3) {
            return false;
        }
        if (sps.chromaFormatIdc == 3) {
            // This flag is coded only for chroma format 3; otherwise it stays false.
            sps.separateColourPlane = r.flag();
        }
        sps.bitDepthLumaMinus8 = r.ue();
        sps.bitDepthChromaMinus8 = r.ue();
        // Bit depths of 8 to 14 give minus-8 values of 0 to 6.
        if (!r.ok() || sps.bitDepthLumaMinus8 > 6 || sps.bitDepthChromaMinus8 > 6) {
            return false;
        }
        sps.qpprimeYZeroTransformBypass = r.flag();
        sps.seqScalingMatrixPresent = r.flag();
        if (sps.seqScalingMatrixPresent) {
            for (int i = 0; i < scalingListCount(sps.chromaFormatIdc); i++) {
                ScalingList& list = sps.scalingLists[i];
                list.present = r.flag();
                // Lists 0 to 5 have 16 entries and the rest 64; a list whose present flag is clear
                // keeps codedCount 0.
                if (list.present && !readScalingList(r, list, i < 6 ? 16 : 64)) {
                    return false;
                }
            }
        }
    }

    sps.log2MaxFrameNumMinus4 = r.ue();
    sps.picOrderCntType = r.ue();
    // Capping log2MaxFrameNumMinus4 at 12 limits frame_num to 16 bits, and picOrderCntType has
    // only the values 0 to 2.
    if (!r.ok() || sps.log2MaxFrameNumMinus4 > 12 || sps.picOrderCntType > 2) {
        return false;
    }
    // Type 2 carries no extra fields, so only types 0 and 1 read more.
    if (sps.picOrderCntType == 0) {
        sps.log2MaxPicOrderCntLsbMinus4 = r.ue();
        if (!r.ok() || sps.log2MaxPicOrderCntLsbMinus4 > 12) {
            return false;
        }
    } else if (sps.picOrderCntType == 1) {
        sps.deltaPicOrderAlwaysZero = r.flag();
        sps.offsetForNonRefPic = r.se();
        sps.offsetForTopToBottomField = r.se();
        sps.numRefFramesInPicOrderCntCycle = r.ue();
        // A cycle of at most 255 keeps the loop below within the 256-entry offsetForRefFrame.
        if (!r.ok() || sps.numRefFramesInPicOrderCntCycle > 255) {
            return false;
        }
        for (uint32_t i = 0; i < sps.numRefFramesInPicOrderCntCycle; i++) {
            sps.offsetForRefFrame[i] = r.se();
        }
    }
    // These fields are not range-checked; truncation within them is caught by the r.ok() below
    // before the VUI is read.
    sps.maxNumRefFrames = r.ue();
    sps.gapsInFrameNumValueAllowed = r.flag();
    sps.picWidthInMbsMinus1 = r.ue();
    sps.picHeightInMapUnitsMinus1 = r.ue();
    sps.frameMbsOnly = r.flag();
    if (!sps.frameMbsOnly) {
        sps.mbAdaptiveFrameField = r.flag();
    }
    sps.direct8x8Inference = r.flag();
    sps.frameCropping = r.flag();
    if (sps.frameCropping) {
        sps.frameCropLeftOffset = r.ue();
        sps.frameCropRightOffset = r.ue();
        sps.frameCropTopOffset = r.ue();
        sps.frameCropBottomOffset = r.ue();
    }
    sps.vuiParametersPresent = r.flag();
    if (!r.ok()) {
        return false;
    }
    // readVui fails on its own range checks; the final r.ok() catches a VUI that ran past the
    // data.
    if (sps.vuiParametersPresent && !readVui(r, sps.vui)) {
        return false;
    }
    return r.ok();
}

size_t H264Sps::write(uint8_t* out, size_t capacity) const
{
    RbspWriter w(out, capacity);

    // The order below must match parse element for element; any difference shifts every later bit.
    w.u(8, profileIdc);
    w.u(8, constraintFlags);
    w.u(8, levelIdc);
    w.ue(seqParameterSetId);
    if (hasHighProfileFields(profileIdc)) {
        w.ue(chromaFormatIdc);
        if (chromaFormatIdc == 3) {
            w.flag(separateColourPlane);
        }
        w.ue(bitDepthLumaMinus8);
        w.ue(bitDepthChromaMinus8);
        w.flag(qpprimeYZeroTransformBypass);
        w.flag(seqScalingMatrixPresent);
        if (seqScalingMatrixPresent) {
            for (int i = 0; i < scalingListCount(chromaFormatIdc); i++) {
                w.flag(scalingLists[i].present);
                if (scalingLists[i].present) {
                    writeScalingList(w, scalingLists[i]);
                }
            }
        }
    }
    w.ue(log2MaxFrameNumMinus4);
    w.ue(picOrderCntType);
    if (picOrderCntType == 0) {
        w.ue(log2MaxPicOrderCntLsbMinus4);
    } else if (picOrderCntType == 1) {
        w.flag(deltaPicOrderAlwaysZero);
        w.se(offsetForNonRefPic);
        w.se(offsetForTopToBottomField);
        // Clamped to the 255 that parse accepts, so the written count matches the entries written
        // and the loop stays within offsetForRefFrame.
        const uint32_t cycle = numRefFramesInPicOrderCntCycle > 255 ? 255 : numRefFramesInPicOrderCntCycle;
        w.ue(cycle);
        for (uint32_t i = 0; i < cycle; i++) {
            w.se(offsetForRefFrame[i]);
        }
    }
    w.ue(maxNumRefFrames);
    w.flag(gapsInFrameNumValueAllowed);
    w.ue(picWidthInMbsMinus1);
    w.ue(picHeightInMapUnitsMinus1);
    w.flag(frameMbsOnly);
    if (!frameMbsOnly) {
        w.flag(mbAdaptiveFrameField);
    }
    w.flag(direct8x8Inference);
    w.flag(frameCropping);
    if (frameCropping) {
        w.ue(frameCropLeftOffset);
        w.ue(frameCropRightOffset);
        w.ue(frameCropTopOffset);
        w.ue(frameCropBottomOffset);
    }
    w.flag(vuiParametersPresent);
    if (vuiParametersPresent) {
        writeVui(w, vui);
    }
    // If any write did not fit, w.ok() is false and 0 is returned, so callers test for 0 rather
    // than receive a partial length.
    w.trailingBits();
    return w.ok() ? w.bytesWritten() : 0;
}
