#!/usr/bin/env python3
"""How many idle or slow clients it takes to stall the gateway, and for how long.

    bench/slow_clients.py GATEWAY_BINARY

Runs inside a private network namespace (it re-executes itself through
tests/in-netns.sh). For each pool setting and each number K of hostile
connections, starts the gateway, opens K connections of one kind, then times
an honest GET /auth on a new connection:
  - idle: each connection sends one request, reads the answer and then keeps
    the connection open without a word (a browser's kept-alive connection);
  - slow: each connection sends a request line and then one header byte per
    second (a slow sender).
Prints a markdown table of the honest request's wait.
"""

import os
import socket
import subprocess
import sys
import threading
import time

PORT = 8080
TOKEN = "slow-client-token"
LEVELS = [1, 2, 4, 8, 32]
POOLS = [("specified pool", None), ("GATEWAY_MAX_WORKER_THREADS=256", "256")]
HONEST_TIMEOUT = 30.0
REQUEST = f"GET /auth HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode()


def start_gateway(binary, max_workers):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "GATEWAY_DEFAULT_TOKENS": TOKEN}
    if max_workers:
        env["GATEWAY_MAX_WORKER_THREADS"] = max_workers
    gateway = subprocess.Popen([binary, "--port", str(PORT)], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return gateway
        except OSError:
            time.sleep(0.05)
    gateway.kill()
    raise SystemExit("the gateway did not start")


def read_answer(connection):
    data = b""
    while b"Authentication successful" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def honest_wait():
    """Seconds until an honest request on a new connection is answered."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=HONEST_TIMEOUT) as connection:
            connection.settimeout(HONEST_TIMEOUT)
            connection.sendall(REQUEST)
            read_answer(connection)
        return time.monotonic() - start
    except OSError:
        return None


def measure(binary, max_workers, kind, count):
    gateway = start_gateway(binary, max_workers)
    hostile = []
    try:
        for _ in range(count):
            connection = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            hostile.append(connection)
            if kind == "idle":
                connection.sendall(REQUEST)
        if kind == "idle":
            for connection in hostile:
                read_answer(connection)  # served: now idle and kept alive
        else:
            for connection in hostile:
                connection.sendall(b"GET /auth HTTP/1.1\r\nHost: g")
        time.sleep(0.5)  # the hostile connections have reached their workers
        stop_drip = time.monotonic() + HONEST_TIMEOUT
        wait = None
        if kind == "slow":
            # Drip one byte a second on every slow connection while the honest
            # request waits, on a thread of its own.
            result = {}
            honest = threading.Thread(target=lambda: result.setdefault("wait", honest_wait()))
            honest.start()
            while honest.is_alive() and time.monotonic() < stop_drip:
                for connection in hostile:
                    try:
                        connection.sendall(b"a")
                    except OSError:
                        pass
                honest.join(1.0)
            honest.join()
            wait = result.get("wait")
        else:
            wait = honest_wait()
        return wait
    finally:
        for connection in hostile:
            connection.close()
        gateway.terminate()
        gateway.wait(timeout=10)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    if not os.environ.get("ZERITH_SLOW_IN_NETNS"):
        here = os.path.dirname(os.path.abspath(__file__))
        netns = os.path.join(here, "..", "tests", "in-netns.sh")
        os.environ["ZERITH_SLOW_IN_NETNS"] = "1"
        os.execv(netns, [netns, sys.executable, os.path.abspath(__file__), binary])
    print(f"{os.cpu_count()} processors; the specified pool has one worker per processor.\n")
    print("| pool | hostile connections | kind | honest request answered after |")
    print("|---|---:|---|---:|")
    for pool_name, max_workers in POOLS:
        for kind in ("idle", "slow"):
            for count in LEVELS:
                wait = measure(binary, max_workers, kind, count)
                shown = f"{wait * 1000:.0f} ms" if wait is not None else f"no answer within {HONEST_TIMEOUT:.0f} s"
                print(f"| {pool_name} | {count} | {kind} | {shown} |", flush=True)


if __name__ == "__main__":
    main()
