"""Waiting for something a test cannot be told about: polled until true or the time is up."""

import time


def wait_for(predicate, seconds, what, interval=0.2):
    """Returns the first true value of predicate(); fails naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)
