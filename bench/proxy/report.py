#!/usr/bin/env python3
"""Turns the results of bench/proxy/run.sh into its section of
docs/benchmarks.md and the chart docs/benchmarks.png.

    bench/proxy/report.py RESULTS_TSV OUTPUT_DIR

Every figure is the median over rounds with (min … max); ratios are taken per
round (each contender against nginx and the instance of the same round) before
the median, since only figures of the same moment compare on a shared machine.
Only the "Requests against nginx" section is replaced; the others (the
Supabase loads that bench-sync writes among them) are kept.
"""

import csv
import os
import statistics
import subprocess
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchdoc  # noqa: E402  pylint: disable=wrong-import-position

# name: (flavour, reference nginx, description)
CONTENDERS = {
    "direct": ("plain", None, "wrk straight at the instance (the machine's limit)"),
    "nginx": ("plain", None, "nginx-light doing the SDK route's job with static config (`bench/proxy/nginx-proxy.conf.in`: "
              "the same token and instance checks and 403 replies, a new instance connection per request), a worker "
              "per processor, `reuseport`, the gateway's keep-alive (a connection ends after 100 requests or 5 s "
              "idle; nginx's own defaults are 1,000 requests and 75 s)"),
    "gateway": ("plain", "nginx", "zerith-gateway, SDK route, default settings"),
    "before": ("plain", "nginx", "the design before, SDK route, default settings: one worker per processor, and "
               "every kept-alive connection holds one"),
    "before-grown": ("plain", "nginx", "the design before, SDK route, `GATEWAY_MAX_WORKER_THREADS={grown}` (its pool "
                     "grows while all are busy; only run with more connections than processors)"),
    "gateway-web": ("plain", "nginx", "zerith-gateway, web route (GET by host name with the session cookie, opened "
                    "per request), default settings"),
    "before-web": ("plain", "nginx", "the design before, web route, default settings"),
    "nginx-tls": ("tls", None, "`nginx` terminating TLS with the gateway's certificate and key, the same "
                  "keep-alive and the same protocols (TLS 1.2 and 1.3: `ssl_protocols`)"),
    "gateway-tls": ("tls", "nginx-tls", "zerith-gateway `--tls`, SDK route, default settings"),
    "before-tls": ("tls", "nginx-tls", "the design before `--tls`, SDK route, default settings"),
}
# After and before, side by side.
PAIRS = [("gateway", "before"), ("gateway", "before-grown"), ("gateway-web", "before-web"),
         ("gateway-tls", "before-tls")]
TARGETS = [("gateway", "nginx"), ("gateway-tls", "nginx-tls")]
RPS_TARGET = 1.0
P99_TARGET = 1.0


def load(path):
    runs = defaultdict(dict)  # (connections, contender) -> round -> row
    with open(path, newline="", encoding="utf-8") as tsv:
        for row in csv.DictReader(tsv, delimiter="\t"):
            runs[(int(row["connections"]), row["contender"])][int(row["round"])] = row
    return runs


def load_meta(path):
    meta = {}
    try:
        with open(path + ".meta", encoding="utf-8") as found:
            for line in found:
                key, _, value = line.rstrip("\n").partition("=")
                meta[key] = value
    except FileNotFoundError:
        pass
    return meta


def column(rows, name, scale=1.0):
    return [float(row[name]) * scale for row in rows.values()]


def ratios(runs, connections, contender, reference, name):
    mine, theirs = runs.get((connections, contender), {}), runs.get((connections, reference), {})
    return [float(mine[r][name]) / float(theirs[r][name]) for r in sorted(mine) if r in theirs and float(theirs[r][name])]


def chart(runs, levels, output_dir):
    """Requests per second and p99 at each level, plain HTTP and HTTPS, with
    min-max bars over rounds."""
    panels = []
    for flavour, title in (("plain", "plain HTTP"), ("tls", "HTTPS")):
        names = [name for name, (f, _, _) in CONTENDERS.items()
                 if f == flavour and name != "direct" and any((c, name) in runs for c in levels)]
        if not names:
            continue
        data_path = os.path.join(output_dir, f"benchmarks-{flavour}.dat")
        with open(data_path, "w", encoding="utf-8") as data:
            for connections in levels:
                fields = [str(connections)]
                for name in names:
                    rows = runs.get((connections, name))
                    for key, scale in (("rps", 1.0), ("p99_us", 0.001)):
                        values = column(rows, key, scale) if rows else []
                        fields += ([f"{statistics.median(values):.3f}", f"{min(values):.3f}", f"{max(values):.3f}"]
                                   if values else ["-", "-", "-"])
                data.write(" ".join(fields) + "\n")
        panels.append((title, data_path, names))
    if not panels:
        return
    script = [f"set terminal pngcairo size 1400,{500 * len(panels)} font ',10'",
              f"set output '{os.path.join(output_dir, 'benchmarks.png')}'", "set datafile missing '-'",
              "set style data histogram", "set style histogram errorbars gap 1 lw 1",
              "set style fill solid 0.8 border -1", "set key outside right top", "set grid ytics",
              "set xlabel 'connections'", f"set multiplot layout {len(panels)},2"]
    for title, data_path, names in panels:
        rps = [f"'{data_path}' using {2 + i * 6}:{3 + i * 6}:{4 + i * 6}:xtic(1) title '{name}'"
               for i, name in enumerate(names)]
        p99 = [f"'{data_path}' using {5 + i * 6}:{6 + i * 6}:{7 + i * 6}:xtic(1) title '{name}'"
               for i, name in enumerate(names)]
        script += [f"set title 'Requests per second, {title} (median, min-max over rounds)'", "unset logscale y",
                   "set yrange [0:*]", "plot " + ", ".join(rps),
                   f"set title 'p99 latency, ms, {title} (log scale)'", "set logscale y", "set yrange [*:*]",
                   "plot " + ", ".join(p99)]
    script.append("unset multiplot")
    try:
        subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True, timeout=60)
    finally:
        for _, data_path, _ in panels:
            os.remove(data_path)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    results, output_dir = sys.argv[1], sys.argv[2]
    runs = load(results)
    meta = load_meta(results)
    levels = sorted({connections for connections, _ in runs})
    present = [name for name in CONTENDERS if any((c, name) in runs for c in levels)]
    rounds = max((max(rows) for rows in runs.values()), default=0)
    before = meta.get("before") or None
    os.makedirs(output_dir, exist_ok=True)
    start = {"date": meta.get("date", "at an unknown time"), "load": meta.get("load", "unknown")}

    lines = [
        benchdoc.PROXY, "",
        "Written by `make bench-proxy` (`bench/proxy/run.sh`, then `bench/proxy/report.py`). wrk drives SDK requests "
        "(`POST /sdk/query`", "with a 71-byte JSON body) through each proxy to an nginx-light instance that answers a "
        "fixed 210-byte JSON body;", "the Supabase REST stand-in serves the tokens and routes over TLS. Every proxy "
        "opens a new connection to the", "instance per request. The contenders alternate within each round; figures "
        "are medians over rounds with (min … max);", "ratios are taken per round, then their median.", ""]
    lines += benchdoc.machine_lines(start, before=before, pinned=meta.get("pinned") or None)
    lines += [
        f"- Settings: rounds: {rounds}, {meta.get('duration', '?')} s per run, "
        f"{', '.join(str(level) for level in levels)} connections (wrk with up to 2 threads, `--timeout 10s`); no "
        "`GATEWAY_*` variable unless a row says so; HTTPS with a "
        + ("P-256 (ECDSA)" if meta.get("tls_key", "ec") == "ec" else "RSA 2048") + " certificate, TLS 1.3 on both "
        "sides (the run checks it; nginx 1.22 offers TLS 1.3 only when told), wrk resuming no sessions. Both "
        "proxies end a kept-alive connection after 100 requests (the gateway's HTTP library's limit; nginx is set "
        "to it), so over HTTPS every client makes a new handshake every 100 requests",
        "", "### Contenders", ""]
    for name in present:
        text = CONTENDERS[name][2].format(grown=meta.get("grown_workers", "?"))
        lines.append(f"- `{name}`: {text}")

    lines += ["", "### Targets", "",
              f"The gateway's requests per second at least {RPS_TARGET:.1f}× nginx's and its p99 at most {P99_TARGET:.1f}× "
              "nginx's, at every level, over plain HTTP and over HTTPS.", ""]
    rows = []
    for contender, reference in TARGETS:
        for connections in levels:
            if (connections, contender) not in runs or (connections, reference) not in runs:
                continue
            rps = ratios(runs, connections, contender, reference, "rps")
            p99 = ratios(runs, connections, contender, reference, "p99_us")
            rows.append([f"`{contender}` ÷ `{reference}`", connections, benchdoc.spread(rps, 2) + "×",
                         benchdoc.verdict_over_rounds(rps, lambda ratio: ratio >= RPS_TARGET),
                         benchdoc.spread(p99, 2) + "×",
                         benchdoc.verdict_over_rounds(p99, lambda ratio: ratio <= P99_TARGET)])
    lines += benchdoc.table(["", "connections", f"req/s (≥ {RPS_TARGET:.1f}×)", "verdict", f"p99 (≤ {P99_TARGET:.1f}×)",
                             "verdict"], rows, ["---", "---:", "---:", "---", "---:", "---"])

    lines += ["", "### Throughput, latency and CPU", "",
              "CPU is user plus system time of the proxy's processes (the instance's for `direct`) per request.", ""]
    rows = []
    for connections in levels:
        for name in present:
            found = runs.get((connections, name))
            if not found:
                continue
            rows.append([connections, f"`{name}`", benchdoc.spread(column(found, "rps")),
                         benchdoc.spread(column(found, "p50_us")), benchdoc.spread(column(found, "p99_us")),
                         benchdoc.spread(column(found, "cpu_us_per_request"), 1),
                         int(sum(column(found, "non2xx"))), int(sum(column(found, "socket_errors")))])
    lines += benchdoc.table(["connections", "contender", "req/s", "p50, µs", "p99, µs", "CPU, µs/request", "not 2xx",
                             "socket errors"], rows, ["---:", "---", "---:", "---:", "---:", "---:", "---:", "---:"])

    lines += ["", "### Ratios", "", "Each proxy against nginx over the same flavour (`nginx-tls` for HTTPS rows) and "
              "against the instance itself.", ""]
    rows = []
    for connections in levels:
        for name in present:
            reference = CONTENDERS[name][1]
            if reference is None or (connections, name) not in runs:
                continue
            rows.append([connections, f"`{name}`", f"`{reference}`",
                         benchdoc.spread(ratios(runs, connections, name, reference, "rps"), 2),
                         benchdoc.spread(ratios(runs, connections, name, reference, "p99_us"), 2),
                         benchdoc.spread(ratios(runs, connections, name, reference, "cpu_us_per_request"), 2),
                         benchdoc.spread(ratios(runs, connections, name, "direct", "rps"), 2)])
    lines += benchdoc.table(["connections", "contender", "against", "req/s ÷", "p99 ÷", "CPU ÷", "req/s ÷ direct"],
                            rows, ["---:", "---", "---", "---:", "---:", "---:", "---:"])

    rows = []
    for after, earlier in PAIRS:
        for connections in levels:
            if (connections, after) not in runs or (connections, earlier) not in runs:
                continue
            rows.append([f"`{after}` ÷ `{earlier}`", connections,
                         benchdoc.spread(ratios(runs, connections, after, earlier, "rps"), 2),
                         benchdoc.spread(ratios(runs, connections, after, earlier, "p99_us"), 2),
                         benchdoc.spread(ratios(runs, connections, after, earlier, "cpu_us_per_request"), 2)])
    if rows:
        lines += ["", "### After and before", "", "The rebuilt request path against the design before, in the same "
                  "rounds.", ""]
        lines += benchdoc.table(["", "connections", "req/s ÷", "p99 ÷", "CPU ÷"], rows,
                                ["---", "---:", "---:", "---:", "---:"])
    lines += ["", "![Requests per second and p99 latency, plain HTTP and HTTPS (direct left out)](benchmarks.png)"]
    chart(runs, levels, output_dir)
    benchdoc.replace_section(benchdoc.PROXY, "\n".join(lines) + "\n", os.path.join(output_dir, "benchmarks.md"))


if __name__ == "__main__":
    main()
