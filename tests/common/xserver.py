"""An Xvfb of a test's own, so that no other test's window can take the keyboard focus or cover the
windows it types into or photographs.

Give each test case a server of its own (start it in setUp, stop it in tearDown): a case that fails
half-way can leave the server in a state the next case cannot use (a grab held by a client that is
being inspected, a full-screen mode left behind), and a case must never depend on what an earlier one
left. The server is known to answer before it is handed out, and its own messages go to a file that a
failing test can show."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from stacks import thread_stacks


def screen_pnm(env, attempts=5):
    """The whole screen of the X server in `env` as PNM bytes. xwd reads each window whose visual differs
    from the root's on its own, after it has listed them; a window destroyed in between (SDL recreates
    its window when it gives it OpenGL, as a stream starts) fails that read with BadDrawable or
    BadWindow, or with BadColor when its colormap went with it, and one unmapped in between fails with
    BadMatch on X_GetImage. Only then is the screen read again; any other failure is reported."""
    for attempt in range(attempts):
        xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, env=env)
        if xwd.returncode == 0 and xwd.stdout:
            return subprocess.run(["xwdtopnm"], input=xwd.stdout, check=True, capture_output=True).stdout
        vanished = any(error in xwd.stderr for error in (b"BadDrawable", b"BadWindow", b"BadColor")) or (
            b"BadMatch" in xwd.stderr and b"X_GetImage" in xwd.stderr)
        if not vanished or attempt == attempts - 1:
            raise RuntimeError("xwd failed (exit %d): %s" % (xwd.returncode, xwd.stderr.decode(errors="replace")[-800:]))
        time.sleep(0.1)


def screen_png(env):
    """The whole screen of the X server in `env` as PNG bytes."""
    return subprocess.run(["pnmtopng"], input=screen_pnm(env), check=True, capture_output=True).stdout


class PrivateXServer:
    def __init__(self, screen="1920x1080x24"):
        self.log_path = tempfile.mkstemp(prefix="xvfb-", suffix=".log", dir=os.environ.get("TMPDIR"))[1]
        self.process = None
        self.display = None
        read_fd, write_fd = os.pipe()
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen,
                                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,),
                                            stdout=log, stderr=subprocess.STDOUT)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start:\n%s" % self.log())
        self.display = ":" + number
        if not self.answers():
            diagnosis = self.diagnose()
            self.stop()
            raise RuntimeError("Xvfb %s does not answer:\n%s" % (self.display, diagnosis))

    def answers(self, timeout=30):
        """True when a client can connect and get the server's description within `timeout` s."""
        try:
            return subprocess.run(["xdpyinfo", "-display", self.display], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=timeout).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def diagnose(self):
        """What a failing test shows about the server: whether it answers, its log and its stacks."""
        if self.process.poll() is not None:
            return "Xvfb %s exited with status %s\n%s" % (self.display, self.process.returncode, self.log())
        return "Xvfb %s answers: %s\n--- its log ---\n%s\n--- its threads ---\n%s" % (
            self.display, self.answers(5), self.log(), thread_stacks(self.process.pid, 4000))

    def screenshot(self, path, copy_name=None):
        """Writes the whole screen to `path` as PNG; with VT_SCREENSHOT_DIR set, a copy goes there too
        (under `copy_name`, else the file's own name). Returns `path`."""
        with open(path, "wb") as f:
            f.write(screen_png(dict(os.environ, DISPLAY=self.display)))
        target = os.environ.get("VT_SCREENSHOT_DIR")
        if target:
            os.makedirs(target, exist_ok=True)
            shutil.copy(path, os.path.join(target, copy_name or os.path.basename(path)))
        return path

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        try:
            os.unlink(self.log_path)
        except OSError:
            pass

    @property
    def env(self):
        """The environment of a program that is to use this display."""
        return dict(os.environ, DISPLAY=self.display)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
