#!/usr/bin/env python3
# SPDX-License-Identifier: MIT

"""The Windows zip as its users get it: cpack makes it from the build tree,
it holds exactly the files it should, and a C host built against its
ZELMail.lib by clang in MSVC mode (lld-link, no MinGW) runs under Wine
beside the zip's ZELMail.dll and delivers a mail to aiosmtpd on loopback."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from aiosmtpd_server import Aiosmtpd  # noqa: E402
from waiting import finish, read_line, wait_until  # noqa: E402
from windows_host_test import report  # noqa: E402

CONTENTS = {"README.txt", "ZELMail.ini.example", "LICENSE.txt", "bin/ZELMail.dll", "bin/zelmail-send.exe", "include/zelmail.h",
            "lib/ZELMail.def", "lib/ZELMail.lib", "lib/libZELMail.dll.a"}
# The kernel32 calls msvc_host.c makes, with their argument bytes on i386.
KERNEL32 = [("GetStdHandle", 4), ("ReadFile", 20), ("WriteFile", 20),
            ("GetEnvironmentVariableA", 12), ("ExitProcess", 4)]


def run(*command, **kwargs):
    subprocess.run(command, check=True, timeout=300, **kwargs)


def unpack(args, work):
    """Makes the zip, checks its name and contents; answers the unpacked folder."""
    run(args.cpack, "-G", "ZIP", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
        "-B", work + "/cpack", stdout=subprocess.DEVNULL)
    name = "ZELMail-%s-%s" % (args.version, args.system)
    with zipfile.ZipFile("%s/cpack/%s.zip" % (work, name)) as z:
        files = {n for n in z.namelist() if not n.endswith("/")}
        want = {name + "/" + f for f in CONTENTS}
        if files != want:
            raise SystemExit("the zip holds %s, want %s" % (sorted(files), sorted(want)))
        z.extractall(work)
    return os.path.join(work, name)


def build_host(args, unpacked, work):
    """Links msvc_host.c against the zip's ZELMail.lib; answers the program's path."""
    i386 = args.machine == "i386"
    with open(work + "/kernel32.def", "w") as f:
        f.write("LIBRARY kernel32.dll\nEXPORTS\n")
        for name, bytes_ in KERNEL32:
            f.write("  %s@%d\n" % (name, bytes_) if i386 else "  %s\n" % name)
    run(args.dlltool, "-m", args.machine, "-d", work + "/kernel32.def", "-l", work + "/kernel32.lib",
        *(["-k"] if i386 else []))
    run(args.clang, "--target=" + args.triple, "-std=c11", "-O1", "-Wall", "-Wextra", "-Werror",
        "-fno-stack-protector", "-I", unpacked + "/include", "-c",
        os.path.join(args.source_dir, "tests/win32/msvc_host.c"), "-o", work + "/msvc_host.obj")
    program = os.path.join(unpacked, "bin", "msvc_host.exe")
    run(args.lld_link, "/nologo", "/nodefaultlib", "/entry:mainCRTStartup", "/subsystem:console",
        "/out:" + program, work + "/msvc_host.obj", unpacked + "/lib/ZELMail.lib",
        work + "/kernel32.lib")
    return program


def end_host(host):
    """Ends the host's input, so it calls MAIL_Done; answers its next line
    and its exit code."""
    out, _, ended = finish(host, 60)
    return out.split(b"\n", 1)[0].strip(), host.returncode if ended else "none (killed)"


def deliver(args, program, work):
    server = Aiosmtpd(args.source_dir, work)
    try:
        env = dict(os.environ, ZEL_SMTP_PORT=str(server.port))
        host = subprocess.Popen(args.emulator + [program], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, env=env)
        said = (read_line(host.stdout, 120) or b"").strip()
        arrived = said == b"queued" and wait_until(lambda: server.count() >= 1, 120)
        done, code = end_host(host)
        failures = []
        if said != b"queued" or done != b"done" or code != 0:
            failures.append("host said %r, %r, exit code %s" % (said, done, code))
        if not arrived:
            failures.append("no mail arrived")
        else:
            (rcpts, content), = server.deliveries()
            if rcpts != ["ann@example.org"]:
                failures.append("recipients %r" % rcpts)
            for part in (b"From: msvc-host@example.org\r\n", b"To: Ann <ann@example.org>\r\n",
                         b"Subject: from an MSVC-linked host\r\n"):
                if part not in content:
                    failures.append("no %r in the mail" % part)
            if not content.endswith(b"\r\n\r\nLinked against ZELMail.lib.\r\n"):
                failures.append("the mail ends %r" % content[-80:])
        return failures
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(usage="zip_msvc_host_test.py OPTIONS -- EMULATOR...")
    for option in ("--build-dir", "--source-dir", "--version", "--system", "--machine", "--triple",
                   "--cpack", "--clang", "--lld-link", "--dlltool"):
        parser.add_argument(option, required=True)
    parser.add_argument("emulator", nargs="+", help="the command that runs a Windows program")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zelmail-zip-")
    try:
        unpacked = unpack(args, work)
        failures = deliver(args, build_host(args, unpacked, work), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
