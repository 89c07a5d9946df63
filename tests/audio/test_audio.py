#!/usr/bin/python3
"""The audio output with SDL's disk driver: recorded Opus packets, paced as a host sends them, through
the Opus multistream decoder and the SDL audio renderer into a file."""

import array
import math
import os
import re
import subprocess
import tempfile
import unittest

REPLAY = os.environ["VANTORELL_REPLAY"]
TMP = os.environ.get("TMPDIR", tempfile.gettempdir())

LAYOUTS = [
    ("stereo", ["FL", "FR"]),
    ("5.1", ["FL", "FR", "FC", "LFE", "BL", "BR"]),
    ("7.1", ["FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"]),
]


def amplitude(index):
    # Every channel gets its own level, so a channel that lands in the wrong place shows.
    return 0.125 * (0.5 + 0.8 * index)


def make_opus(layout, names, seconds=2, frame_ms=5):
    """An Ogg Opus file (mapping family 1, as the host's multistream layouts) with a sine per channel."""
    path = os.path.join(TMP, "tones-%s-%dms.opus" % (layout, frame_ms))
    args = []
    graph = ""
    for i, name in enumerate(names):
        frequency = 60 if name == "LFE" else 300 + 70 * i  # the LFE stream only carries low tones
        args += ["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=48000:duration=%d" % (frequency, seconds)]
        graph += "[%d:a]volume=%.2f[c%d];" % (i, 0.5 + 0.8 * i, i)
    graph += "".join("[c%d]" % i for i in range(len(names)))
    graph += "join=inputs=%d:channel_layout=%s:map=%s" % (
        len(names), layout, "|".join("%d.0-%s" % (i, name) for i, name in enumerate(names)))
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args, "-filter_complex", graph, "-c:a", "libopus",
                    "-b:a", "384k", "-frame_duration", str(frame_ms), "-mapping_family", "1", path], check=True)
    return path


def play(opus, output, *extra, env_extra=None):
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=output)
    env.update(env_extra or {})
    return subprocess.run([REPLAY, "--audio", opus, *extra], env=env, capture_output=True, text=True, timeout=120)


def channel_peaks(path, channels):
    """Peak amplitude of each channel over the middle of the recording, from its RMS."""
    samples = array.array("f")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    frames = len(samples) // channels
    start, end = frames // 4, frames * 3 // 4
    return [math.sqrt(sum(samples[i * channels + c] ** 2 for i in range(start, end)) / (end - start)) * math.sqrt(2)
            for c in range(channels)]


class AudioOutputTest(unittest.TestCase):
    def test_each_layout_plays_every_channel_at_its_level_with_a_short_queue(self):
        for layout, names in LAYOUTS:
            with self.subTest(layout):
                output = os.path.join(TMP, "out-%s.raw" % layout)
                result = play(make_opus(layout, names), output)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                self.assertIn("Audio stream has %d channels" % len(names), result.stderr)
                # 5 ms packets of 240 samples ask SDL for three packets' worth.
                self.assertIn("Desired audio buffer: 720 samples", result.stderr)

                peaks = channel_peaks(output, len(names))
                for i, name in enumerate(names):
                    self.assertAlmostEqual(peaks[i], amplitude(i), delta=amplitude(i) * 0.05,
                                           msg="%s channel %s" % (layout, name))

                # SDL's queue is topped up only once it holds 50 ms or less.
                queued = int(re.search(r"max queued (\d+) ms", result.stdout).group(1))
                self.assertLessEqual(queued, 50 + 5)

    def test_buffer_size_follows_the_packet_duration(self):
        output = os.path.join(TMP, "out-10ms.raw")
        result = play(make_opus("5.1", LAYOUTS[1][1], seconds=1, frame_ms=10), output)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertIn("Desired audio buffer: 1440 samples", result.stderr)
        queued = int(re.search(r"max queued (\d+) ms", result.stdout).group(1))
        self.assertLessEqual(queued, 50 + 10)

    def test_a_failing_device_is_rebuilt_at_the_next_two_hundredth_packet(self):
        # The first device writes to /dev/full and fails at its first write; the rebuilt one works.
        output = os.path.join(TMP, "out-rebuilt.raw")
        result = play(make_opus("stereo", LAYOUTS[0][1]), output, "--audio-first-device", "/dev/full")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(result.stderr.count("Reinitializing audio renderer after failure"), 1)
        self.assertEqual(result.stderr.count("starting drop window"), 1)
        lost = [int(n) for n in re.findall(r"pipeline lost at packet (\d+)", result.stdout)]
        rebuilt = [int(n) for n in re.findall(r"pipeline rebuilt at packet (\d+)", result.stdout)]
        self.assertEqual(len(lost), 1)
        self.assertLess(lost[0], 200)
        self.assertEqual(rebuilt, [200])
        # What follows the rebuild is heard: about the last second of the two.
        with open(output, "rb") as f:
            seconds = len(f.read()) / (2 * 4 * 48000)
        self.assertGreater(seconds, 0.8)
        self.assertLess(seconds, 1.3)
        self.assertGreater(channel_peaks(output, 2)[1], 0.1)

    def test_an_unknown_backend_leaves_the_stream_silent(self):
        output = os.path.join(TMP, "out-unknown.raw")
        result = play(make_opus("stereo", LAYOUTS[0][1], seconds=1), output, env_extra={"ML_AUDIO": "pulse"})
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertIn("Unknown audio backend: pulse", result.stderr)
        self.assertIn("packets 201", result.stdout)
        self.assertFalse(os.path.exists(output) and os.path.getsize(output) > 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
