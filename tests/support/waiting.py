"""Waiting on a condition from the Python test drivers, bounded in time."""
import time


def wait_until(done, seconds):
    """True once done() is, False when `seconds` pass first."""
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True
