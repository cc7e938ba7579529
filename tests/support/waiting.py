# SPDX-License-Identifier: MIT

"""Waiting from the Python test drivers, bounded in time: on a condition,
on a line of a child's output, on a child's end."""
import os
import selectors
import subprocess
import time


def wait_until(done, seconds):
    """True once done() is, False when `seconds` pass first."""
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def read_line(stream, seconds):
    """The next line from a child's output pipe, newline kept; what there
    was (b"" or part of a line) if the pipe ends first, None when `seconds`
    pass first. It reads the pipe byte by byte, past Python's buffer, so
    that a finish() after it misses nothing."""
    deadline = time.monotonic() + seconds
    line = b""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        while not line.endswith(b"\n") and len(line) < 65536:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                return None
            byte = os.read(stream.fileno(), 1)
            if not byte:
                break
            line += byte
    return line


def finish(process, seconds, input=None):
    """process.communicate(input), bounded: a child still running after
    `seconds` is killed. Answers its stdout and stderr (b"" where not piped)
    and whether it ended by itself."""
    try:
        out, err = process.communicate(input, timeout=seconds)
        return out or b"", err or b"", True
    except subprocess.TimeoutExpired:
        process.kill()
    try:
        out, err = process.communicate(timeout=10)
    except subprocess.TimeoutExpired as left:
        # Killed, but a process of its own still holds the pipes open.
        out, err = left.output, left.stderr
    return out or b"", err or b"", False
