#!/usr/bin/env python3
"""Threads that block on an instance, or readiness: which keeps a slow
instance from holding up another tenant, and at what cost?

    bench/instance_wait.py

Runs inside a private network namespace (it re-executes itself through
tests/in-netns.sh). Measures build-bench/instance_wait_model
(bench/instance_wait_model.cpp), a small forwarding proxy, in its two modes:
"threads", the gateway's way (blocking instance I/O on the gateway's worker
pool, which grows while every worker is busy), and "events" (non-blocking
instance sockets in the epoll set of the client connections, one event loop
per processor). One instance ("slow", bench/instances.py) answers every
request after DELAY seconds (2) and is loaded by SLOW_CLIENTS wrk connections
(64); a second one (inst1, nginx's fixed answer) by OTHER_CONNECTIONS (4).
Each of ROUNDS rounds (3) measures both modes in turn, each in a fresh model
process: the fast tenant alone for DURATION seconds (10), then again beside
the slow load (which starts WARMUP seconds (3) earlier), while the model's
threads and resident size are sampled. Once per mode afterwards, the fast
tenant alone at BUSY_CONNECTIONS (32) for DURATION gives requests per second
and the model's CPU time per request. Results go to
build-bench/instance-wait.json and the "Instance I/O: threads or readiness"
section of docs/benchmarks.md (unless WRITE_DOC=0).
"""

import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchdoc  # noqa: E402  pylint: disable=wrong-import-position
import benchlib  # noqa: E402  pylint: disable=wrong-import-position

TARGET_RATIO = 1.5
MODES = ("threads", "events")
MODEL_PORT = 8090
SCRIPT = "report.lua"  # a plain keep-alive GET of the URL, with the RESULT line


def model_binary():
    return os.path.abspath(os.environ.get("MODEL") or os.path.join(benchlib.ROOT, "build-bench",
                                                                   "instance_wait_model"))


def url(instance):
    return f"http://127.0.0.1:{MODEL_PORT}/{instance}/query"


def start_model(processes, binary, mode):
    port = str(benchlib.INSTANCE_PORT)
    process = processes.start(f"model-{mode}", [
        binary, "--mode", mode, "--port", str(MODEL_PORT),
        "--instance", f"fast={benchlib.INSTANCES['inst1']}:{port}",
        "--instance", f"slow={benchlib.INSTANCES['slow']}:{port}"])
    benchlib.wait_for_port("127.0.0.1", MODEL_PORT)
    if process.poll() is not None:
        raise SystemExit(f"bench: the model ended at once:\n{processes.output(f'model-{mode}')}")
    return process


def measure_beside_slow_load(pid, settings):
    alone = benchlib.run_wrk(url("fast"), settings["other"], settings["duration"], SCRIPT)
    memory = benchlib.RssSampler(pid).start()
    stop, found = threading.Event(), [0]
    watcher = threading.Thread(target=benchlib.most_threads, args=(pid, stop, found))
    watcher.start()
    slow = benchlib.wrk_in_background(url("slow"), settings["slow_clients"],
                                      settings["warmup"] + settings["duration"] + 2, SCRIPT)
    time.sleep(settings["warmup"])
    loaded = benchlib.run_wrk(url("fast"), settings["other"], settings["duration"], SCRIPT)
    slow.join()
    stop.set()
    watcher.join()
    baseline_kib, peak_kib = memory.stop()
    if slow.result is None:
        raise SystemExit(slow.failure)
    return {"alone": alone, "loaded": loaded, "slow": slow.result, "most_threads": found[0],
            "rss_before_kib": baseline_kib, "rss_peak_kib": peak_kib}


def measure_busy(pid, settings):
    before = benchlib.cpu_seconds(pid)
    run = benchlib.run_wrk(url("fast"), settings["busy"], settings["duration"], SCRIPT)
    used = benchlib.cpu_seconds(pid) - before
    return {"run": run, "cpu_seconds": used,
            "cpu_us_per_request": used * 1e6 / run["requests"] if run["requests"] else None}


def cpu_text(busy):
    value = busy["cpu_us_per_request"]
    return "–" if value is None else f"{value:,.1f}"


def mib(kib):
    return f"{kib / 1024:,.1f}"


def summary_by_mode(results, busy):
    """Per mode: each round's figures, listed, and the busy run."""
    summary = {}
    for mode in MODES:
        rounds = [r for r in results if r["mode"] == mode]
        summary[mode] = {
            "ratios": [benchlib.p99_ratio(r["alone"], r["loaded"]) for r in rounds],
            "failed": sum(benchdoc.failed(r["loaded"]) for r in rounds),
            "alone_p50": [r["alone"]["p50_us"] for r in rounds],
            "alone_p99": [r["alone"]["p99_us"] for r in rounds],
            "loaded_p50": [r["loaded"]["p50_us"] for r in rounds],
            "loaded_p99": [r["loaded"]["p99_us"] for r in rounds],
            "threads": [r["most_threads"] for r in rounds],
            "rss_peak_kib": [r["rss_peak_kib"] for r in rounds],
            "busy": busy[mode],
        }
    return summary


def findings(summary, settings):
    """What the figures show, in sentences made of the figures themselves."""
    t, e = summary["threads"], summary["events"]

    def ratio(mode):
        return benchdoc.spread(summary[mode]["ratios"], 2) + "×"

    sentences = [
        f"Beside {settings['slow_clients']} requests held by the slow instance, the fast tenant's p99 was "
        f"{ratio('threads')} its p99 alone with threads and {ratio('events')} with readiness (median, min … max "
        f"over {settings['rounds']} rounds)."]
    finite = [r for mode in MODES for r in summary[mode]["ratios"] if r not in (None, float("inf"))]
    if len(finite) == 2 * settings["rounds"]:
        lower, higher = sorted(MODES, key=lambda mode: statistics.median(summary[mode]["ratios"]))
        if max(summary[lower]["ratios"]) < min(summary[higher]["ratios"]):
            sentences.append(f"Each round's ratio of the {lower} mode was below each round's ratio of the {higher} "
                             "mode.")
        else:
            sentences.append("The two modes' ratios overlap across the rounds, so this run does not tell them "
                             "apart on this figure.")
    sentences.append(
        f"Holding those requests took up to {max(t['threads'])} threads and {mib(max(t['rss_peak_kib']))} MiB "
        f"resident with threads, {max(e['threads'])} threads and {mib(max(e['rss_peak_kib']))} MiB with readiness; "
        f"at {settings['busy']} connections to the fast instance alone, threads answered "
        f"{t['busy']['run']['rps']:,.0f} req/s at {cpu_text(t['busy'])} µs of CPU per request "
        f"and readiness {e['busy']['run']['rps']:,.0f} req/s at {cpu_text(e['busy'])} µs.")
    return sentences


def write_doc(results, busy, settings, start):
    summary = summary_by_mode(results, busy)
    lines = [benchdoc.INSTANCE_WAIT, "",
             "Written by `make bench-instance-wait` (`bench/instance_wait.py`). Two ways for a proxy to wait for its",
             "instances, side by side in one run: worker threads that block on the instance, as the gateway does, or",
             "instance sockets that wait for readiness in the epoll set of the client connections. Both run in",
             "`instance_wait_model` (`bench/instance_wait_model.cpp`), a small forwarding proxy for one fixed GET",
             "request shape, not the gateway: its figures compare the two modes with each other, not with the",
             "gateway's own.", ""]
    lines += benchdoc.machine_lines(start, measured="instance_wait_model")
    lines += [
        "- The model: client connections wait in one epoll set in both modes; each request goes over a new TCP "
        "connection (HTTP/1.0, `Connection: close`) to the instance named by its first path segment, and the "
        "answer, read to its end, goes back with a Content-Length",
        "- `threads`: the gateway's `WorkerPool` (a thread per processor, growing to 256 by the gateway's rule, "
        "`proxy/loop_growth.h`: at once up to 8 threads per worker, beyond that while a processor is idle or no "
        "thread has finished a request for 10 ms; extra threads end after 5 s idle); a worker connects, writes and "
        "reads the instance with blocking calls",
        "- `events`: one event loop thread per processor; instance sockets are non-blocking from the connect on "
        "and wait in the same epoll set; no thread blocks on an instance",
        f"- The slow instance: `bench/instances.py slow` (Python, a thread per connection), answers "
        f"{settings['delay']:g} s after the request; {settings['slow_clients']} wrk connections keep a request "
        f"waiting on it each, starting {settings['warmup']:g} s before the fast tenant's run and ending after it",
        f"- The fast tenant: {settings['other']} wrk connections (2 threads, keep-alive `GET /fast/query`) to an "
        f"nginx instance with a fixed 210-byte answer, {settings['duration']} s alone, then {settings['duration']} s "
        "beside the slow load; a fresh model process for each mode in each round, the modes taking turns; "
        f"rounds: {settings['rounds']}",
        f"- Requests per second and CPU: once per mode after the rounds, the fast tenant alone at {settings['busy']} "
        f"connections for {settings['duration']} s; CPU is the model process's user and system time "
        "(`/proc/<pid>/stat`) over the run, divided by the requests answered",
        "- Threads and resident memory: the model process's most threads (the one that accepts included) and "
        "largest resident size, sampled while the slow load runs", "", "### Per mode", "",
        "Latency in ms; median (min … max) over the rounds. The ratio is the fast tenant's p99 beside the slow "
        "load over its p99 alone, round by round.", ""]
    rows = []
    for mode in MODES:
        found = summary[mode]
        ratios = found["ratios"]
        busy_run = found["busy"]
        rows.append([
            f"`{mode}`", benchdoc.spread(found["alone_p50"], 2, 1e-3), benchdoc.spread(found["alone_p99"], 2, 1e-3),
            benchdoc.spread(found["loaded_p50"], 2, 1e-3), benchdoc.spread(found["loaded_p99"], 2, 1e-3),
            benchdoc.spread(ratios, 2) + "×" + (f", {found['failed']} failed requests" if found["failed"] else ""),
            benchdoc.verdict_over_rounds(ratios, lambda ratio: ratio <= TARGET_RATIO)
            if not found["failed"] else benchdoc.verdict(False),
            f"{busy_run['run']['rps']:,.0f}", cpu_text(busy_run),
            max(found["threads"]), mib(max(found["rss_peak_kib"]))])
    lines += benchdoc.table(
        ["mode", "alone p50", "alone p99", "beside p50", "beside p99", f"p99 beside ÷ alone (target ≤ "
         f"{TARGET_RATIO:g}×)", "verdict (on the median)", f"req/s at {settings['busy']} connections",
         "CPU µs per request", "most threads", "peak resident MiB"], rows,
        ["---", "---:", "---:", "---:", "---:", "---:", "---", "---:", "---:", "---:", "---:"])
    lines += ["", " ".join(findings(summary, settings)), "", "### Rounds", "", benchdoc.FAILED_NOTE, ""]
    rows = [[f"`{r['mode']}`", r["round"], *benchdoc.slow_load_round_cells(r),
             f"{mib(r['rss_before_kib'])} → {mib(r['rss_peak_kib'])}"] for r in results]
    lines += benchdoc.table(["mode", "round", *benchdoc.SLOW_LOAD_ROUND_HEADER, "resident MiB before → peak"], rows)
    benchdoc.replace_section(benchdoc.INSTANCE_WAIT, "\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 1:
        raise SystemExit(__doc__)
    benchlib.enter_netns()
    benchlib.require_tools("wrk", "nginx")
    settings = {"rounds": int(os.environ.get("ROUNDS", "3")), "duration": int(os.environ.get("DURATION", "10")),
                "slow_clients": int(os.environ.get("SLOW_CLIENTS", "64")),
                "other": int(os.environ.get("OTHER_CONNECTIONS", "4")),
                "busy": int(os.environ.get("BUSY_CONNECTIONS", "32")), "delay": float(os.environ.get("DELAY", "2")),
                "warmup": float(os.environ.get("WARMUP", "3"))}
    binary = model_binary()
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"bench: no model binary at {binary}")
    start = benchdoc.started()
    work = benchlib.make_work_dir()
    processes = benchlib.Processes(work)
    results, busy = [], {}
    try:
        benchlib.start_nginx(processes, "instance")
        benchlib.start_slow_instance(processes, settings["delay"])
        benchlib.wait_for_port(benchlib.INSTANCES["inst1"], benchlib.INSTANCE_PORT)
        print(benchdoc.slow_load_plan(settings), flush=True)
        for round_number in range(1, settings["rounds"] + 1):
            for mode in MODES:
                model = start_model(processes, binary, mode)
                try:
                    result = measure_beside_slow_load(model.pid, settings)
                finally:
                    processes.stop(model)
                result.update({"mode": mode, "round": round_number})
                results.append(result)
                print(f"  round {round_number} {mode:8} {benchdoc.slow_load_progress(result)} | resident up to "
                      f"{mib(result['rss_peak_kib'])} MiB", flush=True)
        for mode in MODES:
            model = start_model(processes, binary, mode)
            try:
                busy[mode] = measure_busy(model.pid, settings)
            finally:
                processes.stop(model)
            run = busy[mode]["run"]
            print(f"  {mode:8} at {settings['busy']} connections: {run['rps']:,.0f} req/s, p99 "
                  f"{benchdoc.latency(run, 'p99_us')} ms, failed {benchdoc.failed(run)}, "
                  f"{cpu_text(busy[mode])} µs of CPU per request", flush=True)
    finally:
        processes.stop_all()
        subprocess.run(["rm", "-rf", work], check=False)
    benchlib.save_results("instance-wait.json", {"settings": settings, "results": results, "busy": busy})
    if os.environ.get("WRITE_DOC", "1") != "0":
        write_doc(results, busy, settings, start)
        print(f"Wrote the {benchdoc.INSTANCE_WAIT[3:]} section of {benchdoc.DOC}")


if __name__ == "__main__":
    main()
