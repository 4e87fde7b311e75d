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
flight). The gateway runs with its default settings. ROUNDS (3). Results go to build-bench/slow-instance.json and the "Slow instance" section of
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
PORT = 8080


def measure(pid, settings):
    url = f"http://127.0.0.1:{PORT}/sdk/query"
    alone = benchlib.run_wrk(url, settings["other"], settings["duration"], "sdk.lua", {"BENCH_INSTANCE": "inst1"})
    slow = benchlib.wrk_in_background(url, settings["slow_clients"], settings["warmup"] + settings["duration"] + 2,
                                      "sdk.lua", {"BENCH_INSTANCE": "slow"})
    stop, found = threading.Event(), [0]
    watcher = threading.Thread(target=benchlib.most_threads, args=(pid, stop, found))
    watcher.start()
    time.sleep(settings["warmup"])
    loaded = benchlib.run_wrk(url, settings["other"], settings["duration"], "sdk.lua", {"BENCH_INSTANCE": "inst1"})
    slow.join()
    stop.set()
    watcher.join()
    if slow.result is None:
        raise SystemExit(slow.failure)
    return {"alone": alone, "loaded": loaded, "slow": slow.result, "most_threads": found[0]}


def write_doc(results, settings, start):
    lines = [benchdoc.SLOW_INSTANCE, "",
             "Written by `make bench-slow-instance` (`bench/slow_instance.py`). One instance answers every request "
             f"after {settings['delay']:g} s and", f"is loaded by {settings['slow_clients']} concurrent clients "
             "through the SDK route; does another instance's traffic through the same", "gateway keep its latency?",
             ""]
    lines += benchdoc.machine_lines(start)
    lines += [
        "- Settings: the gateway's defaults (no `GATEWAY_*` variable); a fresh gateway process for every round; "
        f"rounds: {settings['rounds']}; wrk, keep-alive, SDK requests (`POST /sdk/query`, 71-byte body)",
        f"- The slow instance: `bench/instances.py slow` (Python, a thread per connection), answers "
        f"{settings['delay']:g} s after the request; {settings['slow_clients']} wrk connections keep a request "
        f"waiting on it each, starting {settings['warmup']:g} s before the other tenant's run and ending after it",
        f"- The other tenant: {settings['other']} wrk connections (2 threads) to an nginx instance with a fixed "
        f"210-byte answer, {settings['duration']} s alone, then {settings['duration']} s beside the slow load",
        "", "### Targets", ""]
    ratios = [benchlib.p99_ratio(r["alone"], r["loaded"]) for r in results]
    errors = sum(benchdoc.failed(r["loaded"]) for r in results)
    rows = [["`gateway`: the other tenant's p99 beside the slow load ÷ alone", f"≤ {TARGET_RATIO:g}×",
             benchdoc.spread(ratios, 2) + "×" + (f", {errors} failed requests" if errors else ""),
             benchdoc.verdict_over_rounds(ratios, lambda ratio: ratio <= TARGET_RATIO)
             if not errors else benchdoc.verdict(False)]]
    lines += benchdoc.table(["what", "target", "median (min … max) over rounds", "verdict (on the median)"], rows,
                            ["---", "---:", "---:", "---"])
    lines += ["", "### The other tenant, alone and beside the slow load", "", benchdoc.FAILED_NOTE, ""]
    rows = [[f"`{r['contender']}`", r["round"], *benchdoc.slow_load_round_cells(r)] for r in results]
    lines += benchdoc.table(["contender", "round", *benchdoc.SLOW_LOAD_ROUND_HEADER], rows)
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
    binary = benchlib.gateway_binary()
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
        benchlib.start_slow_instance(processes, settings["delay"])
        benchlib.wait_for_port(benchlib.INSTANCES["inst1"], benchlib.INSTANCE_PORT)
        print(benchdoc.slow_load_plan(settings), flush=True)
        for round_number in range(1, settings["rounds"] + 1):
            # A fresh process each round, so that no round inherits what the
            # slow requests of the one before left behind.
            gateway = benchlib.start_gateway(processes, "gateway", binary, PORT, benchlib.gateway_environment(ca))
            try:
                result = measure(gateway.pid, settings)
            finally:
                processes.stop(gateway, sig=signal.SIGINT)
            result.update({"contender": "gateway", "round": round_number})
            results.append(result)
            print(f"  round {round_number} {benchdoc.slow_load_progress(result)}", flush=True)
    finally:
        processes.stop_all()
        subprocess.run(["rm", "-rf", work], check=False)
    benchlib.save_results("slow-instance.json", {"settings": settings, "results": results})
    if os.environ.get("WRITE_DOC", "1") != "0":
        write_doc(results, settings, start)
        print(f"Wrote the {benchdoc.SLOW_INSTANCE[3:]} section of {benchdoc.DOC}")


if __name__ == "__main__":
    main()
