#!/usr/bin/env python3
"""Turns the results of bench/proxy/run.sh into docs/benchmarks.md and a chart.

    bench/proxy/report.py RESULTS_TSV OUTPUT_DIR

Every figure is the median over rounds with (min … max); ratios are taken per
round (each contender against nginx and the instance of the same round) before
the median, since only figures of the same moment compare on a shared machine.
"""

import csv
import os
import platform
import statistics
import subprocess
import sys
from collections import defaultdict

CONTENDERS = ["direct", "nginx", "gateway", "gateway-grown", "gateway-web", "gateway-web-grown"]
DESCRIPTIONS = {
    "direct": "wrk straight at the instance (the machine's limit)",
    "nginx": "nginx-light doing the SDK route's job with static config, 2 workers, `reuseport`",
    "gateway": "zerith-gateway, SDK route, the specified pool (one worker per processor)",
    "gateway-grown": "zerith-gateway, SDK route, `GATEWAY_MAX_WORKER_THREADS` set (pool may grow)",
    "gateway-web": "zerith-gateway, web route (cookie opened per request), the specified pool",
    "gateway-web-grown": "zerith-gateway, web route, `GATEWAY_MAX_WORKER_THREADS` set",
}
GATEWAYS = [c for c in CONTENDERS if c.startswith("gateway")]
# Sections of docs/benchmarks.md that other benchmarks write (bench/sync_bench.cpp).
KEPT_SECTIONS = ["## Supabase loads"]


def command_output(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=10, check=False)
        return (done.stdout + done.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def spread(values, digits=0):
    form = f"{{:,.{digits}f}}"
    if not values:
        return "–"
    middle = form.format(statistics.median(values))
    if len(values) == 1:
        return middle
    return f"{middle} ({form.format(min(values))} … {form.format(max(values))})"


def load(path):
    runs = defaultdict(dict)  # (connections, contender) -> round -> row
    with open(path, newline="", encoding="utf-8") as tsv:
        for row in csv.DictReader(tsv, delimiter="\t"):
            runs[(int(row["connections"]), row["contender"])][int(row["round"])] = row
    return runs


def column(rows, name, scale=1.0):
    return [float(row[name]) * scale for row in rows.values()]


def ratios(runs, connections, contender, reference, name):
    mine, theirs = runs.get((connections, contender), {}), runs.get((connections, reference), {})
    return [float(mine[r][name]) / float(theirs[r][name]) for r in sorted(mine) if r in theirs and float(theirs[r][name])]


def write_chart(runs, levels, output_dir):
    data_path = os.path.join(output_dir, "benchmarks.dat")
    with open(data_path, "w", encoding="utf-8") as data:
        for connections in levels:
            fields = [str(connections)]
            for contender in CONTENDERS:
                rows = runs.get((connections, contender))
                for name, scale in (("rps", 1.0), ("p99_us", 0.001)):
                    values = column(rows, name, scale) if rows else []
                    if values:
                        fields += [f"{statistics.median(values):.3f}", f"{min(values):.3f}", f"{max(values):.3f}"]
                    else:
                        fields += ["-", "-", "-"]
            data.write(" ".join(fields) + "\n")
    plots = {"rps": [], "p99": []}
    for index, contender in enumerate(CONTENDERS):
        base = 2 + index * 6
        plots["rps"].append(f"'{data_path}' using {base}:{base + 1}:{base + 2}:xtic(1) title '{contender}'")
        plots["p99"].append(f"'{data_path}' using {base + 3}:{base + 4}:{base + 5}:xtic(1) title '{contender}'")
    script = f"""
set terminal pngcairo size 1400,560 font ',10'
set output '{os.path.join(output_dir, "benchmarks.png")}'
set datafile missing '-'
set style data histogram
set style histogram errorbars gap 1 lw 1
set style fill solid 0.8 border -1
set key top left
set grid ytics
set xlabel 'connections'
set multiplot layout 1,2
set title 'Requests per second (median, min-max over rounds)'
set yrange [0:*]
plot {", ".join(plots["rps"])}
set title 'p99 latency, ms (log scale)'
set logscale y
set yrange [*:*]
plot {", ".join(plots["p99"])}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=60)
    os.remove(data_path)


def kept_sections(path):
    """The sections of the old file that other benchmarks write, to keep."""
    try:
        with open(path, encoding="utf-8") as old:
            text = old.read()
    except FileNotFoundError:
        return ""
    kept = ""
    for heading in KEPT_SECTIONS:
        start = text.find("\n" + heading + "\n")
        if start < 0:
            continue
        end = text.find("\n## ", start + 1)
        kept += text[start:] if end < 0 else text[start:end] + "\n"
    return kept


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    results, output_dir = sys.argv[1], sys.argv[2]
    runs = load(results)
    levels = sorted({connections for connections, _ in runs})
    rounds = max((max(rows) for rows in runs.values()), default=0)
    os.makedirs(output_dir, exist_ok=True)

    lines = [
        "# Benchmarks",
        "",
        "Written anew by `make bench` (`bench/proxy/run.sh`, then `bench/proxy/report.py`). wrk drives load inside",
        "a private network namespace; the instance is nginx-light answering every request with a fixed 210-byte JSON",
        "body; the Supabase REST stand-in serves the tokens and routes over TLS. Every proxy opens a new connection to",
        f"the instance per request. The contenders alternate within each round; rounds: {rounds}. Figures are medians",
        "over rounds with (min … max); ratios are taken per round, then their median.",
        "",
        "## Machine and versions",
        "",
        f"- CPU: {cpu_model()}, {os.cpu_count()} logical processors shared by wrk, the proxy and the instance",
        f"- Kernel: {platform.release()}",
        f"- {command_output(['nginx', '-v'])}",
        f"- {command_output(['wrk', '-v'])}",
        f"- Compiler: {command_output(['c++', '--version'])}",
        "",
        "## Contenders",
        "",
    ]
    lines += [f"- `{name}`: {text}" for name, text in DESCRIPTIONS.items()]
    lines += [
        "",
        "## Throughput, latency and CPU",
        "",
        "CPU is user plus system time of the proxy's processes (the instance's for `direct`) per request.",
        "",
        "| connections | contender | req/s | p50, µs | p99, µs | CPU, µs/request | not 2xx | socket errors |",
        "|---:|---|---:|---:|---:|---:|---:|---:|",
    ]
    for connections in levels:
        for contender in CONTENDERS:
            rows = runs.get((connections, contender))
            if not rows:
                continue
            lines.append(
                f"| {connections} | `{contender}` | {spread(column(rows, 'rps'))} | {spread(column(rows, 'p50_us'))} "
                f"| {spread(column(rows, 'p99_us'))} | {spread(column(rows, 'cpu_us_per_request'), 1)} "
                f"| {int(sum(column(rows, 'non2xx')))} | {int(sum(column(rows, 'socket_errors')))} |"
            )
    lines += [
        "",
        "## Ratios",
        "",
        "| connections | contender | req/s ÷ nginx | p99 ÷ nginx | CPU ÷ nginx | req/s ÷ direct |",
        "|---:|---|---:|---:|---:|---:|",
    ]
    for connections in levels:
        for contender in GATEWAYS:
            if (connections, contender) not in runs:
                continue
            lines.append(
                f"| {connections} | `{contender}` "
                f"| {spread(ratios(runs, connections, contender, 'nginx', 'rps'), 2)} "
                f"| {spread(ratios(runs, connections, contender, 'nginx', 'p99_us'), 2)} "
                f"| {spread(ratios(runs, connections, contender, 'nginx', 'cpu_us_per_request'), 2)} "
                f"| {spread(ratios(runs, connections, contender, 'direct', 'rps'), 2)} |"
            )
    lines += ["", "![Requests per second and p99 latency](benchmarks.png)", ""]
    write_chart(runs, levels, output_dir)
    path = os.path.join(output_dir, "benchmarks.md")
    kept = kept_sections(path)
    with open(path, "w", encoding="utf-8") as markdown:
        markdown.write("\n".join(lines) + kept)


if __name__ == "__main__":
    main()
