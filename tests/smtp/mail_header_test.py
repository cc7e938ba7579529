# SPDX-License-Identifier: MIT

"""Mails from the library's own composition (mail_header_probe, natively or
under Wine, where the default charset is the ANSI code page) read back by
Python's mail parser with its default policy, as a current mail reader
reads them: 8-bit Subjects and display names in UTF-8 and windows-1252
decode to the host's exact text, folded in lines of at most 78
characters, and so do control bytes and a word too long for a line; a
long plain Subject folds at its blanks; no line passes 998 octets; a body with a line over 998 octets goes quoted-printable and
decodes byte for byte, one of 998 stays 8bit; and Message-IDs are of
RFC 5322's form and unique across two processes composing at once.

Usage: mail_header_test.py [EMULATOR...] PROBE"""
import email
import email.policy
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import Run  # noqa: E402

ATEXT = r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+"
DOT_ATOM = ATEXT + r"(?:\." + ATEXT + r")*"
MESSAGE_ID = re.compile(r"<" + DOT_ATOM + "@" + DOT_ATOM + ">")
IDS_PER_PROCESS = 1000


class Mail:
    def __init__(self, label, to, names, subject, body=b"Body\n", charset=None, encoding="8bit"):
        self.label, self.to, self.names, self.subject = label, to, names, subject
        self.body, self.charset, self.encoding = body, charset, encoding


def cases():
    long_subject = ("\u00dcberweisung f\u00fcr Rechnung Nr. 12345 \u2013 bitte bis Freitag pr\u00fcfen "
                    "und best\u00e4tigen, danke sch\u00f6n \u00e0 bient\u00f4t")
    mixed = "J\u00fcrgen Gro\u00df <j@example.org>;\"M\u00fcller, Anna\" <a@example.org>;Ann <ann@example.org>"
    return [
        Mail("8-bit subject and names", mixed, ["J\u00fcrgen Gro\u00df", "M\u00fcller, Anna", "Ann"],
             "Gr\u00fc\u00dfe aus K\u00f6ln"),
        Mail("subject long enough to fold", "<b@example.org>", [""], long_subject),
        Mail("names with specials", "\u00c4rger, \u00dc. (B\u00fcro) <x@example.org>; Zo\u00eb  <z@example.org>",
             ["\u00c4rger, \u00dc. (B\u00fcro)", "Zo\u00eb"], "\u00e9"),
        Mail("long name folds before its address",
             "\u00c9milie-Fran\u00e7oise de la Rochefoucauld-Li\u00e9geois Dupont <emilie@example.org>",
             ["\u00c9milie-Fran\u00e7oise de la Rochefoucauld-Li\u00e9geois Dupont"], "Plain subject"),
        Mail("plain ASCII stays as it is", "Ann Lee <ann@example.org>", ["Ann Lee"], "Plain subject"),
        Mail("a long plain subject folds at its blanks", "<b@example.org>", [""], "Plain words " * 12 + "end"),
        Mail("a 5,000-octet word goes as encoded words", "<b@example.org>", [""], "a" * 5000),
        Mail("ESC, BEL and BS go as encoded words", "<b@example.org>", [""], "Alert\x1b[31m red\x07\x08"),
    ]


def bodies():
    """(label, body as handed over, Content-Transfer-Encoding)."""
    long_line = bytes(range(32, 127)) * 1053  # 100,149 octets, "=" among them
    long_line = (long_line + b"\xe4 \t")[:99997] + b"\xe4 \t"  # ends in 8-bit and white space
    assert len(long_line) == 100000
    return [
        ("a 100,000-octet line", b"first\r\n" + long_line + b"\r\n=last line \r\n", "quoted-printable"),
        ("a 100,000-octet line at the end", b"x\n" + long_line, "quoted-printable"),
        ("a 998-octet line", b"first\n" + b"\xe4" * 998 + b"\nlast", "8bit"),
    ]


def crlf(body):
    """The body as the wire has it: every line break CRLF, a final one."""
    text = body.replace(b"\r\n", b"\n").replace(b"\r", b"\n").replace(b"\n", b"\r\n")
    return text if text.endswith(b"\r\n") else text + b"\r\n"


def header_lines(raw):
    return raw[:raw.index(b"\r\n\r\n")].split(b"\r\n")


def check_mail(run, label, raw, charset, mail_to, names, subject, body, encoding):
    lines = header_lines(raw)
    run.check(label + ": 7-bit header", all(max(line, default=0) < 0x80 for line in lines), lines)
    long_lines = [line for line in lines if b"=?" in line and len(line) > 78]
    run.check(label + ": lines with encoded words within 78", not long_lines, long_lines)
    run.check(label + ": lines within 998", all(len(line) <= 998 for line in lines), [len(x) for x in lines])
    unfoldable = [line for line in lines if len(line) > 78 and len(line.split()) > (2 if line[:1] != b" " else 1)]
    run.check(label + ": over 78 only a word that cannot fold", not unfoldable, unfoldable)
    controls = [line for line in lines if any(c < 0x20 and c != 0x09 or c == 0x7f for c in line)]
    run.check(label + ": no control bytes but tab", not controls, controls)
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    run.check(label + ": no defects", not msg.defects and not any(
        getattr(msg[k], "defects", ()) for k in msg.keys()), (msg.defects, lines))
    run.check(label + ": subject", msg["Subject"] == subject, (msg["Subject"], subject))
    if subject.isascii() and subject.isprintable() and len("Subject: " + subject) <= 78:
        run.check(label + ": ASCII subject as it was", ("Subject: " + subject).encode() in lines, lines)
    got_names = [a.display_name for a in msg["To"].addresses]
    run.check(label + ": display names", got_names == names, (got_names, names))
    addresses = [a.addr_spec for a in msg["To"].addresses]
    run.check(label + ": addresses", addresses == re.findall(r"<([^>]*)>", mail_to), addresses)
    run.check(label + ": MIME-Version", msg["MIME-Version"] == "1.0", msg["MIME-Version"])
    run.check(label + ": charset", msg.get_content_charset() == charset.lower(), msg.get_content_charset())
    run.check(label + ": transfer encoding", msg["Content-Transfer-Encoding"] == encoding,
              msg["Content-Transfer-Encoding"])
    decoded = msg.get_payload(decode=True)
    run.check(label + ": body byte for byte", decoded == crlf(body), (len(decoded), decoded[:80]))
    body_lines = raw[raw.index(b"\r\n\r\n") + 4:].split(b"\r\n")
    longest = max(len(line) for line in body_lines)
    run.check(label + ": body lines within 998", longest <= 998, longest)
    if encoding == "quoted-printable":
        run.check(label + ": encoded lines within 76", longest <= 76, longest)
    message_id = msg["Message-ID"]
    run.check(label + ": Message-ID form", MESSAGE_ID.fullmatch(str(message_id)) is not None, message_id)


def main():
    probe = sys.argv[1:]
    run = Run()
    default = subprocess.run(probe, input=b"charset\n", capture_output=True, timeout=120, check=True)
    default_charset = default.stdout.decode().strip()
    print("default charset: " + default_charset)

    # Every case in the default charset and, natively, in windows-1252 set
    # by the settings as well.
    charsets = [None] + (["windows-1252"] if default_charset == "utf-8" else [])
    rows, commands = [], []
    for charset in charsets:
        codec = charset or default_charset
        for mail in cases():
            host = (mail.to.encode(codec), mail.subject.encode(codec), mail.body)
            rows.append(("%s, %s" % (mail.label, codec), codec, mail.to, mail.names, mail.subject, mail.body,
                         mail.encoding))
            commands.append((charset or "-",) + host)
        for label, body, encoding in bodies():
            rows.append(("%s, %s" % (label, codec), codec, "<b@example.org>", [""], "Body", body, encoding))
            commands.append((charset or "-", b"<b@example.org>", b"Body", body))
    text = "".join("mail %s %s %s %s\n" % (c, to.hex() or "-", subject.hex() or "-", body.hex() or "-")
                   for c, to, subject, body in commands)
    result = subprocess.run(probe, input=text.encode(), capture_output=True, timeout=300, check=False)
    outputs = result.stdout.decode().split()
    run.check("probe", result.returncode == 0 and len(outputs) == len(rows),
              (result.returncode, len(outputs), result.stderr[-500:]))
    for row, output in zip(rows, outputs):
        label, codec, mail_to, names, subject, body, encoding = row
        check_mail(run, label, bytes.fromhex(output), codec, mail_to, names, subject, body, encoding)

    # Two processes composing at once.
    procs = [subprocess.Popen(probe, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(2)]
    for proc in procs:
        proc.stdin.write(b"ids %d\n" % IDS_PER_PROCESS)
        proc.stdin.close()
    ids = []
    for proc in procs:
        try:
            out = proc.stdout.read()
            proc.wait(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        ids += out.decode().split()
    run.check("Message-IDs: all made", len(ids) == 2 * IDS_PER_PROCESS, len(ids))
    bad = [i for i in ids if MESSAGE_ID.fullmatch("<" + i + ">") is None]
    run.check("Message-IDs: of the form", not bad, bad[:5])
    run.check("Message-IDs: unique", len(set(ids)) == len(ids), len(ids) - len(set(ids)))
    return run.finish()


if __name__ == "__main__":
    sys.exit(main())
