#!/usr/bin/env python3
"""Does an instance that answers slowly hold up another tenant's requests?

    bench/slow_instance.py

Runs inside a private network namespace (it re-executes itself through
tests/in-netns.sh). One instance ("slow", bench/instances.py) answers every
request after DELAY seconds (2) and is loaded by SLOW_CLIENTS wrk connections
(64) through the gateway's SDK route; a second instance (inst1, nginx's fixed
answer) is used by OTHER_CONNECTIONS wrk connections (4) through the same
gateway. Each round measures the second instance's clients alone for DURATION
seconds (10), then again while the slow instance's 64 requests are held (the
slow load starts WARMUP seconds (3) earlier, so that all of them are in
flight). The gateway runs with its default settings; so does the design before
(GATEWAY_BEFORE, see benchlib.before_binary) when there is one. ROUNDS (3).
Results go to build-bench/slow-instance.json and the "Slow instance" section of
docs/benchmarks.md (unless WRITE_DOC=0).
"""

import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchdoc  # noqa: E402  pylint: disable=wrong-import-position
import benchlib  # noqa: E402  pylint: disable=wrong-import-position

TARGET_RATIO = 1.5
PORTS = {"gateway": 8080, "before": 8180}


def wrk_in_background(url, connections, duration, instance):
    """A wrk run on a thread of its own; join() it, then read .result."""
    def run():
        try:
            holder.result = benchlib.run_wrk(url, connections, duration, "sdk.lua", {"BENCH_INSTANCE": instance})
        except SystemExit as failure:
            holder.failure = str(failure)

    holder = threading.Thread(target=run)
    holder.result, holder.failure = None, None
    holder.start()
    return holder


def most_threads(pid, stop, found):
    while not stop.wait(0.1):
        count = benchlib.threads(pid)
        if count is not None:
            found[0] = max(found[0], count)


def measure(contender, pid, settings):
    url = f"http://127.0.0.1:{PORTS[contender]}/sdk/query"
    alone = benchlib.run_wrk(url, settings["other"], settings["duration"], "sdk.lua", {"BENCH_INSTANCE": "inst1"})
    slow = wrk_in_background(url, settings["slow_clients"], settings["warmup"] + settings["duration"] + 2, "slow")
    stop, found = threading.Event(), [0]
    watcher = threading.Thread(target=most_threads, args=(pid, stop, found))
    watcher.start()
    time.sleep(settings["warmup"])
    loaded = benchlib.run_wrk(url, settings["other"], settings["duration"], "sdk.lua", {"BENCH_INSTANCE": "inst1"})
    slow.join()
    stop.set()
    watcher.join()
    if slow.result is None:
        raise SystemExit(slow.failure)
    return {"alone": alone, "loaded": loaded, "slow": slow.result, "most_threads": found[0]}


def ms(us):
    return f"{us / 1000:,.2f}"


def latency(run, key):
    return ms(run[key]) if run["requests"] else "no answer"


def p99_ratio(result):
    """The other tenant's p99 beside the slow load over its p99 alone;
    infinite when nothing was answered beside the slow load."""
    if not result["loaded"]["requests"]:
        return float("inf")
    return result["loaded"]["p99_us"] / result["alone"]["p99_us"] if result["alone"]["p99_us"] else None


def write_doc(results, settings, start, before):
    contenders = [c for c in ("gateway", "before") if any(r["contender"] == c for r in results)]
    lines = [benchdoc.SLOW_INSTANCE, "",
             "Written by `make bench-slow-instance` (`bench/slow_instance.py`). One instance answers every request "
             f"after {settings['delay']:g} s and", f"is loaded by {settings['slow_clients']} concurrent clients "
             "through the SDK route; does another instance's traffic through the same", "gateway keep its latency?",
             ""]
    lines += benchdoc.machine_lines(start, before=before)
    lines += [
        "- Settings: the gateway's defaults (no `GATEWAY_*` variable; the pool grows up to 256 workers while all "
        f"are busy); a fresh gateway process for every round; rounds: {settings['rounds']}; wrk, keep-alive, SDK "
        "requests (`POST /sdk/query`, 71-byte body)",
        f"- The slow instance: `bench/instances.py slow` (Python, a thread per connection), answers "
        f"{settings['delay']:g} s after the request; {settings['slow_clients']} wrk connections keep a request "
        f"waiting on it each, starting {settings['warmup']:g} s before the other tenant's run and ending after it",
        f"- The other tenant: {settings['other']} wrk connections (2 threads) to an nginx instance with a fixed "
        f"210-byte answer, {settings['duration']} s alone, then {settings['duration']} s beside the slow load",
        "", "### Targets", ""]
    rows = []
    for contender in contenders:
        rounds = [r for r in results if r["contender"] == contender]
        ratios = [p99_ratio(r) for r in rounds]
        errors = sum(r["loaded"]["socket_errors"] + r["loaded"]["non2xx"] for r in rounds)
        rows.append([f"`{contender}`: the other tenant's p99 beside the slow load ÷ alone", f"≤ {TARGET_RATIO:g}×",
                     benchdoc.spread(ratios, 2) + "×" + (f", {errors} failed requests" if errors else ""),
                     benchdoc.verdict_over_rounds(ratios, lambda ratio: ratio <= TARGET_RATIO)
                     if not errors else benchdoc.verdict(False)])
    lines += benchdoc.table(["what", "target", "median (min … max) over rounds", "verdict (on the median)"], rows,
                            ["---", "---:", "---:", "---"])
    lines += ["", "### The other tenant, alone and beside the slow load", "",
              "Latency in ms; \"failed\" counts answers other than 2xx and wrk's socket errors (a request without "
              "an answer within 10 s is a timeout).", ""]
    rows = []
    for r in results:
        alone, loaded, slow = r["alone"], r["loaded"], r["slow"]
        ratio = p99_ratio(r)
        rows.append([f"`{r['contender']}`", r["round"], f"{alone['rps']:,.0f}", latency(alone, "p50_us"),
                     latency(alone, "p99_us"), alone["non2xx"] + alone["socket_errors"], f"{loaded['rps']:,.0f}",
                     latency(loaded, "p50_us"), latency(loaded, "p99_us"), loaded["non2xx"] + loaded["socket_errors"],
                     "–" if ratio is None else "no answer" if ratio == float("inf") else f"{ratio:.2f}×",
                     f"{slow['requests']:,} answered, p50 {latency(slow, 'p50_us')}, "
                     f"{slow['non2xx'] + slow['socket_errors']} failed", r["most_threads"]])
    lines += benchdoc.table(["contender", "round", "alone req/s", "p50", "p99", "failed", "beside req/s", "p50",
                             "p99", "failed", "p99 ÷ alone", "slow instance's requests", "most threads"], rows)
    benchdoc.replace_section(benchdoc.SLOW_INSTANCE, "\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 1:
        raise SystemExit(__doc__)
    benchlib.enter_netns()
    benchlib.require_tools("wrk", "nginx", "openssl", "curl")
    settings = {"rounds": int(os.environ.get("ROUNDS", "3")), "duration": int(os.environ.get("DURATION", "10")),
                "slow_clients": int(os.environ.get("SLOW_CLIENTS", "64")),
                "other": int(os.environ.get("OTHER_CONNECTIONS", "4")), "delay": float(os.environ.get("DELAY", "2")),
                "warmup": float(os.environ.get("WARMUP", "3"))}
    binaries = {"gateway": benchlib.gateway_binary()}
    before = benchlib.before_binary()
    if before:
        binaries["before"] = before
    for binary in binaries.values():
        if not os.access(binary, os.X_OK):
            raise SystemExit(f"bench: no gateway binary at {binary}")
    start = benchdoc.started()
    work = benchlib.make_work_dir()
    processes = benchlib.Processes(work)
    results = []
    try:
        ca, cert, key = benchlib.make_certificates(work)
        benchlib.start_nginx(processes, "instance")
        benchlib.start_standin(processes)
        processes.start("slow", [sys.executable, os.path.join(benchlib.BENCH_DIR, "instances.py"), "slow",
                                 benchlib.INSTANCES["slow"], str(benchlib.INSTANCE_PORT), "--delay",
                                 str(settings["delay"])])
        benchlib.wait_for_port(benchlib.INSTANCES["inst1"], benchlib.INSTANCE_PORT)
        benchlib.wait_for_port(benchlib.INSTANCES["slow"], benchlib.INSTANCE_PORT)
        print(f"Rounds: {settings['rounds']}; {settings['other']} connections for {settings['duration']} s alone, "
              f"then beside {settings['slow_clients']} requests held {settings['delay']:g} s by the slow instance",
              flush=True)
        for round_number in range(1, settings["rounds"] + 1):
            for name, binary in binaries.items():
                # A fresh process each time: the design before is still
                # serving the slow requests queued for its workers long after
                # wrk has gone.
                gateway = benchlib.start_gateway(processes, name, binary, PORTS[name],
                                                 benchlib.gateway_environment(ca))
                try:
                    result = measure(name, gateway.pid, settings)
                finally:
                    processes.stop(gateway, sig=signal.SIGINT)
                result.update({"contender": name, "round": round_number})
                results.append(result)
                alone, loaded = result["alone"], result["loaded"]
                print(f"  round {round_number} {name:8} p99 in ms alone {latency(alone, 'p99_us')} "
                      f"({alone['rps']:,.0f} req/s) | beside the slow load {latency(loaded, 'p99_us')} "
                      f"({loaded['rps']:,.0f} req/s, failed {loaded['non2xx'] + loaded['socket_errors']}) | slow "
                      f"instance: {result['slow']['requests']} answered | threads up to {result['most_threads']}",
                      flush=True)
    finally:
        processes.stop_all()
        subprocess.run(["rm", "-rf", work], check=False)
    benchlib.save_results("slow-instance.json", {"settings": settings, "results": results})
    if os.environ.get("WRITE_DOC", "1") != "0":
        write_doc(results, settings, start, before)
        print(f"Wrote the {benchdoc.SLOW_INSTANCE[3:]} section of {benchdoc.DOC}")


if __name__ == "__main__":
    main()
