"""Writes the sections of docs/benchmarks.md. Each benchmark owns one "## "
section and replaces only that one; the others (the Supabase loads section
that bench/sync_bench.cpp writes among them) stay as they are. Sections are
kept in a fixed order whichever benchmark ran last.
"""

import datetime
import os
import platform
import statistics
import subprocess

import benchlib
from benchlib import ROOT

DOC = os.path.join(ROOT, "docs", "benchmarks.md")

PROXY = "## Requests against nginx and HAProxy"
PROXY_PINNED = "## Requests against nginx and HAProxy, pinned"
HTTP2 = "## HTTP/2 against nginx and HAProxy"
HTTP2_PINNED = "## HTTP/2 against nginx and HAProxy, pinned"
SLOW_CLIENTS = "## Slow clients"
SLOW_INSTANCE = "## Slow instance"
STREAMING = "## Streaming"
SUPABASE = "## Supabase loads"  # written by bench/sync_bench.cpp
# The proxy benchmark's section from before it measured HAProxy: kept until
# a proxy section is written in its place.
PROXY_NGINX_ONLY = "## Requests against nginx"
ORDER = [PROXY, PROXY_PINNED, PROXY_NGINX_ONLY, HTTP2, HTTP2_PINNED, SLOW_CLIENTS, SLOW_INSTANCE, STREAMING, SUPABASE]
SUPERSEDES = {PROXY: [PROXY_NGINX_ONLY], PROXY_PINNED: [PROXY_NGINX_ONLY]}
# Sections that benchmarks no longer write: those of the single-page report
# that bench/proxy/report.py wrote before each benchmark had a section of its
# own, and that of the retired model of the ways to wait for an instance
# (docs/research/).
RETIRED = ["## Machine and versions", "## Contenders", "## Throughput, latency and CPU", "## Ratios",
           "## Instance I/O: threads or readiness"]

PREAMBLE = """# Benchmarks

Each section is written by one `make` target (`make bench` runs them all) and says when, on which machine and with
which settings it was measured, and which targets it is held to; a target that was missed is marked **missed**.
Everything runs inside a private network namespace on loopback, so the load generator, the gateway, the instances
and the reference proxies share the machine's processors: only figures measured side by side in one section compare.
Measurements that settled earlier designs, whose programs are retired, are kept in [research/](research/).
"""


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


def memory_total():
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemTotal:"):
                    return f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    except (OSError, ValueError):
        pass
    return "unknown"


def source_commit():
    commit = command_output(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", ROOT, "diff", "--quiet", "HEAD", "--", ".", ":!docs"], check=False,
                           capture_output=True).returncode
    return commit + (" with uncommitted changes" if dirty == 1 else "")


def load_average():
    try:
        return f"{os.getloadavg()[0]:.2f}"
    except OSError:
        return "unknown"


def started():
    """What a benchmark notes when it starts: the time and the load."""
    return {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "load": load_average()}


def processors_text(pinned=None):
    """The machine's logical processors, and those a pinned run used (a
    comma-separated list)."""
    if not pinned:
        return f"{os.cpu_count()} logical processors"
    used = pinned.split(",")
    return (f"{len(used)} of its {os.cpu_count()} logical processors (the whole run pinned to processors "
            f"{pinned} with taskset, `PROCESSORS={len(used)}`)")


def machine_lines(start, tools=("nginx", "wrk"), measured="zerith-gateway", pinned=None):
    """Bullet lines naming the machine, the versions and the run; `measured`
    is the program built from this checkout."""
    lines = [
        f"- Measured {start['date']} (load average {start['load']} when it began) on {cpu_model()}, "
        f"{processors_text(pinned)}, {memory_total()}; kernel {platform.release()}",
        f"- {measured} built in Release from {source_commit()}",
    ]
    versions = [command_output(["openssl", "version"])]
    if "nginx" in tools:
        versions.append(command_output(["nginx", "-v"]))
    if "haproxy" in tools:
        versions.append(" ".join(command_output(["haproxy", "-v"]).split()[:3]))
    if "wrk" in tools:
        versions.append(command_output(["wrk", "-v"]).split(" Copyright")[0])
    if "curl" in tools:
        versions.append(" ".join(command_output(["curl", "--version"]).split()[:2]))
    versions.append("Python " + platform.python_version())
    lines.append("- " + "; ".join(versions))
    return lines


def spread(values, digits=0, scale=1.0):
    """Median (min … max) of a list of figures; "–" for none."""
    values = [value * scale for value in values if value is not None]
    if not values:
        return "–"

    def form(value):
        return "∞" if value == float("inf") else f"{value:,.{digits}f}"

    middle = form(statistics.median(values))
    if len(values) == 1:
        return middle
    return f"{middle} ({form(min(values))} … {form(max(values))})"


def ms(us):
    """Microseconds as milliseconds with two decimals."""
    return f"{us / 1000:,.2f}"


def latency(run, key):
    """A latency of a wrk result (key p50_us or p99_us) in ms."""
    return ms(run[key]) if run["requests"] else "no answer"


def failed(run):
    """Answers other than 2xx plus wrk's socket errors."""
    return run["non2xx"] + run["socket_errors"]


def ratio_text(ratio):
    return "–" if ratio is None else "no answer" if ratio == float("inf") else f"{ratio:.2f}×"


FAILED_NOTE = ("Latency in ms; \"failed\" counts answers other than 2xx and wrk's socket errors (a request without "
               "an answer within 10 s is a timeout).")
SLOW_LOAD_ROUND_HEADER = ["alone req/s", "p50", "p99", "failed", "beside req/s", "p50", "p99", "failed",
                          "p99 ÷ alone", "slow instance's requests", "most threads"]


def slow_load_round_cells(result):
    """Table cells of one round beside a slow load (SLOW_LOAD_ROUND_HEADER):
    the tenant's wrk runs alone and beside it, the p99 ratio, the slow
    instance's requests and the most threads."""
    cells = []
    for run in (result["alone"], result["loaded"]):
        cells += [f"{run['rps']:,.0f}", latency(run, "p50_us"), latency(run, "p99_us"), failed(run)]
    slow = result["slow"]
    ratio = benchlib.p99_ratio(result["alone"], result["loaded"])
    return cells + [ratio_text(ratio), f"{slow['requests']:,} answered, p50 {latency(slow, 'p50_us')}, "
                    f"{failed(slow)} failed", result["most_threads"]]


def slow_load_plan(settings):
    """The line a slow-load benchmark prints when it starts."""
    return (f"Rounds: {settings['rounds']}; {settings['other']} connections for {settings['duration']} s alone, "
            f"then beside {settings['slow_clients']} requests held {settings['delay']:g} s by the slow instance")


def slow_load_progress(result):
    """The line a slow-load benchmark prints after a round, without its start."""
    alone, loaded = result["alone"], result["loaded"]
    return (f"p99 in ms alone {latency(alone, 'p99_us')} ({alone['rps']:,.0f} req/s) | beside the slow load "
            f"{latency(loaded, 'p99_us')} ({loaded['rps']:,.0f} req/s, failed {failed(loaded)}) | slow instance: "
            f"{result['slow']['requests']} answered | threads up to {result['most_threads']}")


def verdict(met):
    if met is None:
        return "not measured"
    return "met" if met else "**missed**"


def verdict_over_rounds(values, meets):
    """The verdict on the median of per-round figures, saying in how many
    rounds the target was missed when the median meets it."""
    values = [value for value in values if value is not None]
    if not values:
        return verdict(None)
    if not meets(statistics.median(values)):
        return verdict(False)
    missed = sum(1 for value in values if not meets(value))
    return "met" + (f" (missed in {missed} of {len(values)} rounds)" if missed else "")


def table(header, rows, align=None):
    align = align or ["---"] + ["---:"] * (len(header) - 1)
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return lines


def split_sections(text):
    """(preamble, [(heading, text)]) of a markdown file split at "## " lines."""
    preamble, sections = [], []
    for line in text.splitlines(keepends=True):
        if line.startswith("## "):
            sections.append([line.rstrip("\n"), line])
        elif sections:
            sections[-1][1] += line
        else:
            preamble.append(line)
    return "".join(preamble), [(heading, body) for heading, body in sections]


def replace_section(heading, body, path=DOC):
    """Writes `body` (starting with the `heading` line) as that section of the
    file, keeping every other section but those it supersedes."""
    assert heading in ORDER and heading != PROXY_NGINX_ONLY and body.startswith(heading + "\n")
    try:
        with open(path, encoding="utf-8") as old:
            text = old.read()
    except FileNotFoundError:
        text = ""
    _, sections = split_sections(text)
    dropped = RETIRED + SUPERSEDES.get(heading, [])
    kept = {name: content for name, content in sections if name not in dropped}
    kept[heading] = body.rstrip("\n") + "\n"
    known = [name for name in ORDER if name in kept]
    others = [name for name, _ in sections if name in kept and name not in ORDER]
    out = PREAMBLE + "".join("\n" + kept[name].rstrip("\n") + "\n" for name in known + others)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as markdown:
        markdown.write(out)

# The results a run.sh wrote beside its table: RESULTS.meta, one key=value a line.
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


# The values of one column of a cell's rows (round -> row), the empty left out.
def column(rows, name, scale=1.0):
    return [float(row[name]) * scale for row in rows.values() if row.get(name) not in (None, "")]
