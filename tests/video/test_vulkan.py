#!/usr/bin/python3
"""The Vulkan renderer in a real window under Xvfb, on Mesa's software Vulkan device (allowed with
PLVK_ALLOW_SOFTWARE=1): 10-bit HEVC and AV1 show the test colours, an HDR (PQ) stream is tone-mapped to
them, 8-bit H.264 looks as it does through the SDL renderer, the renderer selection is honoured or
falls back with a log line, and a lost device (made up by the renderer's test hook) rebuilds the renderer or,
for a 10-bit stream after three losses, leaves it to the SDL renderer at 8 bits."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from xserver import PrivateXServer, screen_png  # noqa: E402

REPLAY = os.environ["VANTORELL_REPLAY"]
TMP = os.environ.get("TMPDIR", tempfile.gettempdir())
LAVAPIPE = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
# The loader unloads the driver when the instance goes; what the driver still held would then be
# reported from a module that no longer exists. Preloaded, it stays and its leaks can be named.
LAVAPIPE_LIBRARY = "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so"

QUADRANTS = [(0xC8, 0x32, 0x32), (0x32, 0xC8, 0x32), (0x32, 0x32, 0xC8), (0xC8, 0xC8, 0x32)]
# Centres of the quadrants of a 640x360 picture letterboxed in a 640x480 window at the screen's corner.
CENTRES = [(160, 150), (480, 150), (160, 330), (480, 330)]
BARS = [(20, 5), (320, 30), (620, 55), (20, 425), (320, 450), (620, 475)]

HEVC = ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "bframes=0:log-level=error", "-f", "hevc"]
AV1 = ["-c:v", "libsvtav1", "-preset", "12", "-svtav1-params", "pred-struct=1", "-f", "obu"]
H264 = ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-f", "h264"]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def quadrant_source():
    colors = ";".join("color=c=0x%02X%02X%02X:s=320x180[q%d]" % (r, g, b, i)
                      for i, (r, g, b) in enumerate(QUADRANTS))
    return colors + ";[q0][q1]hstack[top];[q2][q3]hstack[bottom];[top][bottom]vstack,format=rgb24"


def encode_sdr(name, encoder, pix_fmt):
    path = os.path.join(TMP, "vk-%s.bin" % name)
    ffmpeg("-f", "lavfi", "-i", quadrant_source(), "-frames:v", "20",
           "-vf", "scale=out_color_matrix=bt709:out_range=tv,format=%s" % pix_fmt,
           "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
           *encoder, path)
    return path


def encode_hdr(name, encoder):
    """BT.2020 PQ, 10-bit, with SDR white placed at the 203 cd/m2 reference level."""
    path = os.path.join(TMP, "vk-%s.bin" % name)
    ffmpeg("-f", "lavfi", "-i", quadrant_source(), "-frames:v", "20",
           "-vf", "zscale=tin=iec61966-2-1:min=gbr:pin=bt709:rin=full:t=smpte2084:m=bt2020nc:p=bt2020:r=limited:"
                  "npl=203,format=yuv420p10le",
           "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-color_range", "tv",
           *encoder, path)
    return path


def screenshot(path, env):
    with open(path, "wb") as f:
        f.write(screen_png(env))
    return Image.open(path).convert("RGB")


def vulkan_env(base, allow_software=True):
    env = dict(base, VK_ICD_FILENAMES=LAVAPIPE)
    env["LD_PRELOAD"] = " ".join(filter(None, [base.get("LD_PRELOAD"), LAVAPIPE_LIBRARY]))
    if allow_software:
        env["PLVK_ALLOW_SOFTWARE"] = "1"
    else:
        env.pop("PLVK_ALLOW_SOFTWARE", None)
    return env


class ReplayWindow:
    """Runs the replay tool until its last frame was handed to the renderer, photographs the screen once
    the picture is there (the software Vulkan device under the sanitizers may take seconds to draw its
    first frame), then ends the tool's hold with SIGTERM and checks that it ends cleanly."""

    def __init__(self, test, env, name, path, codec, fmt, *extra, loops=1):
        ready = os.path.join(TMP, "vk-ready-" + name)
        if os.path.exists(ready):
            os.unlink(ready)
        proc = subprocess.Popen([REPLAY, "--video", path, "--codec", codec, "--format", fmt, "--size", "640x360",
                                 "--window", "640x480", "--pace", "20", "--ready-file", ready, "--hold-ms", "120000",
                                 "--loops", str(loops), *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        deadline = time.time() + 120
        while not os.path.exists(ready) and proc.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        if not os.path.exists(ready):
            if proc.poll() is None:
                proc.kill()
            out, err = proc.communicate(timeout=60)
            test.fail("replay never showed its last frame (exit %s):\n%s" % (proc.returncode, err[-4000:]))
        shot = os.path.join(TMP, "vk-screenshot-%s.png" % name)
        deadline = time.time() + 90
        self.image = screenshot(shot, env)
        # The picture is there once the first quadrant is not black; the last frame is the same picture.
        while self.image.getpixel(CENTRES[0]) == (0, 0, 0) and time.time() < deadline and proc.poll() is None:
            time.sleep(0.2)
            self.image = screenshot(shot, env)
        time.sleep(0.5)
        self.image = screenshot(shot, env)
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        self.out, self.log = proc.communicate(timeout=120)
        test.assertEqual(proc.returncode, 0, self.log[-4000:])


class VulkanRendererTest(unittest.TestCase):
    # Per channel, against the colour the picture was made of (8-bit steps). Both renderers convert
    # limited-range YUV back to RGB; the rest is rounding, 4:2:0 chroma and, for 10-bit, the extra
    # precision.
    TOLERANCE = 6
    # HDR: the picture's SDR white sits at the 203 cd/m2 reference level of a 1000 cd/m2 mastering
    # display; tone mapping that display into the SDR target compresses it. What must hold: every
    # quadrant keeps its hue (its strong channels stay strong, its weak ones stay weak, no washing
    # out), and its strong channels keep between 60% and 100% of their SDR level.
    HDR_MIN_FRACTION = 0.6

    def setUp(self):
        self.x = PrivateXServer("1024x768x24")

    def tearDown(self):
        self.x.stop()

    def assert_picture(self, image, name, tolerance):
        for (x, y), expected in zip(CENTRES, QUADRANTS):
            got = image.getpixel((x, y))
            for channel in range(3):
                self.assertLessEqual(abs(got[channel] - expected[channel]), tolerance,
                                     "%s at %s: got %s, want %s" % (name, (x, y), got, expected))
        for x, y in BARS:
            self.assertEqual(image.getpixel((x, y)), (0, 0, 0), "%s bar at %s" % (name, (x, y)))

    def assert_tone_mapped(self, image, name):
        for (x, y), expected in zip(CENTRES, QUADRANTS):
            got = image.getpixel((x, y))
            for channel in range(3):
                if expected[channel] > 0x80:
                    self.assertGreaterEqual(got[channel], expected[channel] * self.HDR_MIN_FRACTION,
                                            "%s at %s: got %s from %s" % (name, (x, y), got, expected))
                    self.assertLessEqual(got[channel], expected[channel] + self.TOLERANCE,
                                         "%s at %s: got %s from %s" % (name, (x, y), got, expected))
                else:
                    self.assertLessEqual(got[channel], expected[channel] + self.TOLERANCE,
                                         "%s at %s: got %s from %s" % (name, (x, y), got, expected))
        for x, y in BARS:
            self.assertEqual(image.getpixel((x, y)), (0, 0, 0), "%s bar at %s" % (name, (x, y)))

    def test_ten_bit_hevc_and_av1_play_through_vulkan(self):
        env = vulkan_env(self.x.env)
        for name, codec, fmt, encoder in [("hevc-main10", "hevc", "200", HEVC), ("av1-10bit", "av1", "2000", AV1)]:
            with self.subTest(name):
                run = ReplayWindow(self, env, name, encode_sdr(name, encoder, "yuv420p10le"), codec, fmt)
                self.assertIn("Renderer 'Vulkan (libplacebo)' chosen", run.log)
                self.assert_picture(run.image, name, self.TOLERANCE)

    def test_hdr_stream_is_tone_mapped(self):
        env = vulkan_env(self.x.env)
        for name, codec, fmt, encoder in [("hevc-pq", "hevc", "200", HEVC), ("av1-pq", "av1", "2000", AV1)]:
            with self.subTest(name):
                run = ReplayWindow(self, env, name, encode_hdr(name, encoder), codec, fmt, "--hdr")
                self.assertIn("Renderer 'Vulkan (libplacebo)' chosen", run.log)
                self.assertNotIn("Ignoring the host's HDR metadata", run.log)
                self.assert_tone_mapped(run.image, name)

    def test_h264_looks_the_same_as_through_sdl(self):
        path = encode_sdr("h264", H264, "yuv420p")
        vulkan = ReplayWindow(self, vulkan_env(self.x.env), "h264-vulkan", path, "h264", "1", "--renderer", "vulkan")
        self.assertIn("Renderer 'Vulkan (libplacebo)' chosen", vulkan.log)
        sdl = ReplayWindow(self, dict(vulkan_env(self.x.env), VULKAN_IS_SLOW="1"), "h264-sdl", path, "h264", "1")
        self.assertIn("Renderer 'SDL' chosen", sdl.log)
        self.assert_picture(vulkan.image, "vulkan", self.TOLERANCE)
        self.assert_picture(sdl.image, "sdl", self.TOLERANCE)
        for x, y in CENTRES + [(5, 62), (635, 417)]:
            a, b = vulkan.image.getpixel((x, y)), sdl.image.getpixel((x, y))
            for channel in range(3):
                self.assertLessEqual(abs(a[channel] - b[channel]), self.TOLERANCE, "at %s: %s vs %s" % ((x, y), a, b))

    def test_resized_window_keeps_the_renderer_and_refits_the_picture(self):
        # The swapchain follows the window: no rebuild of the decoder, the picture is fitted again.
        path = encode_sdr("hevc-main10", HEVC, "yuv420p10le")
        env = vulkan_env(self.x.env)
        proc = subprocess.Popen([REPLAY, "--video", path, "--codec", "hevc", "--format", "200", "--size", "640x360",
                                 "--window", "640x480", "--pace", "20", "--loops", "40", "--hold-ms", "120000",
                                 "--ready-file", os.path.join(TMP, "vk-ready-resize")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        try:
            shot = os.path.join(TMP, "vk-screenshot-resize.png")

            def shows(points):
                image = screenshot(shot, env)
                return all(image.getpixel(p) == c if c == (0, 0, 0) else
                           all(abs(a - b) <= self.TOLERANCE for a, b in zip(image.getpixel(p), c))
                           for p, c in points)

            def wait(points, timeout):
                deadline = time.time() + timeout
                while time.time() < deadline and proc.poll() is None:
                    if shows(points):
                        return True
                    time.sleep(0.3)
                return False

            self.assertTrue(wait(list(zip(CENTRES, QUADRANTS)), 120), "no picture before the resize")
            windows = subprocess.run(["xdotool", "search", "--name", "Vantorell replay"], capture_output=True,
                                     text=True, env=env).stdout.split()
            self.assertTrue(windows)
            subprocess.run(["xdotool", "windowsize", windows[-1], "800", "600"], check=True, env=env)
            # 800x600 fits the 16:9 picture at 800x450, 75 rows of bars above and below. Each point is
            # black or another colour in the old 640x480 layout.
            resized = [((100, 100), QUADRANTS[0]), ((700, 150), QUADRANTS[1]), ((200, 480), QUADRANTS[2]),
                       ((700, 450), QUADRANTS[3]), ((400, 66), (0, 0, 0)), ((400, 540), (0, 0, 0))]
            self.assertTrue(wait(resized, 60), "picture not refitted after the resize")
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            _, log = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, log[-4000:])
        self.assertNotIn("Recreating renderer", log)
        self.assertEqual(log.count("Renderer 'Vulkan (libplacebo)' chosen"), 1, log[-4000:])

    def test_lost_device_rebuilds_or_falls_back_to_sdl(self):
        # The renderer's test hook takes the device for lost after FRAMES drawn frames, TIMES in the
        # process. Each loss is logged and rebuilds the decoder; the third leaves Vulkan out for good, and
        # a 10-bit stream then goes to the SDL renderer at 8 bits (the host keeps sending 10-bit).
        # (name, encoder, pixel format, codec, video format, losses, renderer drawing at the end)
        cases = [
            ("h264-one-loss", H264, "yuv420p", "h264", "1", 1, "Vulkan (libplacebo)"),
            ("hevc-main10-three-losses", HEVC, "yuv420p10le", "hevc", "200", 3, "SDL"),
        ]
        for name, encoder, pix_fmt, codec, fmt, losses, final in cases:
            with self.subTest(name):
                env = dict(vulkan_env(self.x.env), PLVK_TEST_DEVICE_LOSS="8:%d" % losses)
                run = ReplayWindow(self, env, name, encode_sdr(name, encoder, pix_fmt), codec, fmt, loops=8)
                log = run.log
                self.assertEqual(log.count("GPU is in failed state. Recreating renderer."), losses, log[-4000:])
                self.assertIn("decoder resets %d," % losses, run.out)
                chosen = re.findall(r"Renderer '([^']+)' chosen", log)
                self.assertEqual(chosen[-1], final, chosen)
                self.assertEqual(chosen.count("Vulkan (libplacebo)"), min(losses + 1, 3), chosen)
                if losses >= 3:
                    self.assertIn("Vulkan renderer unusable for the rest of this process", log)
                    self.assertIn("Vulkan renderer was found unusable earlier; not trying it", log)
                if final == "SDL" and fmt != "1":
                    self.assertIn("falling back to the SDL renderer at 8 bits", log)
                # The last renderer kept drawing the stream, and shows its colours.
                drawn = int(re.search(r"drawn (\d+)", run.out).group(1))
                self.assertGreater(drawn, 10, run.out)
                self.assert_picture(run.image, name, self.TOLERANCE)

    def test_impossible_vulkan_choice_falls_back_to_sdl(self):
        # Without permission for the software device there is no Vulkan device to render with.
        path = encode_sdr("h264", H264, "yuv420p")
        run = ReplayWindow(self, vulkan_env(self.x.env, allow_software=False), "h264-fallback", path, "h264", "1",
                           "--renderer", "vulkan")
        self.assertIn("is a (probably slow) software renderer. Set PLVK_ALLOW_SOFTWARE=1", run.log)
        self.assertIn("Renderer selection 1 (Vulkan (libplacebo)) cannot present this stream; 'SDL' renders it "
                      "instead", run.log)
        self.assert_picture(run.image, "fallback", self.TOLERANCE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
