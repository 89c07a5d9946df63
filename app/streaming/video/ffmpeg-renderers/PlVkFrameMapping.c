/*
 * C wrappers that let C++ code map an AVFrame onto libplacebo textures and release that mapping
 * again.
 */
#include "PlVkFrameMapping.h"

#include <libplacebo/utils/libav.h>

bool plvkMapAvFrame(pl_gpu gpu, struct pl_frame* out, pl_tex tex[4], const struct AVFrame* frame)
{
    const struct pl_avframe_params params = {
        .frame = frame,
        .tex = tex,
    };
    return pl_map_avframe_ex(gpu, out, &params);
}

void plvkUnmapAvFrame(pl_gpu gpu, struct pl_frame* frame)
{
    pl_unmap_avframe(gpu, frame);
}
