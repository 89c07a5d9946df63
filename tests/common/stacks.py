"""The thread stacks of a program a test finds stuck, for the failure message."""

import shutil
import subprocess


def thread_stacks(pid, limit=12000):
    """Every thread's backtrace of the running process `pid`, through gdb when it is installed."""
    if not shutil.which("gdb"):
        return "(no gdb to show the stacks)"
    try:
        out = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                             capture_output=True, text=True, timeout=120).stdout
    except subprocess.TimeoutExpired:
        return "(gdb timed out)"
    return out[-limit:]
