# SPDX-License-Identifier: MIT

"""A port for a server that takes its port on the command line."""
import socket


def free_port():
    """A port free on 127.0.0.1 just now; the server may lose it to another
    process before it binds, so a start is worth retrying."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
