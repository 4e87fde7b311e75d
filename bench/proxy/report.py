#!/usr/bin/env python3
"""Turns the results of bench/proxy/run.sh into its section of
docs/benchmarks.md and its chart.

    bench/proxy/report.py RESULTS_TSV OUTPUT_DIR

A run on every processor writes the section "Requests against nginx and
HAProxy" and benchmarks.png; a pinned run (PROCESSORS=N) writes the section
"Requests against nginx and HAProxy, pinned" and benchmarks-pinned.png. Every
figure is the median over rounds with (min … max); ratios are taken per round
(each contender against the others of the same round) before the median,
since only figures of the same moment compare on a shared machine. Only that
one section is replaced; the others (the Supabase loads that bench-sync
writes among them) are kept.
"""

import csv
import os
import statistics
import subprocess
import sys
import textwrap
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchdoc  # noqa: E402  pylint: disable=wrong-import-position

FLAVOURS = (("plain", "plain HTTP"), ("tls", "HTTPS"))
# The contenders of plain HTTP, in the order of the tables; over HTTPS each
# that has one is NAME-tls.
PLAIN = ["direct", "nginx", "nginx-ka", "haproxy", "gateway", "gateway-ka", "gateway-web", "before"]
OVER_TLS = ["nginx", "nginx-ka", "haproxy", "gateway", "gateway-ka", "before"]
DESCRIPTIONS = {
    "direct": "wrk straight at the instance (the machine's limit)",
    "nginx": "nginx-light with its defaults doing the SDK route's job with static configuration "
             "(`bench/proxy/nginx-proxy.conf.in`: the same token and instance checks and 403 replies), a new instance "
             "connection per request, a worker per processor in use, `reuseport`",
    "nginx-ka": "`nginx`, but as its operators set it up to keep instance connections "
                "(`bench/proxy/nginx-ka.conf.in`): an `upstream` block with `keepalive {keepalive}`, "
                "`proxy_http_version 1.1` and `proxy_set_header Connection \"\"`",
    "haproxy": "HAProxy with its defaults, which reuse idle instance connections (`bench/proxy/haproxy.conf.in`): "
               "the same checks, `http-request return` for the 403 replies, `replace-path` for `/sdk`, one `server` "
               "line, `nbthread` the processors in use",
    "gateway": "zerith-gateway, SDK route, default settings (a new instance connection per request)",
    "gateway-ka": "zerith-gateway, SDK route, `GATEWAY_INSTANCE_KEEPALIVE={keepalive}` (idle instance connections "
                  "kept and reused)",
    "gateway-web": "zerith-gateway, web route (GET by host name with the session cookie, opened per request), default "
                   "settings",
    "before": "an earlier build of zerith-gateway ({before}), SDK route, default settings: what this build is "
              "measured against",
}
TLS_NOTE = "over TLS with the same certificate and key"
RPS_TARGET = 1.0
P99_TARGET = 1.0
CPU_TARGET = 1.0
# The three figures held to targets: (column, title, target, whether higher is better).
FIGURES = [("rps", "req/s", RPS_TARGET, True), ("p99_us", "p99", P99_TARGET, False),
           ("cpu_us_per_request", "CPU per request", CPU_TARGET, False)]


def named(base, flavour):
    return base if flavour == "plain" else base + "-tls"


def contenders_of(flavour):
    return PLAIN if flavour == "plain" else [named(base, flavour) for base in OVER_TLS]


def description(name, keepalive, before):
    base = name[:-len("-tls")] if name.endswith("-tls") else name
    text = DESCRIPTIONS[base].format(keepalive=keepalive, before=before)
    return text if base == name else f"`{base}` {TLS_NOTE}"


def load(path):
    runs = defaultdict(dict)  # (connections, contender) -> round -> row
    with open(path, newline="", encoding="utf-8") as tsv:
        for row in csv.DictReader(tsv, delimiter="\t"):
            runs[(int(row["connections"]), row["contender"])][int(row["round"])] = row
    return runs


def ratios(runs, connections, contender, reference, name):
    mine, theirs = runs.get((connections, contender), {}), runs.get((connections, reference), {})
    return [float(mine[r][name]) / float(theirs[r][name]) for r in sorted(mine)
            if r in theirs and mine[r].get(name) and theirs[r].get(name) and float(theirs[r][name])]


def median_of(runs, connections, name, key):
    values = benchdoc.column(runs.get((connections, name), {}), key)
    return statistics.median(values) if values else None


def better_of(runs, connections, candidates):
    """The candidate with the most requests per second (median over rounds)
    at that level, or None."""
    measured = [(median_of(runs, connections, name, "rps"), name) for name in candidates
                if (connections, name) in runs]
    return max(measured)[1] if measured else None


def target_rows(runs, levels, mine_base, references_base):
    """Rows of a target table: the gateway contender against the reference (the
    better of several by requests per second) at each flavour and level."""
    rows = []
    for flavour, title in FLAVOURS:
        mine = named(mine_base, flavour)
        for connections in levels:
            reference = better_of(runs, connections, [named(base, flavour) for base in references_base])
            if reference is None or (connections, mine) not in runs:
                continue
            row = [title, connections] + ([f"`{reference}`"] if len(references_base) > 1 else [])
            for key, _, target, higher in FIGURES:
                values = ratios(runs, connections, mine, reference, key)
                row += [benchdoc.spread(values, 2) + "×", benchdoc.verdict_over_rounds(
                    values, (lambda ratio, t=target: ratio >= t) if higher else (lambda ratio, t=target: ratio <= t))]
            rows.append(row)
    return rows


def target_table(rows, with_reference):
    if not rows:
        return ["Not measured in this run."]
    header = ["", "connections"] + (["against"] if with_reference else [])
    for _, title, target, higher in FIGURES:
        header += [f"{title} ÷ ({'≥' if higher else '≤'} {target:.1f}×)", "verdict"]
    align = ["---", "---:"] + (["---"] if with_reference else []) + ["---:", "---"] * len(FIGURES)
    return benchdoc.table(header, rows, align)


def chart(runs, levels, image_path, processors):
    """Requests per second and p99 at each level, plain HTTP and HTTPS, with
    min-max bars over rounds."""
    panels = []
    for flavour, title in FLAVOURS:
        names = [name for name in contenders_of(flavour)
                 if name != "direct" and any((c, name) in runs for c in levels)]
        if not names:
            continue
        data_path = f"{image_path}-{flavour}.dat"
        with open(data_path, "w", encoding="utf-8") as data:
            for connections in levels:
                fields = [str(connections)]
                for name in names:
                    rows = runs.get((connections, name))
                    for key, scale in (("rps", 1.0), ("p99_us", 0.001)):
                        values = benchdoc.column(rows, key, scale) if rows else []
                        fields += ([f"{statistics.median(values):.3f}", f"{min(values):.3f}", f"{max(values):.3f}"]
                                   if values else ["-", "-", "-"])
                data.write(" ".join(fields) + "\n")
        panels.append((title, data_path, names))
    if not panels:
        return
    script = [f"set terminal pngcairo size 1400,{500 * len(panels)} font ',10'", f"set output '{image_path}'",
              "set datafile missing '-'", "set style data histogram", "set style histogram errorbars gap 1 lw 1",
              "set style fill solid 0.8 border -1", "set key outside right top", "set grid ytics",
              "set xlabel 'connections'", f"set multiplot layout {len(panels)},2"]
    for title, data_path, names in panels:
        rps = [f"'{data_path}' using {2 + i * 6}:{3 + i * 6}:{4 + i * 6}:xtic(1) title '{name}'"
               for i, name in enumerate(names)]
        p99 = [f"'{data_path}' using {5 + i * 6}:{6 + i * 6}:{7 + i * 6}:xtic(1) title '{name}'"
               for i, name in enumerate(names)]
        script += [f"set title 'Requests per second, {title}, {processors} (median, min-max over rounds)'",
                   "unset logscale y", "set yrange [0:*]", "plot " + ", ".join(rps),
                   f"set title 'p99 latency, ms, {title}, {processors} (log scale)'", "set logscale y",
                   "set yrange [*:*]", "plot " + ", ".join(p99)]
    script.append("unset multiplot")
    try:
        subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True, timeout=60)
    finally:
        for _, data_path, _ in panels:
            os.remove(data_path)


def settings_lines(meta, levels, rounds):
    wrk_threads = meta.get("wrk_threads", "?")
    ciphers = meta.get("ciphers") or "?"
    workers = meta.get("gateway_workers") or "?"
    key = "P-256 (ECDSA)" if meta.get("tls_key", "ec") == "ec" else "RSA 2048"
    return [
        f"- Settings: rounds: {rounds}, {meta.get('duration', '?')} s per run, "
        f"{', '.join(str(level) for level in levels)} connections; wrk with {wrk_threads} threads (one per connection "
        "below that), `--timeout 10s`, resuming no TLS sessions; no `GATEWAY_*` variable but `gateway-ka`'s; the "
        f"gateway ran {workers} worker threads (\"Using {workers} worker threads\"); HTTPS with a {key} certificate, "
        f"TLS 1.3 with {ciphers} for every contender (the run checks the protocol; nginx 1.22 offers TLS 1.3 only "
        "when told)",
        "- Every proxy ends a kept-alive client connection after 100 requests or 5 s idle, as the gateway's HTTP library "
        "does (nginx is set to it; HAProxy, which has no setting for the number, counts the requests of a connection "
        "and closes it with the 100th answer), so over HTTPS every client makes a new handshake every 100 requests. "
        "Before it is measured, every SDK contender must relay the instance's answer and refuse a missing or unknown "
        "token, another token's instance and an unknown instance with the gateway's 403 replies",
        "- CPU: user plus system time of the contender's processes (`/proc/PID/stat`; nginx's master and workers) "
        "over the run, per request; \"instance CPU\" the same for the instance; wrk's own CPU from the shell's timing "
        "of wrk, per request and as processors kept busy (CPU seconds per second of the run; near wrk's thread count, "
        "wrk is the limit); \"kept\": connections to the instance that the contender held open right after the run",
    ]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    results, output_dir = sys.argv[1], sys.argv[2]
    runs = load(results)
    meta = benchdoc.load_meta(results)
    levels = sorted({connections for connections, _ in runs})
    rounds = max((max(rows) for rows in runs.values()), default=0)
    pinned = meta.get("pinned") or None
    heading = benchdoc.PROXY_PINNED if pinned else benchdoc.PROXY
    image = "benchmarks-pinned.png" if pinned else "benchmarks.png"
    processors = f"{len(pinned.split(','))} processors" if pinned else f"{meta.get('processors', '?')} processors"
    keepalive = meta.get("instance_keepalive", "?")
    os.makedirs(output_dir, exist_ok=True)
    start = {"date": meta.get("date", "at an unknown time"), "load": meta.get("load", "unknown")}

    command = (f"PROCESSORS={len(pinned.split(','))} " if pinned else "") + "make bench-proxy"
    lines = [heading, "", textwrap.fill(
        f"Written by `{command}` (`bench/proxy/run.sh`, then `bench/proxy/report.py`). wrk drives SDK requests "
        "(`POST /sdk/query` with a 71-byte JSON body) through each proxy to an nginx-light instance that answers a "
        "fixed 210-byte JSON body; the Supabase REST stand-in serves the tokens and routes over TLS. Besides nginx "
        "with its defaults, the contenders are the proxies that keep and reuse instance connections, as operators "
        "run them. The contenders alternate within each round; figures are medians over rounds with (min … max); "
        "ratios are taken per round, then their median.", width=116, break_on_hyphens=False), ""]
    lines += benchdoc.machine_lines(start, tools=("nginx", "haproxy", "wrk"), pinned=pinned)
    lines += settings_lines(meta, levels, rounds)
    lines += ["", "### Contenders", ""]
    for flavour, _ in FLAVOURS:
        for name in contenders_of(flavour):
            if any((c, name) in runs for c in levels):
                lines.append(f"- `{name}`: {description(name, keepalive, meta.get('before') or 'unnamed')}")

    lines += ["", "### Targets", "",
              f"With default settings, against nginx with its defaults: at least {RPS_TARGET:.1f}× its requests per "
              f"second, at most {P99_TARGET:.1f}× its p99 and at most {CPU_TARGET:.1f}× its CPU per request, at every "
              "level, over plain HTTP and over HTTPS.", ""]
    lines += target_table(target_rows(runs, levels, "gateway", ["nginx"]), False)
    lines += ["", f"With `GATEWAY_INSTANCE_KEEPALIVE={keepalive}`, against the better of `nginx-ka` and `haproxy` (by "
              "requests per second, median over rounds, at each level): the same three targets.", ""]
    lines += target_table(target_rows(runs, levels, "gateway-ka", ["nginx-ka", "haproxy"]), True)

    if any((c, "before") in runs for c in levels):
        lines += ["", "### Against the earlier build", "",
                  f"This build (`gateway`, and `gateway-ka`) ÷ the earlier build (`before`: "
                  f"{meta.get('before') or 'unnamed'}), both with the same settings otherwise, in the same rounds; "
                  "no target, the figures show what changed.", ""]
        rows = []
        for flavour, title in FLAVOURS:
            for connections in levels:
                for base in ("gateway", "gateway-ka"):
                    name, reference = named(base, flavour), named("before", flavour)
                    if (connections, name) not in runs or (connections, reference) not in runs:
                        continue
                    rows.append([title, connections, f"`{name}`"] +
                                [benchdoc.spread(ratios(runs, connections, name, reference, key), 2) + "×"
                                 for key, _, _, _ in FIGURES])
        lines += benchdoc.table(["", "connections", "contender", "req/s ÷ before", "p99 ÷ before",
                                 "CPU per request ÷ before"], rows, ["---", "---:", "---", "---:", "---:", "---:"])

    lines += ["", "### Throughput, latency and CPU", ""]
    rows = []
    for flavour, title in FLAVOURS:
        for connections in levels:
            for name in contenders_of(flavour):
                found = runs.get((connections, name))
                if not found:
                    continue
                rows.append([title, connections, f"`{name}`", benchdoc.spread(benchdoc.column(found, "rps")),
                             benchdoc.spread(benchdoc.column(found, "p50_us")), benchdoc.spread(benchdoc.column(found, "p99_us")),
                             benchdoc.spread(benchdoc.column(found, "cpu_us_per_request"), 1),
                             benchdoc.spread(benchdoc.column(found, "instance_cpu_us_per_request"), 1),
                             benchdoc.spread(benchdoc.column(found, "wrk_cpu_us_per_request"), 1),
                             benchdoc.spread(benchdoc.column(found, "wrk_processors"), 2),
                             benchdoc.spread(benchdoc.column(found, "instance_connections_kept")),
                             int(sum(benchdoc.column(found, "non2xx"))), int(sum(benchdoc.column(found, "socket_errors")))])
    lines += benchdoc.table(["", "connections", "contender", "req/s", "p50, µs", "p99, µs", "CPU, µs/request",
                             "instance CPU, µs/request", "wrk CPU, µs/request", "wrk, processors", "kept",
                             "not 2xx", "socket errors"], rows,
                            ["---", "---:", "---"] + ["---:"] * 10)

    lines += ["", "### Ratios", "", "Each proxy against nginx over the same flavour (`nginx-tls` for HTTPS rows) and "
              "against the instance itself.", ""]
    rows = []
    for flavour, title in FLAVOURS:
        reference = named("nginx", flavour)
        for connections in levels:
            for name in contenders_of(flavour):
                if name in ("direct", reference) or (connections, name) not in runs:
                    continue
                rows.append([title, connections, f"`{name}`", f"`{reference}`",
                             benchdoc.spread(ratios(runs, connections, name, reference, "rps"), 2),
                             benchdoc.spread(ratios(runs, connections, name, reference, "p99_us"), 2),
                             benchdoc.spread(ratios(runs, connections, name, reference, "cpu_us_per_request"), 2),
                             benchdoc.spread(ratios(runs, connections, name, "direct", "rps"), 2)])
    lines += benchdoc.table(["", "connections", "contender", "against", "req/s ÷", "p99 ÷", "CPU ÷",
                             "req/s ÷ direct"], rows, ["---", "---:", "---", "---", "---:", "---:", "---:", "---:"])
    lines += ["", f"![Requests per second and p99 latency, plain HTTP and HTTPS, {processors} (direct left out)]"
              f"({image})"]
    chart(runs, levels, os.path.join(output_dir, image), processors)
    benchdoc.replace_section(heading, "\n".join(lines) + "\n", os.path.join(output_dir, "benchmarks.md"))
    print(f"Wrote the {heading[3:]} section of {os.path.join(output_dir, 'benchmarks.md')} and "
          f"{os.path.join(output_dir, image)}")


if __name__ == "__main__":
    main()
