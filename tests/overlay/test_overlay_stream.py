#!/usr/bin/python3
"""The performance overlay in the program streaming from the simulated host: Ctrl+Alt+Shift+S shows the
statistics over the picture, and pressed again hides them; every line of the statistics lies inside the
window whether the stream is larger than the window, as large or smaller, windowed or full screen. Each
state is photographed from an X server of the test's own. Reuses the session test's host, client and X
server helpers.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["VANTORELL_SOURCE_DIR"], "tests", "session"))
import test_stream as stream  # noqa: E402


def overlay_pixels(image):
    """Pixels in the overlay's own yellow (0xD0, 0xD0, 0x00), which the host's test pattern does not use."""
    count = 0
    for r, g, b in image.getdata():
        if abs(r - 0xD0) <= 12 and abs(g - 0xD0) <= 12 and b <= 24:
            count += 1
    return count


def overlay_rows(image):
    """The rows (top to bottom) that hold the overlay's yellow."""
    width, height = image.size
    pixels = image.load()
    rows = []
    for y in range(height):
        count = 0
        for x in range(0, width, 2):
            r, g, b = pixels[x, y]
            if abs(r - 0xD0) <= 12 and abs(g - 0xD0) <= 12 and b <= 24:
                count += 1
        if count >= 2:
            rows.append(y)
    return rows


def text_lines(rows):
    """Bands of consecutive rows, one per line of text (gaps of a few rows separate the lines)."""
    bands = 0
    previous = None
    for y in rows:
        if previous is None or y - previous > 2:
            bands += 1
        previous = y
    return bands


class OverlayPlacementTest(unittest.TestCase):
    """Shown from the start (--performance-overlay); the whole window is photographed."""

    # (name, client arguments, stream size, window size to set once streaming). The test's X server has
    # no window manager, so full screen (the default) is not attempted: a 1080p stream then shows in a
    # window smaller than itself. Where the overlay goes does not depend on the frame rate: 20 frames a
    # second keep a 1080p stream decodable on a busy machine under the sanitizers.
    CASES = [
        ("stream larger than the window", ["--1080", "--display-mode", "windowed"], (1920, 1080), None),
        ("stream as large as the window", ["--720", "--display-mode", "windowed"], (1280, 720), None),
        ("stream smaller than the window", ["--720", "--display-mode", "windowed"], (1280, 720), (1800, 1000)),
        ("full screen asked for, no window manager", ["--1080"], (1920, 1080), None),
    ]
    FPS = 20

    def test_every_line_is_inside_the_window(self):
        for name, args, size, resize in self.CASES:
            with self.subTest(name):
                self.check(name, args, size, resize)

    def check(self, name, args, size, resize):
        stream.start_x_server()
        host = stream.HostSim(prepare=("%dx%d@%d" % (size[0], size[1], self.FPS),))
        client = stream.Client(*args, "--fps", str(self.FPS), "--performance-overlay")
        try:
            self.assertTrue(client.wait_log("Received first video packet", 90), client.log()[-3000:])
            window = stream.wait_for(stream.vantorell_windows, 30)[-1]
            if resize:
                stream.run("xdotool", "windowsize", str(window), str(resize[0]), str(resize[1]),
                           env=stream.client_env())
                self.assertTrue(stream.wait_for(lambda: "Recreating renderer for window event" in client.log(), 30))
            # The decoder writes the statistics once a second; the picture may still be settling.
            time.sleep(3)
            window, (x, y, w, h) = stream.stream_window()
            shot = stream.screenshot()
            shot.save(os.path.join(stream.WORK, "overlay-%s.png" % name.replace(" ", "-").replace(",", "")))
            inside = overlay_rows(shot.crop((x, y, x + w, y + h)))
            outside = len(overlay_rows(shot)) - len(inside)
            px, py, pw, ph = stream.fitted_picture((x, y, w, h), *size)
            print("%s: window %dx%d+%d+%d, picture %dx%d+%d+%d, overlay rows %d-%d, %d lines" % (
                name, w, h, x, y, pw, ph, px, py, inside[0] if inside else -1, inside[-1] if inside else -1,
                text_lines(inside)))
            self.assertTrue(inside, "no overlay in the window")
            self.assertEqual(outside, 0)
            # Ten lines of statistics (about 24 rows each): all of them, from the first below the
            # window's top edge to the last, inside the picture.
            self.assertGreaterEqual(inside[-1] - inside[0], 180)
            self.assertGreaterEqual(y + inside[0], py)
            self.assertLess(y + inside[-1], py + ph)
            stream.press_combination(window, "q")
            self.assertEqual(client.finish(), 0)
        finally:
            client.kill()
            sys.stderr.write("--- client log of %s (end) ---\n%s\n" % (name, client.log()[-3000:]))
            host.stop()
            stream.stop_x_server()


class OverlayStreamTest(unittest.TestCase):
    def setUp(self):
        stream.start_x_server()
        self.host = stream.HostSim()
        self.client = stream.Client("--720", "--display-mode", "windowed")

    def tearDown(self):
        self.client.kill()
        sys.stderr.write("--- client log (end) ---\n%s\n" % self.client.log()[-3000:])
        self.host.stop()
        stream.stop_x_server()

    def photograph(self, window, name):
        _, geometry = stream.stream_window()
        x, y, w, h = stream.fitted_picture(geometry, 1280, 720)
        # The statistics sit at the picture's top left; the decoder refreshes them once a second.
        time.sleep(2.5)
        image = stream.screenshot().crop((x, y, x + min(w, 800), y + min(h, 200)))
        image.save(os.path.join(stream.WORK, name))
        return overlay_pixels(image)

    def test_statistics_toggle_with_their_combination(self):
        self.assertTrue(self.client.wait_log("Received first video packet", 90), self.client.log()[-3000:])
        window = stream.wait_for(stream.vantorell_windows, 30)[-1]

        before = self.photograph(window, "overlay-before.png")
        stream.press_combination(window, "s")
        shown = self.photograph(window, "overlay-shown.png")
        stream.press_combination(window, "s")
        hidden = self.photograph(window, "overlay-hidden.png")
        print("overlay pixels: before %d, shown %d, hidden %d" % (before, shown, hidden))

        self.assertEqual(self.client.log().count("Detected stats toggle combo"), 2)
        self.assertLess(before, 50)
        self.assertGreater(shown, 1000)
        self.assertLess(hidden, 50)

        stream.press_combination(window, "q")
        self.assertEqual(self.client.finish(), 0)


def setUpModule():
    stream.setUpModule()


def tearDownModule():
    stream.tearDownModule()


if __name__ == "__main__":
    stream.isolate()
    unittest.main(verbosity=2)
