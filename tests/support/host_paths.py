# SPDX-License-Identifier: MIT
"""Paths as a host program under test takes them."""


def host_path(unix_path, wine):
    """The path as the host program takes it: Wine sees the Linux root as drive Z:."""
    return "Z:" + unix_path.replace("/", "\\") if wine else unix_path
