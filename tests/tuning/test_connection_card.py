"""The connection-test card as a person uses it, on a page of its own (tests/tuning/card_page.qml) under
an X server of its own, against tools/servicesim's speed-test endpoints and the fake Tailscale tool, in a
network namespace this test makes (loopback only). The applied suggestion is what the next
`vantorell stream` reads."""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from program_window import ProgramWindow, make_workdir, wait_for  # noqa: E402

SOURCE = os.environ.get("VANTORELL_SOURCE_DIR", "")
PAGE = os.environ.get("CONNECTION_CARD_PAGE", "")


def enter_private_network():
    if os.environ.get("VT_CARD_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: a private network namespace needs root")
        sys.exit(77)
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, dict(os.environ, VT_CARD_NETNS="1"))


class CardTest(unittest.TestCase):
    def setUp(self):
        self.workdir = make_workdir("vt-card-")
        state = os.path.join(self.workdir, "service")
        self.service = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tools", "servicesim", "servicesim.py"),
                                         "--state-dir", state, "--https-port", "-1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = re.search(r"http=(\d+)", self.service.stdout.readline()).group(1)
        self.window = ProgramWindow(self.workdir)
        with open(self.window.settings_path, "a") as f:
            f.write("speedtestorigin=http://127.0.0.1:%s\n" % port)

    def tearDown(self):
        self.window.stop()
        self.service.terminate()
        self.service.wait(10)
        if not os.environ.get("VT_KEEP_WORKDIR"):
            shutil.rmtree(self.workdir, ignore_errors=True)

    def test_a_relayed_machine_gets_its_note_and_the_suggestion_reaches_the_next_stream(self):
        window = self.window
        window.env["PATH"] = os.path.join(SOURCE, "tools", "faketailscale") + ":" + window.env["PATH"]
        window.start("", "100.101.102.103", program=PAGE, extra_env={"FAKE_TAILSCALE_PONGS": "DERP(fra):40,44,42"})
        page = wait_for(lambda: window.windows("--pid", str(window.process.pid)), 90, "the page\n" + window.log())[0]
        window.wait_text([r"Teste de conex"], "card-idle")
        # The first control takes Tab: "Testar internet"; then "Aplicar sugestão".
        window.xdotool("windowfocus", "--sync", page)
        window.key("Tab", "space")
        text = window.wait_text([r"Qualidade", r"Download", r"Sugest.o", r"Via relay", r"passa por um relay"],
                                "card-result", 120)
        self.assertRegex(text, r"Rota at")
        window.key("Tab", "space")
        window.wait_text([r"Ajuste aplicado"], "card-applied")
        applied = re.search(r"suggestion applied: (\d+) x (\d+) (\d+) FPS (\d+) kbit/s", window.log())
        self.assertTrue(applied, window.log())
        window.wait_log(r"Connection test done")
        wait_for(lambda: "bitrate" in open(window.settings_path).read(), 30, "the saved preferences")
        window.stop()

        done = window.run("stream", "127.0.0.1", "Desktop", VANTORELL_DUMP_STREAM_PREFERENCES="1",
                          ORVO_SERVICE_ORIGIN="")
        values = dict(line.split("=", 1) for line in (done.stdout + done.stderr).splitlines() if "=" in line)
        self.assertEqual((values.get("width"), values.get("height"), values.get("fps"), values.get("bitrateKbps"),
                          values.get("autoAdjustBitrate")), applied.groups() + ("false",))


if __name__ == "__main__":
    enter_private_network()
    unittest.main()
