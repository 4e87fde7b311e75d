#!/usr/bin/env python3
"""Holds idle HTTP/2 connections open for the memory measurement of run.sh.

    bench/h2/idle_h2.py --port PORT --count N [--address 127.0.0.1] [--parallel 200] [--hold 30]

Opens N TLS connections that offer only ALPN "h2". On each it writes the
connection preface and an empty SETTINGS frame, reads frames until the
server's SETTINGS (which it acknowledges) and the acknowledgement of its own
have both come, and then sends nothing more: an HTTP/2 connection that has
finished its set-up and has no stream. At most PARALLEL connections are being
set up at once. Prints "ready OPEN SECONDS" (the connections set up, the
seconds from the first connect to the last set-up) once every connection is
set up or has failed, then holds them until it is ended or HOLD seconds
pass. Exits with 1 when a connection did not negotiate h2.
"""

import argparse
import selectors
import socket
import ssl
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS, ACK = 0x4, 0x1


def frame(kind, flags, payload=b"", stream=0):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


class Connection:
    """One connection's set-up: connect, handshake, SETTINGS both ways."""

    def __init__(self, context, address, port):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.setblocking(False)
        self.socket.connect_ex((address, port))
        self.tls = context.wrap_socket(self.socket, server_hostname="localhost", do_handshake_on_connect=False)
        self.state = "handshake"
        self.pending = b""
        self.received = b""
        self.got_settings = False
        self.got_ack = False

    def step(self):
        """Advances the set-up; returns "ready", "failed", "read" or "write"
        (what to wait for next)."""
        try:
            if self.state == "handshake":
                self.tls.do_handshake()
                if self.tls.selected_alpn_protocol() != "h2":
                    return "not h2"
                self.pending = PREFACE + frame(SETTINGS, 0)
                self.state = "settings"
            while self.pending:
                sent = self.tls.send(self.pending)
                self.pending = self.pending[sent:]
            while not (self.got_settings and self.got_ack):
                data = self.tls.recv(16384)
                if not data:
                    return "failed"
                self.received += data
                while len(self.received) >= 9:
                    length = int.from_bytes(self.received[:3], "big")
                    if len(self.received) < 9 + length:
                        break
                    kind, flags = self.received[3], self.received[4]
                    self.received = self.received[9 + length:]
                    if kind == SETTINGS and flags & ACK:
                        self.got_ack = True
                    elif kind == SETTINGS:
                        self.got_settings = True
                        self.pending += frame(SETTINGS, ACK)
                while self.pending:
                    sent = self.tls.send(self.pending)
                    self.pending = self.pending[sent:]
            return "ready"
        except ssl.SSLWantReadError:
            return "read"
        except ssl.SSLWantWriteError:
            return "write"
        except (OSError, ssl.SSLError):
            return "failed"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--parallel", type=int, default=200)
    parser.add_argument("--hold", type=float, default=30.0)
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    selector = selectors.DefaultSelector()
    ready, failed, started = [], 0, 0
    first = time.monotonic()
    deadline = first + 60
    while (started < options.count or selector.get_map()) and time.monotonic() < deadline:
        while started < options.count and len(selector.get_map()) < options.parallel:
            connection = Connection(context, options.address, options.port)
            started += 1
            selector.register(connection.tls, selectors.EVENT_WRITE, connection)
        for key, _ in selector.select(timeout=1.0):
            connection = key.data
            outcome = connection.step()
            if outcome in ("read", "write"):
                selector.modify(connection.tls, selectors.EVENT_READ if outcome == "read" else selectors.EVENT_WRITE,
                                connection)
                continue
            selector.unregister(connection.tls)
            if outcome == "ready":
                ready.append(connection)
            elif outcome == "not h2":
                print(f"a connection negotiated {connection.tls.selected_alpn_protocol()}, not h2", file=sys.stderr)
                sys.exit(1)
            else:
                failed += 1
                connection.tls.close()
    elapsed = time.monotonic() - first
    print(f"ready {len(ready)} {elapsed:.2f} failed {failed}", flush=True)
    time.sleep(options.hold)


if __name__ == "__main__":
    main()
