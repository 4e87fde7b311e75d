#!/usr/bin/env python3
"""Turns the results of bench/h2/run.sh into its section of
docs/benchmarks.md.

    bench/h2/report.py RESULTS_TSV OUTPUT_DIR

A run on every processor writes the section "HTTP/2 against nginx and
HAProxy"; a pinned run (PROCESSORS=N) writes "HTTP/2 against nginx and
HAProxy, pinned". Every figure is the median over rounds with (min … max);
ratios are taken per round (each contender against the others of the same
round) before the median, since only figures of the same moment compare on a
shared machine. Only that one section is replaced.
"""

import csv
import os
import statistics
import sys
import textwrap
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchdoc  # noqa: E402  pylint: disable=wrong-import-position

CONTENDERS = ["gateway", "gateway-ka", "nginx", "nginx-ka", "haproxy-never", "haproxy"]
DESCRIPTIONS = {
    "gateway": "zerith-gateway over TLS, SDK route, default settings (a new instance connection per request)",
    "gateway-ka": "zerith-gateway over TLS, SDK route, `GATEWAY_INSTANCE_KEEPALIVE={gateway_keepalive}` (idle "
                  "instance connections kept and reused; {keepalive} per processor in use, as in the proxy "
                  "benchmark)",
    "nginx": "nginx-light, `listen ... ssl http2` (`bench/h2/nginx.conf.in`), doing the SDK route's job with the "
             "proxy benchmark's static configuration (the same token and instance checks and 403 replies), a new "
             "instance connection over HTTP/1.0 per request, a worker per processor in use",
    "nginx-ka": "`nginx` with an `upstream` block that keeps `keepalive {keepalive}` idle instance connections per "
                "worker, `proxy_http_version 1.1` and `proxy_set_header Connection \"\"` (`bench/h2/nginx-ka.conf.in`)",
    "haproxy-never": "HAProxy, `bind ... ssl crt ... alpn h2,http/1.1` (`bench/h2/haproxy.conf.in`), the proxy "
                     "benchmark's checks and 403 replies, `http-reuse never` (no instance connection shared "
                     "between client connections; but the later requests of one client connection may go over the "
                     "connection its earlier ones used, so over HTTP/2, where one client connection carries every "
                     "stream, it does reuse: see its instance CPU), `nbthread` the processors in use",
    "haproxy": "the same HAProxy with its default reuse (`http-reuse safe`: idle instance connections kept and "
               "reused)",
}
# The gateway's contenders and the peers that do the same job: the better of
# them (by requests per second) is the reference.
TARGETS = [("gateway", ["nginx", "haproxy-never"], "with default settings, against the better of `nginx` and "
            "`haproxy-never` (neither shares instance connections between client connections)"),
           ("gateway-ka", ["nginx-ka", "haproxy"], "with `GATEWAY_INSTANCE_KEEPALIVE={gateway_keepalive}`, against "
            "the better of `nginx-ka` and `haproxy` (both reuse instance connections)")]
RPS_TARGET = 1.0
P99_TARGET = 1.0
FIGURES = [("rps", "req/s", RPS_TARGET, True), ("p99_us", "p99", P99_TARGET, False)]
MEMORY_TARGET_KIB = 64


def thousands(text):
    """A whole number of the settings with thousands separated, as the tables
    print them."""
    return f"{int(text):,}" if text.isdigit() else text


def load(path):
    runs = defaultdict(dict)  # (connections, streams, contender) -> round -> row
    with open(path, newline="", encoding="utf-8") as tsv:
        for row in csv.DictReader(tsv, delimiter="\t"):
            runs[(int(row["connections"]), int(row["streams"]), row["contender"])][int(row["round"])] = row
    return runs


def load_memory(path):
    memory = defaultdict(dict)  # contender -> round -> row
    try:
        with open(path + ".memory", newline="", encoding="utf-8") as tsv:
            for row in csv.DictReader(tsv, delimiter="\t"):
                memory[row["contender"]][int(row["round"])] = row
    except FileNotFoundError:
        pass
    return memory


def ratios(runs, cell, contender, reference, name):
    mine, theirs = runs.get(cell + (contender,), {}), runs.get(cell + (reference,), {})
    return [float(mine[r][name]) / float(theirs[r][name]) for r in sorted(mine)
            if r in theirs and mine[r].get(name) and theirs[r].get(name) and float(theirs[r][name])]


def better_of(runs, cell, candidates):
    """The candidate with the most requests per second (median over rounds)
    in that cell, or None."""
    measured = [(statistics.median(benchdoc.column(runs[cell + (name,)], "rps")), name) for name in candidates
                if cell + (name,) in runs]
    return max(measured)[1] if measured else None


def target_table(runs, cells, mine, references):
    rows = []
    for cell in cells:
        reference = better_of(runs, cell, references)
        if reference is None or cell + (mine,) not in runs:
            continue
        row = [cell[0], cell[1], f"`{reference}`"]
        for key, _, target, higher in FIGURES:
            values = ratios(runs, cell, mine, reference, key)
            row += [benchdoc.spread(values, 2) + "×", benchdoc.verdict_over_rounds(
                values, (lambda ratio, t=target: ratio >= t) if higher else (lambda ratio, t=target: ratio <= t))]
        rows.append(row)
    if not rows:
        return ["Not measured in this run."]
    header = ["connections", "streams each", "against"]
    for _, title, target, higher in FIGURES:
        header += [f"{title} ÷ ({'≥' if higher else '≤'} {target:.1f}×)", "verdict"]
    return benchdoc.table(header, rows, ["---:", "---:", "---"] + ["---:", "---"] * len(FIGURES))


def memory_lines(memory, meta):
    if not memory:
        return ["Not measured in this run (`IDLE=0`)."]
    rows = []
    for name in CONTENDERS:
        found = memory.get(name)
        if not found:
            continue
        per_connection = benchdoc.column(found, "kib_per_connection")
        verdict = (benchdoc.verdict_over_rounds(per_connection, lambda kib: kib <= MEMORY_TARGET_KIB)
                   if name.startswith("gateway") else "")
        rows.append([f"`{name}`", benchdoc.spread(benchdoc.column(found, "open")),
                     benchdoc.spread(benchdoc.column(found, "set_up_seconds"), 2),
                     benchdoc.spread(benchdoc.column(found, "before_kib"), 1, 1 / 1024),
                     benchdoc.spread(benchdoc.column(found, "after_kib"), 1, 1 / 1024),
                     benchdoc.spread(per_connection, 1), verdict])
    idle = thousands(meta.get("idle", "?"))
    text = textwrap.fill(
        f"Each round, {idle} TLS connections (`bench/h2/idle_h2.py`: ALPN `h2` only) write the connection preface and "
        "an empty SETTINGS frame, read the server's SETTINGS and acknowledge it, wait for the acknowledgement of "
        "their own, and then stay silent with no stream open; at most 200 are being set up at once. The contender's "
        "proportional set size (`Pss` of `/proc/PID/smaps_rollup`, summed over nginx's master and workers) is read "
        "just before they connect and again as soon as every one is set up; the difference over the connections "
        "that the contender held open at that moment (`ss`, established on its port) is the memory per idle "
        "connection. Every contender ends an HTTP/2 connection with no stream after 5 s idle (the gateway's fixed "
        "keep-alive wait; nginx's `keepalive_timeout 5s` and HAProxy's `timeout http-keep-alive 5s` are set to it), "
        "so the connections are set up in a quick pass and measured within that time; \"open\" says how many were "
        "still open. Measured before any load, on processes that have only answered the checks.",
        width=116, break_on_hyphens=False)
    return [text, ""] + benchdoc.table(
        ["contender", "open", "set up in, s", "before, MiB", "with them, MiB",
         f"KiB per connection (≤ {MEMORY_TARGET_KIB})", "verdict"], rows,
        ["---", "---:", "---:", "---:", "---:", "---:", "---"])


def settings_lines(meta, rounds):
    key = "P-256 (ECDSA)" if meta.get("tls_key", "ec") == "ec" else "RSA 2048"
    workers = meta.get("gateway_workers") or "?"
    per_connection = thousands(meta.get("streams_per_connection", "?"))
    return [
        f"- Settings: rounds: {rounds}, {meta.get('duration', '?')} s per run after a {meta.get('warmup', '?')} s "
        f"warm-up; {meta.get('connections', '?').replace(' ', ' and ')} client connections (h2load `-c`), each "
        f"with {meta.get('streams', '?').replace(' ', ', ')} concurrent streams (`-m`); h2load with up to "
        f"{meta.get('h2load_threads', '?')} threads (one per connection below that); the gateway ran {workers} "
        f"worker threads; HTTPS with a {key} certificate, TLS 1.3 and ALPN `h2` for every contender (the run checks "
        f"both), h2load negotiating ({meta.get('ciphers') or '?'}); the SDK request of the proxy benchmark: "
        f"`POST /sdk/query` with its {meta.get('body_bytes', '?')}-byte JSON body, the bearer token and "
        "`Zerith-Instance-Id: inst1`",
        f"- h2load ({meta.get('h2load', '?')}) opens no new connection once a server ends one with GOAWAY, and the "
        f"gateway ends a connection after {per_connection} streams (nginx's default too), so a run is a series of "
        f"h2load invocations of {per_connection} requests on each connection (`-n`), for the run's duration: every "
        f"contender's clients make a new connection and TLS handshake every {per_connection} requests, as clients "
        "that honour GOAWAY do. Requests per second: the answered requests over the time h2load reports for its "
        "invocations; p50 and p99 from h2load's `--log-file` (one line per request with its duration)",
        f"- Every contender carries at most {meta.get('max_streams', '?')} streams at once on a connection (the "
        "gateway's limit; nginx's `http2_max_concurrent_streams` and HAProxy's `tune.h2.max-concurrent-streams` set "
        f"to it), so 128 streams asked are {meta.get('max_streams', '?')} in flight; nginx ends a connection after "
        f"{per_connection} streams as the gateway does (`keepalive_requests`), HAProxy 2.6 has no such limit (h2load "
        "ends its connections at that number anyway). HAProxy reads a request body before its rules "
        "(`option http-buffer-request`): otherwise it answers a 403 before the body has come and cancels the stream. "
        "Before it is measured, every contender must relay the instance's answer over HTTP/2 and refuse a missing "
        "or unknown token, another token's instance and an unknown instance with the gateway's 403 replies",
        "- CPU: user plus system time of the contender's processes (`/proc/PID/stat`; nginx's master and workers) "
        "over the run, per answered request; \"instance CPU\" the same for the instance; h2load's own CPU from the "
        "shell's timing of each invocation, per request and as processors kept busy (CPU seconds per second of "
        "h2load's reported time)",
    ]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    results, output_dir = sys.argv[1], sys.argv[2]
    runs = load(results)
    memory = load_memory(results)
    meta = benchdoc.load_meta(results)
    cells = sorted({(connections, streams) for connections, streams, _ in runs})
    rounds = max((max(rows) for rows in list(runs.values()) + list(memory.values())), default=0)
    pinned = meta.get("pinned") or None
    heading = benchdoc.HTTP2_PINNED if pinned else benchdoc.HTTP2
    values = {"keepalive": meta.get("instance_keepalive", "?"), "gateway_keepalive": meta.get("gateway_keepalive", "?")}
    start = {"date": meta.get("date", "at an unknown time"), "load": meta.get("load", "unknown")}

    command = (f"PROCESSORS={len(pinned.split(','))} " if pinned else "") + "make bench-h2"
    lines = [heading, "", textwrap.fill(
        f"Written by `{command}` (`bench/h2/run.sh`, then `bench/h2/report.py`). h2load drives SDK requests over "
        "HTTP/2 and TLS through each contender, which forwards them over HTTP/1.1 to an nginx-light instance that "
        "answers a fixed 210-byte JSON body (the proxy benchmark's instance, stand-in and configuration); the "
        "Supabase REST stand-in serves the tokens and routes. The contenders alternate within each round; figures "
        "are medians over rounds with (min … max); ratios are taken per round, then their median.",
        width=116, break_on_hyphens=False), ""]
    lines += benchdoc.machine_lines(start, tools=("nginx", "haproxy"), pinned=pinned)
    lines += settings_lines(meta, rounds)
    lines += ["", "### Contenders", ""]
    for name in CONTENDERS:
        if any(cell + (name,) in runs for cell in cells) or name in memory:
            lines.append(f"- `{name}`: {DESCRIPTIONS[name].format(**values)}")

    lines += ["", "### Targets", "", f"At least {RPS_TARGET:.1f}× the better peer's requests per second and at most "
              f"{P99_TARGET:.1f}× its p99 (the better by requests per second, median over rounds, in each cell)."]
    for mine, references, title in TARGETS:
        lines += ["", f"`{mine}` {title.format(**values)}:", ""]
        lines += target_table(runs, cells, mine, references)

    lines += ["", "### Throughput, latency and CPU", ""]
    rows = []
    for cell in cells:
        for name in CONTENDERS:
            found = runs.get(cell + (name,))
            if not found:
                continue
            rows.append([cell[0], cell[1], f"`{name}`", benchdoc.spread(benchdoc.column(found, "rps")),
                         benchdoc.spread(benchdoc.column(found, "p50_us")), benchdoc.spread(benchdoc.column(found, "p99_us")),
                         benchdoc.spread(benchdoc.column(found, "cpu_us_per_request"), 1),
                         benchdoc.spread(benchdoc.column(found, "instance_cpu_us_per_request"), 1),
                         benchdoc.spread(benchdoc.column(found, "h2load_cpu_us_per_request"), 1),
                         benchdoc.spread(benchdoc.column(found, "h2load_processors"), 2),
                         int(sum(benchdoc.column(found, "failed")))])
    lines += benchdoc.table(["connections", "streams each", "contender", "req/s", "p50, µs", "p99, µs",
                             "CPU, µs/request", "instance CPU, µs/request", "h2load CPU, µs/request",
                             "h2load, processors", "failed"], rows,
                            ["---:", "---:", "---"] + ["---:"] * 8)

    lines += ["", "### Memory per idle HTTP/2 connection", ""]
    lines += memory_lines(memory, meta)
    os.makedirs(output_dir, exist_ok=True)
    benchdoc.replace_section(heading, "\n".join(lines) + "\n", os.path.join(output_dir, "benchmarks.md"))
    print(f"Wrote the {heading[3:]} section of {os.path.join(output_dir, 'benchmarks.md')}")


if __name__ == "__main__":
    main()
