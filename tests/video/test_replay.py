#!/usr/bin/python3
"""The replay tool with the real decoder: captured frames against ffmpeg's own decoding for each codec,
and screenshots of the SDL renderer's window under Xvfb for each colour space and range."""

import os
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


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def ffmpeg_framemd5(path):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    lines = [line for line in out.splitlines() if line and not line.startswith("#")]
    return [", ".join(part.strip() for part in line.split(",")[4:6]) for line in lines]


def replay(*args, timeout=120):
    return subprocess.run([REPLAY, *args], capture_output=True, text=True, timeout=timeout)


# (name, video format, codec, encoder arguments, pixel format)
CODECS = [
    ("h264", "1", "h264", ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-f", "h264"], "yuv420p"),
    ("h264-444", "4", "h264", ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-f", "h264"], "yuv444p"),
    ("hevc", "100", "hevc", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "bframes=0:log-level=error",
                             "-f", "hevc"], "yuv420p"),
    ("hevc-10bit", "200", "hevc", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                   "bframes=0:log-level=error", "-f", "hevc"], "yuv420p10le"),
    ("hevc-444", "400", "hevc", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                 "bframes=0:log-level=error", "-f", "hevc"], "yuv444p"),
    ("hevc-444-10bit", "800", "hevc", ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                       "bframes=0:log-level=error", "-f", "hevc"], "yuv444p10le"),
    ("av1", "1000", "av1", ["-c:v", "libsvtav1", "-preset", "12", "-svtav1-params", "pred-struct=1", "-f", "obu"],
     "yuv420p"),
    ("av1-10bit", "2000", "av1", ["-c:v", "libsvtav1", "-preset", "12", "-svtav1-params", "pred-struct=1",
                                  "-f", "obu"], "yuv420p10le"),
    ("av1-444", "4000", "av1", ["-c:v", "libaom-av1", "-cpu-used", "8", "-lag-in-frames", "0", "-f", "obu"],
     "yuv444p"),
]


class CapturedFramesMatchFfmpeg(unittest.TestCase):
    """Every decoded frame, checksummed as `ffmpeg -f framemd5` does, is the frame ffmpeg decodes."""

    def test_each_codec(self):
        for name, fmt, codec, encoder, pix_fmt in CODECS:
            with self.subTest(name):
                path = os.path.join(TMP, name + ".bin")
                ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", "30",
                       "-pix_fmt", pix_fmt, *encoder, path)
                expected = ffmpeg_framemd5(path)
                self.assertEqual(len(expected), 30)

                md5 = os.path.join(TMP, name + ".md5")
                result = replay("--video", path, "--codec", codec, "--format", fmt, "--size", "320x240",
                                "--capture", "--framemd5", md5)
                self.assertEqual(result.returncode, 0, result.stderr[-3000:])
                with open(md5) as f:
                    got = [line.strip() for line in f if line.strip()]
                self.assertEqual(got, expected)


QUADRANTS = [(0xC8, 0x32, 0x32), (0x32, 0xC8, 0x32), (0x32, 0x32, 0xC8), (0xC8, 0xC8, 0x32)]


def quadrant_source():
    colors = ";".join("color=c=0x%02X%02X%02X:s=320x180[q%d]" % (r, g, b, i)
                      for i, (r, g, b) in enumerate(QUADRANTS))
    return colors + ";[q0][q1]hstack[top];[q2][q3]hstack[bottom];[top][bottom]vstack,format=rgb24"


def screenshot(path, env):
    with open(path, "wb") as f:
        f.write(screen_png(env))
    return Image.open(path).convert("RGB")


class WindowShowsTheRightColours(unittest.TestCase):
    """A 640x360 picture of four coloured quadrants in a 640x480 window: each quadrant keeps its colour
    and the picture is letterboxed with black bars, whatever colour space and range it was coded in. Under
    Xvfb OpenGL is Mesa's CPU rasteriser, so the SDL renderer draws with SDL's software renderer; with
    the render driver set to OpenGL by hand it must show the same picture through OpenGL."""

    # (render driver set, back end expected in the log)
    DRIVERS = [(None, "software"), ("opengl", "opengl")]

    CASES = [
        # (name, matrix for scaling, range, pixel format, colour space tag, video format)
        ("bt601-limited", "bt601", "tv", "yuv420p", "smpte170m", "1"),
        ("bt601-full", "bt601", "pc", "yuv420p", "smpte170m", "1"),
        ("bt709-limited", "bt709", "tv", "yuv420p", "bt709", "1"),
        ("bt709-full", "bt709", "pc", "yuv420p", "bt709", "1"),
        ("bt2020-limited", "bt2020", "tv", "yuv420p", "bt2020nc", "1"),
        ("yuv444-bt709", "bt709", "tv", "yuv444p", "bt709", "4"),
    ]
    TOLERANCE = 6

    def test_colours_and_bars(self):
        with PrivateXServer("1024x768x24") as x:
            for driver, backend in self.DRIVERS:
                env = dict(x.env)
                env.pop("SDL_RENDER_DRIVER", None)
                if driver:
                    env["SDL_RENDER_DRIVER"] = driver
                for case in self.CASES:
                    with self.subTest(case[0], backend=backend):
                        err = self.check_case(env, *case)
                        self.assertIn("SDL renderer backend: %s\n" % backend, err)

    def check_case(self, env, name, matrix, rng, pix_fmt, colorspace, fmt):
        path = os.path.join(TMP, "quadrants-%s.h264" % name)
        ffmpeg("-f", "lavfi", "-i", quadrant_source(), "-frames:v", "30",
               "-vf", "scale=out_color_matrix=%s:out_range=%s,format=%s" % (matrix, rng, pix_fmt),
               "-colorspace", colorspace, "-color_range", rng,
               "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-f", "h264", path)
        ready = os.path.join(TMP, "ready-" + name)
        if os.path.exists(ready):
            os.unlink(ready)
        proc = subprocess.Popen([REPLAY, "--video", path, "--codec", "h264", "--format", fmt,
                                 "--size", "640x360", "--window", "640x480", "--pace", "30",
                                 "--ready-file", ready, "--hold-ms", "2000"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        deadline = time.time() + 60
        while not os.path.exists(ready) and proc.poll() is None and time.time() < deadline:
            time.sleep(0.05)
        if not os.path.exists(ready):
            if proc.poll() is None:
                proc.kill()
            out, err = proc.communicate(timeout=60)
            self.fail("replay never showed its last frame (exit %s):\n%s\n%s" % (proc.returncode, out, err[-3000:]))
        time.sleep(0.3)
        image = screenshot(os.path.join(TMP, "screenshot-%s.png" % name), env)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err[-3000:])

        # The picture occupies rows 60..419 of the window at the screen's top-left corner.
        centres = [(160, 150), (480, 150), (160, 330), (480, 330)]
        for (x, y), expected in zip(centres, QUADRANTS):
            got = image.getpixel((x, y))
            for channel in range(3):
                self.assertLessEqual(abs(got[channel] - expected[channel]), self.TOLERANCE,
                                     "%s at %s: got %s, want %s" % (name, (x, y), got, expected))
        for x, y in [(20, 5), (320, 30), (620, 55), (20, 425), (320, 450), (620, 475)]:
            self.assertEqual(image.getpixel((x, y)), (0, 0, 0), "%s bar at %s" % (name, (x, y)))
        for x, y in [(20, 62), (620, 417)]:
            self.assertNotEqual(image.getpixel((x, y)), (0, 0, 0), "%s picture edge at %s" % (name, (x, y)))
        return err


class TenBitNeverUsesTheSdlRenderer(unittest.TestCase):
    def test_hevc_main10_finds_no_renderer(self):
        path = os.path.join(TMP, "main10.hevc")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", "5", "-pix_fmt", "yuv420p10le",
               "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-f", "hevc", path)
        result = replay("--video", path, "--codec", "hevc", "--format", "200", "--size", "320x240", "--hidden")
        self.assertEqual(result.returncode, 2)
        self.assertIn("SDL renderer cannot present 10-bit video", result.stderr)
        self.assertIn("Unable to find working decoder for format: 200", result.stderr)


class ARendererThatCannotWorkIsNotTriedAgain(unittest.TestCase):
    def test_sdl_renderer_without_opengl(self):
        # Without a GL library SDL has no accelerated renderer: the SDL renderer fails for good the
        # first time and every later candidate skips it.
        path = os.path.join(TMP, "no-gl.h264")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", "5", "-c:v", "libx264",
               "-preset", "ultrafast", "-f", "h264", path)
        env = dict(os.environ, SDL_OPENGL_LIBRARY="/nonexistent/libGL.so", SDL_VIDEO_EGL_DRIVER="/nonexistent/libEGL.so",
                   SDL_OPENGLES_LIBRARY="/nonexistent/libGLESv2.so")
        result = subprocess.run([REPLAY, "--video", path, "--codec", "h264", "--size", "320x240"], env=env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.count("'SDL' failed to initialize. It will not be tried again."), 1)
        self.assertGreaterEqual(result.stderr.count("Skipping 'SDL' due to prior failure"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
