"""A local SMTP server for the demo and the tests: aiosmtpd on 127.0.0.1,
bound to a free port that it writes to --port-file, storing every mail it
accepts byte for byte (the DATA content, unstuffed) as a file in --dir,
with the envelope in a second file beside it."""
import argparse
import asyncio
import os
import signal

from aiosmtpd.controller import Controller


class DumpHandler:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, "%05d" % self.count)
        with open(base + ".envelope", "w") as f:
            f.write("MAIL FROM:%s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("RCPT TO:%s\n" % rcpt)
        tmp = base + ".tmp"
        with open(tmp, "wb") as f:
            f.write(envelope.original_content)
        os.rename(tmp, base + ".eml")
        return "250 OK"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    controller = Controller(DumpHandler(args.dir), hostname=args.host, port=0,
                            decode_data=False, data_size_limit=None)
    controller.start()
    port = controller.server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    stop = asyncio.Event()
    loop = asyncio.new_event_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.run_until_complete(stop.wait())
    controller.stop()


if __name__ == "__main__":
    main()
