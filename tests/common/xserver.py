"""An Xvfb of a test's own, so that no other test's window can take the keyboard focus or cover the
windows it types into or photographs."""

import os
import subprocess


class PrivateXServer:
    def __init__(self, screen="1920x1080x24"):
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen,
                                         "-nolisten", "tcp"], pass_fds=(write_fd,),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.process.terminate()
        self.process.wait(10)

    @property
    def env(self):
        """The environment of a program that is to use this display."""
        return dict(os.environ, DISPLAY=self.display)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
