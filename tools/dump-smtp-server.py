"""A local SMTP server for the demo and the tests: aiosmtpd on 127.0.0.1,
bound to a free port that it writes to --port-file, storing every mail it
accepts byte for byte (the DATA content, unstuffed) as a file in --dir,
with the envelope in a second file beside it. With --refuse TEXT it refuses
every recipient whose address holds TEXT, as a server refuses an unknown
user."""
import argparse
import asyncio
import os
import signal

from aiosmtpd.smtp import SMTP


class DumpHandler:
    def __init__(self, directory, refuse):
        self.directory = directory
        self.refuse = refuse
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse and self.refuse in address:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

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


async def serve(args):
    loop = asyncio.get_running_loop()
    handler = DumpHandler(args.dir, args.refuse)
    # The server is made here rather than by aiosmtpd's Controller, which
    # cannot bind port 0 (it connects to the port it was given to see that
    # the server is up). A fixed hostname keeps aiosmtpd from looking the
    # machine's name up in the DNS.
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="dump-smtp-server", decode_data=False,
                     data_size_limit=None, loop=loop),
        host=args.host, port=0)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--refuse", default="")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
