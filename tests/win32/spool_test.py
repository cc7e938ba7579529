#!/usr/bin/env python3
# SPDX-License-Identifier: MIT

"""The spool under Wine, through zelmail-send.exe and ZELMail.dll: mails
sent while the server is down wait in spool_dir (exit 75); once it is up,
two processes flush the one spool at the same time, and every mail
arrives once, counted at the server."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Run  # noqa: E402
from ports import free_port  # noqa: E402
from waiting import wait_until  # noqa: E402
from windows_host_test import SmtpSink  # noqa: E402

MAILS = 6


def host_path(unix_path):
    """Wine sees the Linux root as drive Z:."""
    return "Z:" + unix_path.replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("host", nargs="+")
    args = parser.parse_args()
    run = Run()
    work = tempfile.mkdtemp(prefix="zelmail-wine-spool.")
    spool, dead, body = (os.path.join(work, n) for n in ("spool", "dead", "body.txt"))
    config = os.path.join(work, "zelmail.conf")
    with open(config, "w") as f:
        f.write("spool_dir = %s\ndead_letter_dir = %s\nretry_first = 1h\n" % (host_path(spool), host_path(dead)))
    with open(body, "w") as f:
        f.write("kept through the outage\n")
    environment = dict(os.environ, ZELMAIL_CONFIG=host_path(config))
    tool = [*args.host, "--library", host_path(args.library)]
    sink, sink_dir = None, tempfile.mkdtemp(prefix="zelmail-wine-sink.")
    try:
        port = free_port()  # nobody listens there yet: the server is down
        for i in range(MAILS):
            code = subprocess.run(tool + ["--server", "127.0.0.1", "--port", str(port), "--from", "host@example.org",
                                          "--to", "rcpt%d@example.org" % i, "--subject", "outage %d" % i,
                                          "--body", host_path(body)],
                                  env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=120).returncode
            run.check("outage", code == 75, "mail %d: exit code %s, not 75" % (i, code))
        entries = [n for n in os.listdir(spool) if n.endswith(".mail")] if os.path.isdir(spool) else []
        run.check("outage", len(entries) == MAILS, "%d entries in the spool" % len(entries))

        sink = SmtpSink(sink_dir, port)
        flushes = [subprocess.Popen(tool + ["--flush"], env=environment, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(2)]
        for flush in flushes:
            _, stderr = flush.communicate(timeout=180)
            run.check("two processes", flush.returncode == 0,
                      "--flush exit code %s: %s" % (flush.returncode, stderr.decode(errors="replace")[-800:]))
        run.check("two processes", wait_until(lambda: sink.count() >= MAILS, 30), "%d mails" % sink.count())
        subjects = sorted(line for _, content in sink.deliveries()
                          for line in content.split(b"\r\n") if line.startswith(b"Subject: "))
        want = sorted(b"Subject: outage %d" % i for i in range(MAILS))
        run.check("two processes", subjects == want, "each mail once: %r" % subjects)
        left = [n for n in os.listdir(spool) if n.endswith(".mail")]
        run.check("two processes", left == [], "left in the spool: %r" % left)
    finally:
        if sink is not None:
            sink.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(sink_dir, ignore_errors=True)
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
