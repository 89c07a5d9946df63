#pragma once

// libplacebo's AVFrame helpers are C-only inline code (compound literals), so they live in a C file of
// their own and are reached through these two wrappers.

#include <libplacebo/renderer.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFrame;

// Maps frame into out for drawing with textures reused from tex (four slots, kept by the caller between
// calls). False when the frame's format cannot be mapped.
bool plvkMapAvFrame(pl_gpu gpu, struct pl_frame* out, pl_tex tex[4], const struct AVFrame* frame);
void plvkUnmapAvFrame(pl_gpu gpu, struct pl_frame* frame);

#ifdef __cplusplus
}
#endif
