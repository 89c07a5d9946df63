// The launch check of the audio layout: a surround layout the device cannot open falls back to stereo.

#include <streaming/audio/AudioOutput.h>

#include <SDL.h>
#include <gtest/gtest.h>

namespace {

int g_MaxChannels = 0; // channels the pretend device can open

bool pretendDevice(int audioLayoutCode)
{
    return AUDIO_LAYOUT_CHANNEL_COUNT(audioLayoutCode) <= g_MaxChannels;
}

} // namespace

TEST(AudioLayoutCheck, FallsBackToStereoOnlyWhenStereoWorks)
{
    struct Case
    {
        int requested;
        int deviceChannels;
        AudioOutput::LayoutCheck result;
        int layoutAfter;
    };
    const Case cases[] = {
        {AUDIO_LAYOUT_71_SURROUND, 8, AudioOutput::LAYOUT_OK, AUDIO_LAYOUT_71_SURROUND},
        {AUDIO_LAYOUT_71_SURROUND, 2, AudioOutput::LAYOUT_FELL_BACK_TO_STEREO, AUDIO_LAYOUT_STEREO},
        {AUDIO_LAYOUT_51_SURROUND, 2, AudioOutput::LAYOUT_FELL_BACK_TO_STEREO, AUDIO_LAYOUT_STEREO},
        {AUDIO_LAYOUT_51_SURROUND, 0, AudioOutput::LAYOUT_UNAVAILABLE, AUDIO_LAYOUT_51_SURROUND},
        {AUDIO_LAYOUT_STEREO, 0, AudioOutput::LAYOUT_UNAVAILABLE, AUDIO_LAYOUT_STEREO},
    };
    for (const Case& c : cases) {
        g_MaxChannels = c.deviceChannels;
        int layout = c.requested;
        EXPECT_EQ(AudioOutput::checkAudioLayout(layout, pretendDevice), c.result) << std::hex << c.requested;
        EXPECT_EQ(layout, c.layoutAfter);
    }
}

// The real device test behind it, with SDL's disk driver and with a driver that does not exist.
TEST(AudioLayoutCheck, TestsARealDevice)
{
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    int layout = AUDIO_LAYOUT_71_SURROUND;
    EXPECT_EQ(AudioOutput::checkAudioLayout(layout), AudioOutput::LAYOUT_OK);

    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    EXPECT_EQ(AudioOutput::checkAudioLayout(layout), AudioOutput::LAYOUT_UNAVAILABLE);
    unsetenv("SDL_AUDIODRIVER");
}
