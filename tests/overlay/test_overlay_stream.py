#!/usr/bin/python3
"""The performance overlay in the program streaming from the simulated host: Ctrl+Alt+Shift+S shows the
statistics over the picture, and pressed again hides them; each state is photographed from an X server
of the test's own. Reuses the session test's host, client and X server helpers.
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


class OverlayStreamTest(unittest.TestCase):
    def setUp(self):
        self.host = stream.HostSim()
        self.client = stream.Client("--720", "--display-mode", "windowed")

    def tearDown(self):
        self.client.kill()
        sys.stderr.write("--- client log (end) ---\n%s\n" % self.client.log()[-3000:])
        self.host.stop()

    def photograph(self, window, name):
        x, y, w, h = stream.fitted_picture(stream.window_geometry(window), 1280, 720)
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
    stream.X = stream.PrivateXServer()
    stream.write_settings()
    stream.pair()


def tearDownModule():
    stream.tearDownModule()


if __name__ == "__main__":
    stream.isolate()
    unittest.main(verbosity=2)
