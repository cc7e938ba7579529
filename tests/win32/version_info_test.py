#!/usr/bin/env python3
# SPDX-License-Identifier: MIT

"""The VERSIONINFO resource of ZELMail.dll and zelmail-send.exe, read back
with llvm-readobj as Explorer and installers read it: the fixed part's file
and product versions, and the strings that name and date the file."""
import argparse
import re
import struct
import subprocess
import sys


def resource_bytes(readobj, binary):
    """The VERSIONINFO resource's data, from llvm-readobj's hex dump."""
    out = subprocess.run([readobj, "--coff-resources", binary], check=True, timeout=60,
                         capture_output=True, text=True).stdout
    if "Type: VERSIONINFO (ID 16)" not in out:
        raise SystemExit("%s has no VERSIONINFO resource:\n%s" % (binary, out))
    data = bytearray()
    for line in out[out.index("Type: VERSIONINFO"):].splitlines():
        m = re.match(r"\s+[0-9A-F]{4}: ((?:[0-9A-F]{1,8} ?)+)\s+\|", line)
        if m:
            data += bytes.fromhex(m.group(1).replace(" ", ""))
    return bytes(data)


def nodes(data, start, end):
    """Every (key, text value) of the resource's tree: each node is its
    length, value length, type (1: text), a UTF-16 key ending in a zero,
    padding to 4 bytes, its value, padding, and its children."""
    found = []
    pos = start
    while pos + 6 <= end:
        length, value_length, kind = struct.unpack_from("<3H", data, pos)
        if length == 0:
            break
        key_end = pos + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[pos + 6:key_end].decode("utf-16-le")
        value_pos = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if kind == 1 else value_length
        if kind == 1 and value_length:
            found.append((key, data[value_pos:value_pos + value_bytes].decode("utf-16-le").rstrip("\0")))
        children = (value_pos + value_bytes + 3) & ~3
        found += nodes(data, children, pos + length)
        pos = (pos + length + 3) & ~3
    return found


def check(binary, data, version, description):
    failures = []
    signature = data.find(struct.pack("<I", 0xFEEF04BD))
    if signature < 0:
        return ["%s: no fixed file info" % binary]
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, signature + 8)
    major, minor, patch = (int(p) for p in version.split("."))
    want = ((major << 16) | minor, patch << 16)
    if (file_ms, file_ls) != want or (product_ms, product_ls) != want:
        failures.append("%s: versions %08x.%08x / %08x.%08x, want %08x.%08x"
                        % (binary, file_ms, file_ls, product_ms, product_ls, *want))
    strings = {}
    for key, value in nodes(data, 0, len(data)):
        strings[key] = value
    expected = {"FileVersion": version, "ProductVersion": version, "ProductName": "ZELMail",
                "FileDescription": description}
    for key, value in expected.items():
        if strings.get(key) != value:
            failures.append("%s: %s is %r, want %r" % (binary, key, strings.get(key), value))
    if "MIT" not in strings.get("LegalCopyright", ""):
        failures.append("%s: LegalCopyright is %r" % (binary, strings.get("LegalCopyright")))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readobj", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--exe", required=True)
    args = parser.parse_args()
    failures = []
    for binary, description in ((args.dll, "ZELMail: background delivery of plain-text mails"),
                                (args.exe, "zelmail-send: sends one mail through ZELMail")):
        failures += check(binary, resource_bytes(args.readobj, binary), args.version, description)
    for failure in failures:
        print(failure)
    print("%d passed, %d failed" % (2 - len({f.split(":")[0] for f in failures}), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
