// The replay tool's readers of recorded files: Annex B and OBU elementary streams, Ogg Opus.

#include <ElementaryStream.h>
#include <OggOpusReader.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (ElementaryStream::Codec codec :
         {ElementaryStream::CODEC_H264, ElementaryStream::CODEC_HEVC, ElementaryStream::CODEC_AV1}) {
        ElementaryStream stream;
        stream.parse(codec, data, size);
    }
    OggOpusReader opus;
    opus.parse(data, size);
    return 0;
}
