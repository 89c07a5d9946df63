"""The settings page as a person uses it: the real program (service off, so the GUI opens the host grid)
on an X server of each case's own; the Menu key opens the page, each section is shown and read back, and
a changed preference reaches the next `vantorell stream`."""

import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from program_window import ProgramWindow, make_workdir, wait_for  # noqa: E402

# (tab word to click, words the section shows)
SECTIONS = [
    (None, [r"Imagem e desempenho", r"Video bitrate", r"Display mode", r"Sync"]),
    (r"^SOM$", [r"Som da transmiss", r"Audio configuration", r"host"]),
    (r"COMPUTADOR", [r"Computador remoto", r"Optimize game settings", r"Quit app"]),
    (r"APAR.NCIA", [r"Apar.ncia do cliente", r"Language", r"GUI display mode", r"awake"]),
    (r"TECLADO", [r"Teclado e mouse", r"remote desktop", r"scrolling"]),
    (r"CONTROLE", [r"Controle de jogo", r"Recognised controllers", r"gamepad"]),
    (r"REDE", [r"Rede e compatibilidade", r"Video decoder", r"performance stats"]),
]


def dumped(window):
    done = window.run("stream", "127.0.0.1", "Desktop", VANTORELL_DUMP_STREAM_PREFERENCES="1", ORVO_SERVICE_ORIGIN="")
    values = dict(line.split("=", 1) for line in done.stdout.splitlines() + done.stderr.splitlines() if "=" in line)
    if "showPerformanceOverlay" not in values:
        raise AssertionError("no preferences dumped:\n%s\n%s" % (done.stdout, done.stderr))
    return values


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.workdir = make_workdir("vt-settings-")
        self.window = ProgramWindow(self.workdir)

    def tearDown(self):
        self.window.stop()
        if os.environ.get("VT_KEEP_WORKDIR"):
            print("work directory kept:", self.workdir)
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def open_settings(self):
        window = self.window
        window.start("")
        main = window.main_window()
        window.wait_text([r"Searching for compatible hosts"], "host-grid")
        window.xdotool("windowfocus", "--sync", main)
        window.key("Menu")
        return main

    def test_each_section_and_a_change_used_by_the_next_stream(self):
        window = self.window
        self.assertEqual(dumped(window)["showPerformanceOverlay"], "false")
        self.open_settings()
        for index, (tab, words) in enumerate(SECTIONS):
            if tab:
                window.click_word(tab, "tabs-%d" % index, flags=0)  # the tabs' capitals, not the card titles
            window.wait_text(words, "settings-section-%d" % index)
        # Section 6 is showing: tick the statistics overlay, then leave the page with Escape.
        window.click_word(r"performance", "tick-overlay")
        window.key("Escape")
        window.wait_log(r"Settings saved")
        window.wait_text([r"Searching for compatible hosts"], "back-at-grid")
        self.assertEqual(dumped(window)["showPerformanceOverlay"], "true")


if __name__ == "__main__":
    unittest.main()
