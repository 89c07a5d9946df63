// The six vector variants of the erasure codec's kernels. Each is compiled for its own instruction set
// through function target attributes, so the library itself needs no -mavx2 or -mavx512f; the codec
// only calls a variant after checking the processor and the operating system support it.
#include "ReedSolomonKernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cstring>
#include <immintrin.h>

// GCC 12 sees the intrinsics' deliberately undefined pass-through operands (_mm512_undefined_epi32)
// as (maybe-)uninitialized once they are inlined here; nothing of ours is uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// Each block sets the macros the shared body reads, includes it, then undefines all eight so the
// next block can define them again without redefinition warnings. RS_KERNEL_NAMESPACE must differ
// per block, because the KernelSet table below reaches each build's dotProduct through that
// namespace. RS_KERNEL_TARGET is the instruction set the body's functions are compiled for.
#define RS_KERNEL_NAMESPACE avx512gfni
#define RS_KERNEL_TARGET "avx512f,avx512bw,gfni"
#define RS_VECTOR_BYTES 64
#define RS_KERNEL_GFNI 1
#define RS_KERNEL_GROUP 12
#define RS_KERNEL_UNROLL 2
#define RS_KERNEL_FIXED_GROUP 2
#define RS_KERNEL_FIXED_UNROLL 2
#include "ReedSolomonKernelBody.inc"
#undef RS_KERNEL_NAMESPACE
#undef RS_KERNEL_TARGET
#undef RS_VECTOR_BYTES
#undef RS_KERNEL_GFNI
#undef RS_KERNEL_GROUP
#undef RS_KERNEL_UNROLL
#undef RS_KERNEL_FIXED_GROUP
#undef RS_KERNEL_FIXED_UNROLL

// Same 64-byte width as the block above, but the target string leaves out gfni, so RS_KERNEL_GFNI
// must be 0 here. The GROUP and UNROLL values are per-variant settings read by the body and differ
// between builds.
#define RS_KERNEL_NAMESPACE avx512
#define RS_KERNEL_TARGET "avx512f,avx512bw"
#define RS_VECTOR_BYTES 64
#define RS_KERNEL_GFNI 0
#define RS_KERNEL_GROUP 12
#define RS_KERNEL_UNROLL 2
#define RS_KERNEL_FIXED_GROUP 1
#define RS_KERNEL_FIXED_UNROLL 2
#include "ReedSolomonKernelBody.inc"
#undef RS_KERNEL_NAMESPACE
#undef RS_KERNEL_TARGET
#undef RS_VECTOR_BYTES
#undef RS_KERNEL_GFNI
#undef RS_KERNEL_GROUP
#undef RS_KERNEL_UNROLL
#undef RS_KERNEL_FIXED_GROUP
#undef RS_KERNEL_FIXED_UNROLL

// RS_VECTOR_BYTES is 32 for AVX2, and it equals the alignment recorded for this build in its
// KernelSet below.
#define RS_KERNEL_NAMESPACE avx2gfni
#define RS_KERNEL_TARGET "avx2,gfni"
#define RS_VECTOR_BYTES 32
#define RS_KERNEL_GFNI 1
#define RS_KERNEL_GROUP 6
#define RS_KERNEL_UNROLL 2
#define RS_KERNEL_FIXED_GROUP 2
#define RS_KERNEL_FIXED_UNROLL 2
#include "ReedSolomonKernelBody.inc"
#undef RS_KERNEL_NAMESPACE
#undef RS_KERNEL_TARGET
#undef RS_VECTOR_BYTES
#undef RS_KERNEL_GFNI
#undef RS_KERNEL_GROUP
#undef RS_KERNEL_UNROLL
#undef RS_KERNEL_FIXED_GROUP
#undef RS_KERNEL_FIXED_UNROLL

// Plain AVX2 build: no gfni in the target, so RS_KERNEL_GFNI is 0.
#define RS_KERNEL_NAMESPACE avx2
#define RS_KERNEL_TARGET "avx2"
#define RS_VECTOR_BYTES 32
#define RS_KERNEL_GFNI 0
#define RS_KERNEL_GROUP 4
#define RS_KERNEL_UNROLL 2
#define RS_KERNEL_FIXED_GROUP 1
#define RS_KERNEL_FIXED_UNROLL 1
#include "ReedSolomonKernelBody.inc"
#undef RS_KERNEL_NAMESPACE
#undef RS_KERNEL_TARGET
#undef RS_VECTOR_BYTES
#undef RS_KERNEL_GFNI
#undef RS_KERNEL_GROUP
#undef RS_KERNEL_UNROLL
#undef RS_KERNEL_FIXED_GROUP
#undef RS_KERNEL_FIXED_UNROLL

// 16-byte SSSE3 build that also uses GFNI, which the target string enables alongside ssse3.
#define RS_KERNEL_NAMESPACE ssse3gfni
#define RS_KERNEL_TARGET "ssse3,gfni"
#define RS_VECTOR_BYTES 16
#define RS_KERNEL_GFNI 1
#define RS_KERNEL_GROUP 6
#define RS_KERNEL_UNROLL 2
#define RS_KERNEL_FIXED_GROUP 2
#define RS_KERNEL_FIXED_UNROLL 2
#include "ReedSolomonKernelBody.inc"
#undef RS_KERNEL_NAMESPACE
#undef RS_KERNEL_TARGET
#undef RS_VECTOR_BYTES
#undef RS_KERNEL_GFNI
#undef RS_KERNEL_GROUP
#undef RS_KERNEL_UNROLL
#undef RS_KERNEL_FIXED_GROUP
#undef RS_KERNEL_FIXED_UNROLL

// Plain SSSE3 build, the narrowest vector variant.
#define RS_KERNEL_NAMESPACE ssse3
#define RS_KERNEL_TARGET "ssse3"
#define RS_VECTOR_BYTES 16
#define RS_KERNEL_GFNI 0
#define RS_KERNEL_GROUP 4
#define RS_KERNEL_UNROLL 2
#define RS_KERNEL_FIXED_GROUP 1
#define RS_KERNEL_FIXED_UNROLL 1
#include "ReedSolomonKernelBody.inc"
#undef RS_KERNEL_NAMESPACE
#undef RS_KERNEL_TARGET
#undef RS_VECTOR_BYTES
#undef RS_KERNEL_GFNI
#undef RS_KERNEL_GROUP
#undef RS_KERNEL_UNROLL
#undef RS_KERNEL_FIXED_GROUP
#undef RS_KERNEL_FIXED_UNROLL

namespace rs {

namespace {
// The alignment in each set equals the RS_VECTOR_BYTES of its build: 64, 64, 32, 32, 16, 16.
const KernelSet kAvx512Gfni = {avx512gfni::dotProduct, 64};
const KernelSet kAvx512 = {avx512::dotProduct, 64};
const KernelSet kAvx2Gfni = {avx2gfni::dotProduct, 32};
const KernelSet kAvx2 = {avx2::dotProduct, 32};
const KernelSet kSsse3Gfni = {ssse3gfni::dotProduct, 16};
const KernelSet kSsse3 = {ssse3::dotProduct, 16};
} // namespace

// The numbers 1 to 6 follow ReedSolomonVariant (AVX512_GFNI is 1 through SSSE3 is 6). AUTO (0),
// PORTABLE (7) and any other value get nullptr, so callers must handle that. No processor check
// happens here.
const KernelSet* vectorKernelSet(int variant)
{
    switch (variant) {
    case 1:
        return &kAvx512Gfni;
    case 2:
        return &kAvx512;
    case 3:
        return &kAvx2Gfni;
    case 4:
        return &kAvx2;
    case 5:
        return &kSsse3Gfni;
    case 6:
        return &kSsse3;
    default:
        return nullptr;
    }
}

} // namespace rs

#else

namespace rs {
// Builds for other architectures have no vector variants, so every number yields nullptr.
const KernelSet* vectorKernelSet(int)
{
    return nullptr;
}
} // namespace rs

#endif
