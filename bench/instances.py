#!/usr/bin/env python3
"""Small instances for the benchmarks. Each answers every request alike and
ends the connection after the answer, as the gateway asks of its instances.

    bench/instances.py slow ADDRESS PORT [--delay SECONDS]
        reads the request, waits (2 s), answers a short JSON body;
    bench/instances.py sink ADDRESS PORT
        reads the whole body (Content-Length or chunked) and answers
        {"received": BYTES, "chunked": true|false};
    bench/instances.py drip ADDRESS PORT [--pieces N] [--interval SECONDS] [--piece-bytes N]
        answers chunked, one piece every interval (0.2 s), each piece starting
        with "seq=N stamp=T " where T is CLOCK_MONOTONIC (time.monotonic(),
        the same clock in every process) right before the piece is written.

One thread per connection; "ready" goes to standard output once listening.
"""

import argparse
import socket
import socketserver
import sys
import time

SLOW_BODY = b'{"instance":"slow","rows":[[1,"alpha"]],"note":"answered after a delay"}'


def read_head(rfile):
    """The request line and headers (lower-case names), or None at EOF."""
    request_line = rfile.readline(65537)
    if not request_line:
        return None
    headers = {}
    while True:
        line = rfile.readline(65537)
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    return request_line, headers


def drop_exactly(rfile, view, count):
    """Reads and drops `count` bytes through `view`."""
    while count:
        got = rfile.readinto(view[:min(count, len(view))])
        if not got:
            raise ConnectionError("body cut short")
        count -= got


def read_body(rfile, headers, buffer):
    """Reads and drops the body; returns (bytes, chunked)."""
    view = memoryview(buffer)
    total = 0
    if "chunked" in headers.get("transfer-encoding", "").lower():
        while True:
            size_line = rfile.readline(1024)
            if not size_line:
                raise ConnectionError("body cut short")
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return total, True
            drop_exactly(rfile, view, size)
            total += size
            rfile.readline(3)  # the CRLF after the chunk
    total = int(headers.get("content-length", "0") or "0")
    drop_exactly(rfile, view, total)
    return total, False


def answer(wfile, status, body, content_type="application/json"):
    wfile.write(f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
                "Connection: close\r\n\r\n".encode("ascii") + body)
    wfile.flush()


class Handler(socketserver.StreamRequestHandler):
    rbufsize = 1 << 20
    options = None

    def handle(self):
        options = self.options
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            head = read_head(self.rfile)
            if head is None:
                return
            _, headers = head
            # Only the sink reads big bodies: a megabyte zeroed for every
            # request would put a burst of page faults beside the slow
            # instance's load on the machine under test.
            buffer = bytearray(1 << 20 if options.mode == "sink" else 1 << 16)
            received, chunked = read_body(self.rfile, headers, buffer)
        except (ConnectionError, ValueError, OSError):
            return
        try:
            if options.mode == "slow":
                time.sleep(options.delay)
                answer(self.wfile, "200 OK", SLOW_BODY)
            elif options.mode == "sink":
                body = f'{{"received":{received},"chunked":{"true" if chunked else "false"}}}'.encode("ascii")
                answer(self.wfile, "200 OK", body)
            else:
                self.drip()
        except OSError:
            pass

    def drip(self):
        options = self.options
        sock = self.request
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                     b"Connection: close\r\n\r\n")
        begin = time.monotonic()
        for seq in range(options.pieces):
            pause = begin + seq * options.interval - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            stamp = time.monotonic()
            piece = f"seq={seq} stamp={stamp:.6f} ".encode("ascii")
            piece += b"." * max(0, options.piece_bytes - len(piece) - 1) + b"\n"
            sock.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        sock.sendall(b"0\r\n\r\n")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["slow", "sink", "drip"])
    parser.add_argument("address")
    parser.add_argument("port", type=int)
    parser.add_argument("--delay", type=float, default=2.0)
    parser.add_argument("--pieces", type=int, default=20)
    parser.add_argument("--interval", type=float, default=0.2)
    parser.add_argument("--piece-bytes", type=int, default=100)
    options = parser.parse_args()
    Handler.options = options
    with Server((options.address, options.port), Handler) as server:
        print("ready", flush=True)
        try:
            server.serve_forever(poll_interval=0.2)
        except KeyboardInterrupt:
            pass
    sys.exit(0)


if __name__ == "__main__":
    main()
