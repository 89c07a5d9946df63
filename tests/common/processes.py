"""Ending the processes a test started, by their own handle (never by name)."""

import subprocess


def stop_process(process, grace=10):
    """Asks the process to end (SIGTERM) and kills it if it has not within `grace` seconds."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
