#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A name server on 127.0.0.1:53, UDP and TCP, that takes every query and
answers none. It makes DIR/ready once it listens and DIR/seen once the
first query has come in, and runs until it is killed.

Usage: silent_name_server.py DIR"""
import os
import selectors
import socket
import sys


def main():
    directory = sys.argv[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(8)
    open(os.path.join(directory, "ready"), "w").close()
    held = []  # TCP connections kept open, never answered
    with selectors.DefaultSelector() as selector:
        selector.register(udp, selectors.EVENT_READ)
        selector.register(tcp, selectors.EVENT_READ)
        while True:
            for key, _ in selector.select():
                if key.fileobj is tcp:
                    held.append(tcp.accept()[0])
                else:
                    udp.recvfrom(65536)
                open(os.path.join(directory, "seen"), "w").close()


if __name__ == "__main__":
    main()
