#pragma once

#include <StreamProtocol.h>

// An audio output device as the audio pipeline sees it. Every operation runs on the thread that owns
// the pipeline (the core's audio thread during a stream).
class IAudioRenderer
{
public:
    enum AudioFormat
    {
        AUDIO_FORMAT_S16 = 0,
        AUDIO_FORMAT_FLOAT = 1,
    };

    virtual ~IAudioRenderer() = default;

    // Opens the device for this Opus layout; false leaves the renderer unusable.
    virtual bool openDevice(const AUDIO_STREAM_LAYOUT& layout) = 0;

    // A buffer for one packet's samples. size is the wanted size in bytes on entry and the usable size
    // on return. nullptr means the packet must be dropped.
    virtual void* sampleBuffer(int& size) = 0;

    // Plays that many bytes of the sample buffer. False means the device failed and the pipeline must be
    // rebuilt.
    virtual bool queueSamples(int bytes) = 0;

    // Lets a renderer reorder the Opus channel mapping to its device's channel order.
    virtual void adjustChannelMapping(AUDIO_STREAM_LAYOUT& layout) { (void)layout; }

    virtual AudioFormat sampleFormat() = 0;
};
