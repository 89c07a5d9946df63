"""Start-up of the real binary: log redirection and cleanup, portable mode."""

import glob
import os
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["VANTORELL_BIN"]


def run(args, cwd, close_stderr=False, env_extra=None, stderr_file=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    stderr = subprocess.PIPE
    preexec = None
    if close_stderr:
        stderr = None
        preexec = lambda: os.close(2)  # noqa: E731 - a GUI launch has no standard error at all
    elif stderr_file is not None:
        stderr = stderr_file
    return subprocess.run([BIN] + args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=stderr,
                          preexec_fn=preexec, timeout=60)


class LogFileTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.logdir = os.path.join(self.tmp.name, "logs")
        self.cwd = os.path.join(self.tmp.name, "cwd")
        os.makedirs(self.logdir)
        os.makedirs(self.cwd)
        self.env = {"TMPDIR": self.logdir}

    def tearDown(self):
        self.tmp.cleanup()

    def logs(self, directory=None):
        return sorted(glob.glob(os.path.join(directory or self.logdir, "Vantorell-*.log")))

    def test_closed_stderr_redirects_into_a_private_log_file(self):
        result = run(["--version"], self.cwd, close_stderr=True, env_extra=self.env)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Vantorell 6.3.4", result.stdout)
        logs = self.logs()
        self.assertEqual(len(logs), 1)
        self.assertEqual(os.stat(logs[0]).st_mode & 0o777, 0o600)
        with open(logs[0], encoding="utf-8", errors="replace") as f:
            first = f.readline()
        self.assertEqual(first, "Redirecting log output to %s\n" % logs[0])

    def test_console_launch_makes_no_log_file(self):
        with open(os.path.join(self.tmp.name, "stderr.txt"), "wb") as err:
            result = run(["--version"], self.cwd, env_extra=self.env, stderr_file=err)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.logs(), [])
        with open(os.path.join(self.tmp.name, "stderr.txt"), "rb") as err:
            self.assertNotIn(b"Redirecting log output", err.read())

    def test_copies_started_in_the_same_second_each_get_a_log(self):
        env = dict(os.environ)
        env.update(self.env)
        procs = [subprocess.Popen([BIN, "--version"], cwd=self.cwd, env=env, stdout=subprocess.DEVNULL,
                                  preexec_fn=lambda: os.close(2)) for _ in range(3)]
        for p in procs:
            self.assertEqual(p.wait(timeout=60), 0)
        self.assertEqual(len(self.logs()), 3)

    def test_old_logs_beyond_the_ten_newest_are_removed(self):
        now = time.time()
        old = []
        for i in range(12):
            path = os.path.join(self.logdir, "Vantorell-%d.log" % (1000000 + i))
            with open(path, "w") as f:
                f.write("old\n")
            os.utime(path, (now - 1000 + i * 10, now - 1000 + i * 10))
            old.append(path)
        unrelated = os.path.join(self.logdir, "Other-1.log")
        open(unrelated, "w").close()
        os.utime(unrelated, (now - 5000, now - 5000))

        result = run(["--version"], self.cwd, close_stderr=True, env_extra=self.env)
        self.assertEqual(result.returncode, 0)

        remaining = self.logs()
        self.assertEqual(len(remaining), 10)
        for path in old[:3]:
            self.assertNotIn(path, remaining)
        self.assertTrue(os.path.exists(unrelated))
        new_logs = [p for p in remaining if p not in old]
        self.assertEqual(len(new_logs), 1)
        with open(new_logs[0], encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.assertEqual(text.count("Removing old log file:"), 3)
        for path in old[:3]:
            self.assertIn(os.path.basename(path), text)


class PortableModeTests(unittest.TestCase):
    def test_portable_dat_keeps_logs_in_the_working_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            cwd = os.path.join(tmp, "portable")
            logdir = os.path.join(tmp, "logs")
            os.makedirs(cwd)
            os.makedirs(logdir)
            open(os.path.join(cwd, "portable.dat"), "w").close()
            result = run(["--version"], cwd, close_stderr=True, env_extra={"TMPDIR": logdir})
            self.assertEqual(result.returncode, 0)
            self.assertEqual(len(glob.glob(os.path.join(cwd, "Vantorell-*.log"))), 1)
            self.assertEqual(glob.glob(os.path.join(logdir, "Vantorell-*.log")), [])


if __name__ == "__main__":
    unittest.main()
