#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The manual pages are true to the code's tables: zelmail.conf(5) has an
entry for every key the settings parser knows, zelmail-send(1) one for
every option the command line takes. A key or an option added without its
entry fails here, naming it.

Usage: check_docs.py SOURCE_DIR"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Run  # noqa: E402


def table(path, start, row):
    """The first field of each row of the C++ table that opens at `start`."""
    with open(path) as f:
        text = f.read()
    at = text.find(start)
    if at < 0:
        sys.exit("%s: no %r" % (path, start))
    body = text[at:text.find("};", at)]
    names = re.findall(row, body)
    if not names:
        sys.exit("%s: no rows in %r" % (path, start))
    return names


def entries(page, section=None):
    """The words that open a .TP/.TQ entry's tag line (.B, .BI, .BR) in
    `page`, within `section` when given."""
    with open(page) as f:
        lines = f.read().splitlines()
    found, inside, tagged = set(), section is None, False
    for line in lines:
        if line.startswith(".SH "):
            inside = section is None or line[4:].strip() == section
        if line in (".TP", ".TQ") or line.startswith(".TP "):
            tagged = True
            continue
        if tagged and inside:
            match = re.match(r"^\.(?:B|BI|BR) (\S+)", line)
            if match:
                found.add(match.group(1).replace("\\-", "-"))
        tagged = False
    return found


def main():
    source = sys.argv[1]
    run = Run()
    keys = table(os.path.join(source, "src/library/settings.cpp"), "constexpr SettingsKey kKeys[]",
                 r'\{"([a-z_]+)", Apply')
    options = table(os.path.join(source, "tools/zelmail-send/options.cpp"), "constexpr KnownOption kOptions[]",
                    r'\{"([a-z-]+)", (?:true|false)')
    documented = entries(os.path.join(source, "doc/zelmail.conf.5"))
    for key in keys:
        run.check("zelmail.conf(5)", key in documented, "no entry for the key %s" % key)
    documented = entries(os.path.join(source, "doc/zelmail-send.1"), "OPTIONS")
    for option in options:
        run.check("zelmail-send(1)", "--" + option in documented, "no entry for the option --%s" % option)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
