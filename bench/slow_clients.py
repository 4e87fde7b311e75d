#!/usr/bin/env python3
"""What idle and slow clients cost the other clients, and what an idle
connection costs in memory.

    bench/slow_clients.py [GATEWAY_BINARY]      (default build-bench/zerith-gateway)

Runs inside a private network namespace (it re-executes itself through
tests/in-netns.sh). For each flavour (plain HTTP, then HTTPS) and each round,
a fresh gateway with the default settings (GATEWAY_DEFAULT_TOKENS only) is
measured three ways. The honest client sends HONEST sequential GET /auth
requests, each on a new connection (over HTTPS with a full handshake), and
its latency runs from before connect() to the last byte of the answer:
  - alone;
  - with IDLE idle kept-alive connections open: each made its connection (and
    TLS handshake), sent one GET /auth, read the answer and then stays silent.
    The gateway ends an idle connection 5 s after its last answer, so all of
    them are connected first and then asked in one quick pass, and the honest
    requests run inside those 5 s; the table says how many were still open
    when the honest requests ended. The gateway's resident size (VmRSS) with
    them open, less its size just before they came, divided by their number,
    is the memory per idle connection;
  - with SLOW slow senders open: each sends "GET /auth HTTP/1.1" and then one
    header byte per second. The gateway answers 408 (plain) or closes (TLS)
    10 s after the connection began; a slow sender that is cut off is
    replaced at once, so that SLOW stay open. The honest requests start once
    all of them have dripped for SLOW_SETTLE seconds.
Settings from the environment: ROUNDS (3), IDLE (10000), SLOW (1000),
HONEST (1000), FLAVOURS ("plain tls"), SLOW_SETTLE (2), TLS_KEY (ec: a P-256
certificate; rsa: 2048 bits). Results go to build-bench/slow-clients.json and
the "Slow clients" section of docs/benchmarks.md (unless WRITE_DOC=0).

    bench/slow_clients.py --hold idle|slow --count N --port P [--tls CA]
is the holder of the hostile connections, a process of its own so that its
work never runs on the honest client's interpreter; it prints "ready ..."
once they are open and answers "count" on standard input.
"""

import argparse
import heapq
import itertools
import os
import select
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchdoc  # noqa: E402  pylint: disable=wrong-import-position
import benchlib  # noqa: E402  pylint: disable=wrong-import-position

PLAIN_PORT = 8080
TLS_PORT = 8443
TOKEN = benchlib.TOKEN
REQUEST = f"GET /auth HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode()
CLOSING_REQUEST = REQUEST[:-2] + b"Connection: close\r\n\r\n"
SLOW_START = b"GET /auth HTTP/1.1\r\nHost: l"
HONEST_TIMEOUT = 10.0
IDLE_SETTLE = 0.3  # after the last idle connection was answered, before the RSS reading
# How long the gateway waits for a first request head, and between requests;
# while the idle connections are being opened, one is asked early when less
# than MARGIN seconds of its wait are left.
HEAD_WAIT = 10.0
IDLE_WAIT = 5.0
MARGIN = 2.0

# Targets.
HONEST_RATIO = 1.5
IDLE_KIB = {"plain": 16, "tls": 64}


def client_context(ca):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(ca)
    return context


def answer_complete(data):
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    return len(data) >= end + 4 + length


# ---------------------------------------------------------------- the holder


class Holder:
    """Hostile connections of one kind, on one thread, with a selector."""

    def __init__(self, kind, count, port, ca):
        self.kind, self.count, self.port = kind, count, port
        self.context = client_context(ca) if ca else None
        self.selector = selectors.DefaultSelector()
        self.connections = set()
        self.cut_off = 0  # slow senders the gateway ended (408 or close)
        self.replaced = 0
        self.drips = []  # heap of (when, id(conn), conn)

    def connect(self, blocking_handshake):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.context is None:
            return sock
        if blocking_handshake:
            return self.context.wrap_socket(sock, server_hostname="localhost")
        sock.setblocking(False)
        return self.context.wrap_socket(sock, server_hostname="localhost", do_handshake_on_connect=False)

    def open_all(self, ask, handshakes_at_once=128, asks_at_once=1024):
        """Opens `count` connections (TLS: with their handshakes done, up to
        `handshakes_at_once` under way) and, with `ask`, sends one GET /auth on
        each and reads its answer (up to `asks_at_once` at a time) once every
        connection is open, so that all begin their idle time together. While
        they are being opened (thousands of TLS handshakes can take longer than
        the gateway waits), a connection near the end of the gateway's wait
        (10 s for a first head, 5 s idle after an answer) is asked early to
        stay open. Returns (open connections, seconds connecting, seconds
        asking after that, requests made early)."""
        selector = selectors.DefaultSelector()
        handshaking = {}  # connection -> the event it waits for
        due = []  # heap of (time to ask it, tiebreak, connection)
        asking = {}  # connection -> what of its answer came
        done = []
        counter = itertools.count()
        started, early = 0, 0
        began = time.monotonic()
        connected_at = None
        deadline = began + 300

        def watch(conn, event):
            try:
                selector.modify(conn, event)
            except KeyError:
                selector.register(conn, event)

        def unwatch(conn):
            try:
                selector.unregister(conn)
            except KeyError:
                pass

        def ready(conn, wait_left):
            unwatch(conn)
            handshaking.pop(conn, None)
            asking.pop(conn, None)
            if ask and connected_at is None:
                heapq.heappush(due, (time.monotonic() + wait_left, next(counter), conn))
            else:
                done.append(conn)

        def handshake(conn):
            try:
                conn.do_handshake()
            except ssl.SSLWantReadError:
                handshaking[conn] = selectors.EVENT_READ
                watch(conn, selectors.EVENT_READ)
                return
            except ssl.SSLWantWriteError:
                handshaking[conn] = selectors.EVENT_WRITE
                watch(conn, selectors.EVENT_WRITE)
                return
            except (ssl.SSLError, OSError):
                unwatch(conn)
                handshaking.pop(conn, None)
                conn.close()
                return
            ready(conn, HEAD_WAIT - MARGIN)

        def read_answer(conn):
            try:
                while not answer_complete(asking[conn]):
                    data = conn.recv(65536)
                    if not data:
                        raise ConnectionError("closed")
                    asking[conn] += data
            except (ssl.SSLWantReadError, BlockingIOError):
                return
            except (ssl.SSLError, OSError, ConnectionError):
                unwatch(conn)
                del asking[conn]
                conn.close()
                return
            ready(conn, IDLE_WAIT - MARGIN)

        while time.monotonic() < deadline:
            while started < self.count and len(handshaking) < handshakes_at_once:
                started += 1
                try:
                    conn = self.connect(blocking_handshake=False)
                except OSError:
                    continue
                if self.context is None:
                    conn.setblocking(False)
                    ready(conn, HEAD_WAIT - MARGIN)
                else:
                    handshake(conn)
            if connected_at is None and started == self.count and not handshaking:
                connected_at = time.monotonic()
            while due and len(asking) < asks_at_once and (connected_at or due[0][0] <= time.monotonic()):
                conn = heapq.heappop(due)[2]
                early += connected_at is None
                try:
                    conn.send(REQUEST)  # short: the socket buffer takes it whole
                except (ssl.SSLError, OSError):
                    conn.close()
                    continue
                asking[conn] = b""
                watch(conn, selectors.EVENT_READ)
            if connected_at and not due and not asking:
                break
            for key, _ in selector.select(timeout=0.1):
                conn = key.fileobj
                if conn in handshaking:
                    handshake(conn)
                elif conn in asking:
                    read_answer(conn)
        for conn in list(handshaking) + list(asking) + [entry[2] for entry in due]:
            conn.close()
        selector.close()
        finished = time.monotonic()
        connected_at = connected_at or finished
        return done, connected_at - began, finished - connected_at, early

    def still_open(self):
        """Deals with every connection the gateway has answered or closed
        (see closed_by_gateway); returns how many are open."""
        poller = select.poll()
        by_descriptor = {}
        for conn in self.connections:
            by_descriptor[conn.fileno()] = conn
            poller.register(conn.fileno(), select.POLLIN)
        for descriptor, _ in poller.poll(0):
            self.closed_by_gateway(by_descriptor[descriptor])
        return len(self.connections)

    def forget(self, conn):
        self.connections.discard(conn)
        try:
            self.selector.unregister(conn)
        except (KeyError, ValueError):
            pass
        conn.close()

    def start_slow(self, conn, now, offset):
        conn.setblocking(False)
        conn.send(SLOW_START)
        self.connections.add(conn)
        self.selector.register(conn, selectors.EVENT_READ)
        heapq.heappush(self.drips, (now + offset, id(conn), conn))

    def run(self):
        opened, connecting, asking, early = self.open_all(ask=self.kind == "idle")
        now = time.monotonic()
        for index, conn in enumerate(opened):
            if self.kind == "idle":
                self.connections.add(conn)
                self.selector.register(conn, selectors.EVENT_READ)
                continue
            try:
                self.start_slow(conn, now, 1.0 * index / max(1, len(opened)))
            except OSError:
                conn.close()
        print(f"ready {self.still_open()} {connecting:.2f} {asking:.2f} {early}", flush=True)
        self.selector.register(sys.stdin, selectors.EVENT_READ)
        while True:
            now = time.monotonic()
            timeout = max(0.0, self.drips[0][0] - now) if self.drips else 1.0
            for key, _ in self.selector.select(timeout=timeout):
                if key.fileobj is sys.stdin:
                    command = sys.stdin.readline().strip()
                    if command in ("", "quit"):
                        for conn in list(self.connections):
                            self.forget(conn)
                        return
                    if command == "count":
                        print(f"count {self.still_open()} {self.cut_off} {self.replaced}", flush=True)
                    continue
                if key.fileobj in self.connections:
                    self.closed_by_gateway(key.fileobj)
            self.drip()

    def closed_by_gateway(self, conn):
        try:
            data = conn.recv(4096)
        except (ssl.SSLWantReadError, BlockingIOError):
            return
        except (ssl.SSLError, OSError):
            data = b""
        if self.kind == "idle":
            if not data:
                self.forget(conn)
            return
        # A slow sender got its 408, or was closed: replace it.
        self.cut_off += 1
        self.forget(conn)
        try:
            self.start_slow(self.connect(blocking_handshake=True), time.monotonic(), 1.0)
            self.replaced += 1
        except (ssl.SSLError, OSError):
            pass

    def drip(self):
        now = time.monotonic()
        while self.drips and self.drips[0][0] <= now:
            _, _, conn = heapq.heappop(self.drips)
            if conn not in self.connections:
                continue
            try:
                conn.send(b"a")
            except (ssl.SSLWantWriteError, BlockingIOError):
                pass
            except (ssl.SSLError, OSError):
                continue  # the read side notices and replaces it
            heapq.heappush(self.drips, (now + 1.0, id(conn), conn))


# ------------------------------------------------------- the honest client


def honest_request(port, context):
    """Seconds from connect() to the whole answer, or None."""
    started = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=HONEST_TIMEOUT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with context.wrap_socket(sock, server_hostname="localhost") if context else sock as conn:
            conn.sendall(CLOSING_REQUEST)
            data = b""
            while not answer_complete(data):
                chunk = conn.recv(65536)
                if not chunk:
                    return None
                data += chunk
            elapsed = time.monotonic() - started
        return elapsed if data.startswith(b"HTTP/1.1 200") else None
    except (ssl.SSLError, OSError):
        return None


def honest_run(port, context, count):
    latencies, failures = [], 0
    for _ in range(count):
        latency = honest_request(port, context)
        if latency is None:
            failures += 1
        else:
            latencies.append(latency)
    summary = {"requests": count, "failures": failures}
    if latencies:
        summary.update({"p50_ms": benchlib.percentile(latencies, 50) * 1000,
                        "p99_ms": benchlib.percentile(latencies, 99) * 1000, "max_ms": max(latencies) * 1000})
    return summary


class HolderProcess:
    def __init__(self, kind, count, port, ca):
        command = [sys.executable, os.path.abspath(__file__), "--hold", kind, "--count", str(count), "--port",
                   str(port)]
        if ca:
            command += ["--tls", ca]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def line(self, prefix, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith(prefix):
            self.stop()
            raise SystemExit(f"bench: the {prefix!r} line of a holder did not come (got {line!r})")
        return [float(field) for field in line.split()[1:]]

    def count(self):
        self.process.stdin.write("count\n")
        self.process.stdin.flush()
        return self.line("count", 30)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
            except OSError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)


def wait_for_descriptors(pid, ceiling, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        count = benchlib.open_descriptors(pid)
        if count is None or count <= ceiling:
            return
        time.sleep(0.1)


def measure_round(processes, binary, flavour, tls, settings):
    port = TLS_PORT if flavour == "tls" else PLAIN_PORT
    ca = tls[0] if flavour == "tls" else None
    context = client_context(ca) if ca else None
    env = benchlib.gateway_environment(supabase=False, extra={"GATEWAY_DEFAULT_TOKENS": TOKEN})
    gateway = benchlib.start_gateway(processes, f"gateway-{flavour}", binary, port, env,
                                     tls=tls[1:] if flavour == "tls" else None, wait_routes=False)
    pid = gateway.pid
    result = {"flavour": flavour}
    try:
        honest_run(port, context, 20)  # warm-up
        result["alone"] = honest_run(port, context, settings["honest"])
        base_descriptors = benchlib.open_descriptors(pid)
        result["rss_before_kib"], result["threads_before"] = benchlib.rss_kib(pid), benchlib.threads(pid)

        holder = HolderProcess("idle", settings["idle"], port, ca)
        try:
            opened, handshakes, asked, early = holder.line("ready", 400)
            time.sleep(IDLE_SETTLE)
            result["rss_with_kib"], result["threads_with"] = benchlib.rss_kib(pid), benchlib.threads(pid)
            result["idle_at_reading"] = holder.count()[0]
            result["idle"] = honest_run(port, context, settings["honest"])
            result["idle_after_honest"] = holder.count()[0]
            result.update({"idle_opened": opened, "idle_connect_s": handshakes, "idle_ask_s": asked,
                           "idle_early_requests": early})
        finally:
            holder.stop()
        wait_for_descriptors(pid, (base_descriptors or 0) + 8)

        holder = HolderProcess("slow", settings["slow"], port, ca)
        try:
            holder.line("ready", 300)
            time.sleep(settings["settle"])
            open_before, cut_before, _ = holder.count()
            result["slow"] = honest_run(port, context, settings["honest"])
            open_after, cut_after, _ = holder.count()
            result.update({"slow_open_before": open_before, "slow_open_after": open_after,
                           "slow_cut_off_during": cut_after - cut_before})
        finally:
            holder.stop()
        result["threads_end"] = benchlib.threads(pid)
    finally:
        processes.stop(gateway, sig=signal.SIGINT)
    return result


def ms(summary):
    if "p99_ms" not in summary:
        return "no answer"
    text = f"{summary['p50_ms']:.2f} / {summary['p99_ms']:.2f} / {summary['max_ms']:.2f}"
    return text + (f" ({summary['failures']} unanswered)" if summary["failures"] else "")


def p99(summary):
    return summary.get("p99_ms", float("inf")) if not summary["failures"] else float("inf")


def write_doc(results, settings, start):
    flavours = [f for f in ("plain", "tls") if any(r["flavour"] == f for r in results)]
    names = {"plain": "plain HTTP", "tls": "HTTPS"}
    lines = [benchdoc.SLOW_CLIENTS, "",
             "Written by `make bench-slow-clients` (`bench/slow_clients.py`). Does a client that holds a connection "
             "open without", "sending, or sends its request head one byte a second, slow down the others, and what "
             "does an idle", "connection cost in memory?", ""]
    lines += benchdoc.machine_lines(start, tools=("openssl",))
    lines += [
        f"- Settings: the gateway's defaults with `GATEWAY_DEFAULT_TOKENS` only (no Supabase, no instance: "
        f"`GET /auth` is answered by the gateway, one AES-GCM seal); a fresh gateway per flavour and round; "
        f"rounds: {settings['rounds']}; HTTPS with a {settings['tls_key']} certificate, TLS 1.3",
        f"- Honest client: {settings['honest']} sequential `GET /auth` requests, each on a new connection (HTTPS: a "
        "full handshake each), timed from `connect()` to the last byte of the answer",
        f"- Idle: {settings['idle']:,} connections that each sent one request, read its answer and stay silent. The "
        "gateway ends a connection 10 s after its handshake (or accept) without a request head, and 5 s after an "
        "answer without a next request (the library's keep-alive timeout), so all are connected (handshakes done, "
        "128 under way at a time) first, then asked in one pass, 32 at a time, and the honest requests run right "
        "after, inside those 5 s. Where connecting takes long enough for the first connections to near the 10 s, "
        "those are asked early to stay open (\"early requests\" below); none is asked during the honest requests",
        f"- Slow: {settings['slow']:,} connections that send `GET /auth HTTP/1.1` and then one header byte a second; "
        "the gateway ends each 10 s after it began (408 over plain HTTP, a close over TLS) and it is replaced at "
        f"once, so that the number stays; the honest requests start after {settings['settle']:g} s of dripping",
        "- Memory per idle connection: the gateway's VmRSS with the idle connections open (read "
        f"{IDLE_SETTLE:g} s after the last was answered), less its VmRSS just before they came, divided by the number "
        "open at the reading; the gateway's thread count, before and with them, is shown beside it",
        "",
        "### Targets",
        ""]
    target_rows = []
    for flavour in flavours:
        rounds = [r for r in results if r["flavour"] == flavour]
        for kind in ("idle", "slow"):
            ratios = [p99(r[kind]) / r["alone"]["p99_ms"] for r in rounds if r["alone"].get("p99_ms")]
            target_rows.append([f"{names[flavour]}: honest p99 with {kind} connections ÷ alone",
                                f"≤ {HONEST_RATIO:g}×", spread_ratio(ratios),
                                benchdoc.verdict_over_rounds(ratios, lambda ratio: ratio <= HONEST_RATIO)])
        per_conn = [kib_per_connection(r) for r in rounds]
        per_conn = [value for value in per_conn if value is not None]
        target_rows.append([f"{names[flavour]}: memory per idle connection", f"≤ {IDLE_KIB[flavour]} KiB",
                            benchdoc.spread(per_conn, 1) + " KiB" if per_conn else "–",
                            benchdoc.verdict_over_rounds(per_conn, lambda kib: kib <= IDLE_KIB[flavour])])
    lines += benchdoc.table(["what", "target", "median (min … max) over rounds", "verdict (on the median)"], target_rows,
                            ["---", "---:", "---:", "---"])
    lines += ["", "Ratios are taken per round (each against the same round's alone run), then their median.", "",
              "### Honest requests", "",
              "p50 / p99 / max in ms, per round; requests without an answer within 10 s are counted apart.", ""]
    rows = []
    for r in results:
        rows.append([names[r["flavour"]], r["round"], ms(r["alone"]),
                     ms(r["idle"]) + f"<br>{r['idle_at_reading']:,.0f} open at the RSS reading, "
                     f"{r['idle_after_honest']:,.0f} after",
                     ms(r["slow"]) + f"<br>{r['slow_open_before']:,.0f} open before, {r['slow_open_after']:,.0f} "
                     f"after; {r['slow_cut_off_during']:,.0f} cut off (and replaced) meanwhile"])
    lines += benchdoc.table(["flavour", "round", "alone", f"with {settings['idle']:,} idle",
                             f"with {settings['slow']:,} slow senders"], rows, ["---", "---:", "---:", "---:", "---:"])
    lines += ["", "### Memory per idle connection", ""]
    rows = []
    for r in results:
        value = kib_per_connection(r)
        rows.append([names[r["flavour"]], r["round"], f"{r['rss_before_kib'] / 1024:.1f}",
                     f"{r['rss_with_kib'] / 1024:.1f}", f"{r['idle_at_reading']:,.0f}",
                     f"{value:.1f}" if value is not None else "–", f"{r['threads_before']} → {r['threads_with']}",
                     f"{r['idle_connect_s']:.1f} s + {r['idle_ask_s']:.1f} s, {r['idle_early_requests']:,.0f}"])
    lines += benchdoc.table(["flavour", "round", "VmRSS before, MiB", "VmRSS with idle, MiB", "idle open",
                             "KiB per idle connection", "threads", "connecting + asking them, early requests"], rows,
                            ["---", "---:", "---:", "---:", "---:", "---:", "---:", "---:"])
    benchdoc.replace_section(benchdoc.SLOW_CLIENTS, "\n".join(lines) + "\n")


def spread_ratio(ratios):
    if not ratios:
        return "–"
    if any(r == float("inf") for r in ratios):
        finite = [r for r in ratios if r != float("inf")]
        return (benchdoc.spread(finite, 2) + "×, " if finite else "") + "unanswered requests"
    return benchdoc.spread(ratios, 2) + "×"


def kib_per_connection(r):
    if not r.get("idle_at_reading") or r.get("rss_with_kib") is None or r.get("rss_before_kib") is None:
        return None
    return (r["rss_with_kib"] - r["rss_before_kib"]) / r["idle_at_reading"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("gateway", nargs="?")
    parser.add_argument("--hold", choices=["idle", "slow"])
    parser.add_argument("--count", type=int)
    parser.add_argument("--port", type=int)
    parser.add_argument("--tls")
    options = parser.parse_args()
    if options.hold:
        Holder(options.hold, options.count, options.port, options.tls).run()
        return

    benchlib.enter_netns()
    settings = {"rounds": int(os.environ.get("ROUNDS", "3")), "idle": int(os.environ.get("IDLE", "10000")),
                "slow": int(os.environ.get("SLOW", "1000")), "honest": int(os.environ.get("HONEST", "1000")),
                "settle": float(os.environ.get("SLOW_SETTLE", "2")), "tls_key": os.environ.get("TLS_KEY", "ec")}
    settings["tls_key"] = "P-256 (ECDSA)" if settings["tls_key"] == "ec" else "RSA 2048"
    flavours = os.environ.get("FLAVOURS", "plain tls").split()
    binary = os.path.abspath(options.gateway) if options.gateway else benchlib.gateway_binary()
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"bench: no gateway binary at {binary}")
    benchlib.raise_descriptor_limit(settings["idle"] + settings["slow"] + 1024)
    benchlib.widen_port_range()
    start = benchdoc.started()
    work = benchlib.make_work_dir()
    processes = benchlib.Processes(work)
    results = []
    try:
        tls = benchlib.make_certificates(work, os.environ.get("TLS_KEY", "ec"))
        for flavour in flavours:
            for round_number in range(1, settings["rounds"] + 1):
                result = measure_round(processes, binary, flavour, tls, settings)
                result["round"] = round_number
                results.append(result)
                print(f"{flavour} round {round_number}: alone {ms(result['alone'])} | "
                      f"idle ({result['idle_at_reading']:.0f} open) {ms(result['idle'])} | "
                      f"slow ({result['slow_open_before']:.0f}/{result['slow_open_after']:.0f} open) "
                      f"{ms(result['slow'])} | {kib_per_connection(result) or 0:.1f} KiB per idle connection, "
                      f"threads {result['threads_before']} -> {result['threads_with']}", flush=True)
    finally:
        processes.stop_all()
        subprocess.run(["rm", "-rf", work], check=False)
    benchlib.save_results("slow-clients.json", {"settings": settings, "results": results})
    if os.environ.get("WRITE_DOC", "1") != "0":
        write_doc(results, settings, start)
        print(f"Wrote the {benchdoc.SLOW_CLIENTS[3:]} section of {benchdoc.DOC}")


if __name__ == "__main__":
    main()
