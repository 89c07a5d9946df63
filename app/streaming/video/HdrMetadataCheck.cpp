/*
 * Checks HDR_METADATA fields against fixed ranges in a set order and reports the first one that
 * fails.
 */
#include "HdrMetadataCheck.h"

namespace {

constexpr uint32_t kChromaticityOne = 50000;
constexpr uint32_t kPqPeakNits = 10000;

} // namespace

bool hdrMetadataUsable(const HDR_METADATA& metadata, const char** why)
{
    const char* failure = nullptr;
    // The loop and each later check stop once a failure is set, so only the first is reported.
    for (int i = 0; i < 3 && failure == nullptr; i++) {
        if (metadata.displayPrimaries[i].x > kChromaticityOne ||
            metadata.displayPrimaries[i].y > kChromaticityOne) {
            failure = "display primary outside the chromaticity range";
        }
    }
    if (failure == nullptr &&
        (metadata.whitePoint.x > kChromaticityOne || metadata.whitePoint.y > kChromaticityOne)) {
        failure = "white point outside the chromaticity range";
    }
    if (failure == nullptr && metadata.maxDisplayLuminance > kPqPeakNits) {
        failure = "maximum display luminance above 10000 cd/m2";
    }
    // The minimum is in 1/10000 cd/m2.
    if (failure == nullptr && metadata.maxDisplayLuminance != 0 &&
        uint32_t(metadata.minDisplayLuminance) >= uint32_t(metadata.maxDisplayLuminance) * 10000u) {
        // With a maximum of 1000 cd/m2 the bound is 10,000,000, so a minimum of 50 (0.005 cd/m2)
        // passes; the maximum is at most 10000 here, so the product fits in 32 bits.
        failure = "minimum display luminance not below the maximum";
    }
    if (failure == nullptr &&
        (metadata.maxContentLightLevel > kPqPeakNits || metadata.maxFrameAverageLightLevel > kPqPeakNits)) {
        failure = "content light level above 10000 cd/m2";
    }
    if (failure == nullptr && metadata.maxContentLightLevel != 0 &&
        metadata.maxFrameAverageLightLevel > metadata.maxContentLightLevel) {
        failure = "frame-average light level above the content's maximum";
    }
    // On success *why is set to nullptr.
    if (why != nullptr) {
        *why = failure;
    }
    return failure == nullptr;
}
