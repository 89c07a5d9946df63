#pragma once

#include <cstddef>
#include <cstdint>

// One H.264 sequence parameter set, every syntax element kept so that writing it back reproduces
// the original bits except for the fields a caller changed. Scaling lists keep their coded deltas
// for the same reason. Plain value type; any thread.
struct H264Sps
{
    struct Hrd
    {
        uint32_t cpbCntMinus1 = 0; // 0..31
        uint32_t bitRateScale = 0;
        uint32_t cpbSizeScale = 0;
        uint32_t bitRateValueMinus1[32] = {};
        uint32_t cpbSizeValueMinus1[32] = {};
        bool cbrFlag[32] = {};
        uint32_t initialCpbRemovalDelayLengthMinus1 = 23;
        uint32_t cpbRemovalDelayLengthMinus1 = 23;
        uint32_t dpbOutputDelayLengthMinus1 = 23;
        uint32_t timeOffsetLength = 24;
    };

    struct Vui
    {
        bool aspectRatioInfoPresent = false;
        uint32_t aspectRatioIdc = 0;
        uint32_t sarWidth = 0;
        uint32_t sarHeight = 0;
        bool overscanInfoPresent = false;
        bool overscanAppropriate = false;
        bool videoSignalTypePresent = false;
        uint32_t videoFormat = 5;
        bool videoFullRange = false;
        bool colourDescriptionPresent = false;
        uint32_t colourPrimaries = 2;
        uint32_t transferCharacteristics = 2;
        uint32_t matrixCoefficients = 2;
        bool chromaLocInfoPresent = false;
        uint32_t chromaSampleLocTypeTopField = 0;
        uint32_t chromaSampleLocTypeBottomField = 0;
        bool timingInfoPresent = false;
        uint32_t numUnitsInTick = 0;
        uint32_t timeScale = 0;
        bool fixedFrameRate = false;
        bool nalHrdPresent = false;
        Hrd nalHrd;
        bool vclHrdPresent = false;
        Hrd vclHrd;
        bool lowDelayHrd = false;
        bool picStructPresent = false;
        bool bitstreamRestriction = false;
        bool motionVectorsOverPicBoundaries = false;
        uint32_t maxBytesPerPicDenom = 0;
        uint32_t maxBitsPerMbDenom = 0;
        uint32_t log2MaxMvLengthHorizontal = 0;
        uint32_t log2MaxMvLengthVertical = 0;
        uint32_t maxNumReorderFrames = 0;
        uint32_t maxDecFrameBuffering = 0;
    };

    struct ScalingList
    {
        bool present = false;
        // The coded delta_scale values; decoding stops at the first zero next scale, so fewer than
        // the list size may be coded.
        uint8_t codedCount = 0;
        int8_t deltas[64] = {};
    };

    uint32_t profileIdc = 0;
    uint32_t constraintFlags = 0; // constraint_set0..5 and the two reserved bits, as coded
    uint32_t levelIdc = 0;
    uint32_t seqParameterSetId = 0; // 0..31
    uint32_t chromaFormatIdc = 1;   // 0..3
    bool separateColourPlane = false;
    uint32_t bitDepthLumaMinus8 = 0;
    uint32_t bitDepthChromaMinus8 = 0;
    bool qpprimeYZeroTransformBypass = false;
    bool seqScalingMatrixPresent = false;
    ScalingList scalingLists[12];
    uint32_t log2MaxFrameNumMinus4 = 0; // 0..12
    uint32_t picOrderCntType = 0;       // 0..2
    uint32_t log2MaxPicOrderCntLsbMinus4 = 0;
    bool deltaPicOrderAlwaysZero = false;
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    uint32_t numRefFramesInPicOrderCntCycle = 0; // 0..255
    int32_t offsetForRefFrame[256] = {};
    uint32_t maxNumRefFrames = 0;
    bool gapsInFrameNumValueAllowed = false;
    uint32_t picWidthInMbsMinus1 = 0;
    uint32_t picHeightInMapUnitsMinus1 = 0;
    bool frameMbsOnly = true;
    bool mbAdaptiveFrameField = false;
    bool direct8x8Inference = false;
    bool frameCropping = false;
    uint32_t frameCropLeftOffset = 0;
    uint32_t frameCropRightOffset = 0;
    uint32_t frameCropTopOffset = 0;
    uint32_t frameCropBottomOffset = 0;
    bool vuiParametersPresent = false;
    Vui vui;

    // Reads the RBSP of an SPS (after the NAL header byte, emulation prevention removed). False for
    // truncated data or a value outside the range the standard allows.
    static bool parse(const uint8_t* rbsp, size_t size, H264Sps& out);

    // Writes the RBSP, trailing bits included. Returns the length, or 0 when it does not fit.
    size_t write(uint8_t* out, size_t capacity) const;

    // A bound on write()'s output length, whatever the field values.
    static constexpr size_t maxRbspSize = 8192;
};
