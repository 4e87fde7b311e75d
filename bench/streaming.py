#!/usr/bin/env python3
"""Large bodies and slowly streamed answers through the gateway, against
nginx streaming the same way and against the instance itself.

    bench/streaming.py

Runs inside a private network namespace (it re-executes itself through
tests/in-netns.sh). Through the SDK route (token and instance checks) of the
gateway and of nginx (port 8091 of bench/proxy/nginx-proxy.conf.in:
proxy_request_buffering off, proxy_buffering off, HTTP/1.1 to the instance),
and straight to the instance ("direct", the machine's limit):
  - upload: curl POSTs a STREAM_BYTES file (1 GiB) that it reads as it sends
    (-T), with Content-Length, and again chunked, to a sink
    (bench/instances.py sink) that reads every byte and answers how many it
    got, which must be all of them;
  - download: curl POSTs an empty body and receives a STREAM_BYTES file that
    nginx serves (sendfile);
  each timed by curl (time_total), while the gateway's VmRSS (and the sum of
  the nginx proxy's processes') is sampled every 50 ms: its peak less its
  value before the transfer is the growth;
  - time to first byte of a streamed answer: the instance (bench/instances.py
    drip) answers chunked, DRIP_PIECES pieces (20) DRIP_INTERVAL seconds
    apart (0.2), each stamped with the monotonic clock when written; the
    client notes when each piece arrives whole. TTFB_REQUESTS requests (5)
    per contender and round.
The gateway runs with GATEWAY_MAX_REQUEST_BODY_BYTES set to twice
STREAM_BYTES (its default limit is 100 MiB), its other settings default.
ROUNDS (3), contenders alternating within a round. Results go to
build-bench/streaming.json and the "Streaming" section of docs/benchmarks.md
(unless WRITE_DOC=0).
"""

import json
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchdoc  # noqa: E402  pylint: disable=wrong-import-position
import benchlib  # noqa: E402  pylint: disable=wrong-import-position

GATEWAY_PORT = 8080
NGINX_PORT = 8091
CONTENDERS = ["direct", "nginx", "gateway"]
TRANSFERS = ["upload", "upload, chunked", "download"]
MIB = 1024 * 1024

# Targets.
THROUGHPUT_RATIO = 0.8
RSS_GROWTH_MIB = 32
TTFB_MS = 5.0


def url(contender, instance, path):
    if contender == "direct":
        return f"http://{benchlib.INSTANCES[instance]}:{benchlib.INSTANCE_PORT}/{path}"
    port = GATEWAY_PORT if contender == "gateway" else NGINX_PORT
    return f"http://127.0.0.1:{port}/sdk/{path}"


def sdk_headers(instance):
    return ["-H", f"Authorization: Bearer {benchlib.TOKEN}", "-H", f"Zerith-Instance-Id: {instance}"]


def curl(arguments, body_file):
    command = ["curl", "-sS", "-o", body_file, "-w", "%{http_code} %{time_total} %{size_upload} %{size_download}",
               "--max-time", "600"] + arguments
    done = subprocess.run(command, capture_output=True, text=True, timeout=700, check=False)
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) != 4:
        return {"error": (done.stderr.strip() or f"curl exit status {done.returncode}")[:200]}
    return {"status": int(fields[0]), "seconds": float(fields[1]), "uploaded": int(float(fields[2])),
            "downloaded": int(float(fields[3]))}


def transfer(kind, contender, big_file, size, work):
    body_file = os.path.join(work, "answer")
    if kind == "download":
        arguments = ["-X", "POST", "-d", ""] + sdk_headers("files") + [url(contender, "files", "big.bin")]
        run = curl(arguments, os.devnull)
        if "error" not in run and (run["status"] != 200 or run["downloaded"] != size):
            run["error"] = f"status {run['status']}, {run['downloaded']} of {size} bytes received"
        return run
    arguments = ["-X", "POST", "-T", big_file, "-H", "Expect:", "-H", "Content-Type: application/octet-stream"]
    if kind == "upload, chunked":
        arguments += ["-H", "Transfer-Encoding: chunked"]
    arguments += sdk_headers("sink") + [url(contender, "sink", "upload")]
    run = curl(arguments, body_file)
    if "error" in run:
        return run
    try:
        with open(body_file, encoding="utf-8", errors="replace") as answer:
            text = answer.read(1000)
        got = json.loads(text)
    except (OSError, ValueError):
        got = {}
    if run["status"] != 200 or got.get("received") != size or got.get("chunked") != (kind == "upload, chunked"):
        run["error"] = f"status {run['status']}, the sink answered {text[:120]!r} for {size} bytes sent"
    return run


class ProcessSetSampler:
    """Peak growth of the summed VmRSS of a process and its children."""

    def __init__(self, pid):
        self.samplers = [benchlib.RssSampler(p) for p in [pid] + children(pid)]

    def start(self):
        for sampler in self.samplers:
            sampler.start()
        return self

    def stop(self):
        growth = 0
        for sampler in self.samplers:
            baseline, peak = sampler.stop()
            if baseline is not None and peak is not None:
                growth += peak - baseline
        return growth


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as found:
            return [int(child) for child in found.read().split()]
    except OSError:
        return []


# ------------------------------------------------------ time to first byte


PIECE = re.compile(rb"^seq=(\d+) stamp=([0-9.]+) ")


def drip_request(contender):
    """The delays, in seconds, from the instance writing each piece to its
    arrival here; None when the answer did not come whole."""
    if contender == "direct":
        address, port, path = benchlib.INSTANCES["drip"], benchlib.INSTANCE_PORT, "/drip"
    else:
        address, port, path = "127.0.0.1", GATEWAY_PORT if contender == "gateway" else NGINX_PORT, "/sdk/drip"
    request = (f"POST {path} HTTP/1.1\r\nHost: {address}\r\nAuthorization: Bearer {benchlib.TOKEN}\r\n"
               "Zerith-Instance-Id: drip\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode()
    delays = []
    with socket.create_connection((address, port), timeout=30) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(request)
        pending, body = b"", b""  # bytes not decoded yet; decoded bytes of an unfinished piece
        head_done, finished = False, False
        chunk_left = None  # of the current chunk: its data and the CRLF after it; None: a size line is next
        while True:
            data = sock.recv(65536)
            arrived = time.monotonic()
            if not data:
                return None  # ended before the last chunk
            pending += data
            if not head_done:
                end = pending.find(b"\r\n\r\n")
                if end < 0:
                    continue
                if not pending.startswith(b"HTTP/1.1 200") or b"chunked" not in pending[:end].lower():
                    return None
                pending, head_done = pending[end + 4:], True
            while pending:
                if chunk_left is None:
                    line_end = pending.find(b"\r\n")
                    if line_end < 0:
                        break
                    size = int(pending[:line_end].split(b";")[0], 16)
                    pending = pending[line_end + 2:]
                    if size == 0:
                        finished = True
                        break
                    chunk_left = size + 2
                taken = min(len(pending), chunk_left)
                body += pending[:min(taken, max(0, chunk_left - 2))]
                pending = pending[taken:]
                chunk_left -= taken
                if chunk_left == 0:
                    chunk_left = None
            while b"\n" in body:
                piece, body = body.split(b"\n", 1)
                found = PIECE.match(piece)
                if found:
                    delays.append(arrived - float(found.group(2)))
            if finished:
                return delays


def ttfb_run(contender, requests, pieces):
    delays, failures = [], 0
    for _ in range(requests):
        try:
            got = drip_request(contender)
        except (OSError, ValueError):
            got = None
        if got is None or len(got) != pieces:
            failures += 1
        else:
            delays += got
    summary = {"requests": requests, "failures": failures}
    if delays:
        summary.update({"p50_ms": benchlib.percentile(delays, 50) * 1000,
                        "p99_ms": benchlib.percentile(delays, 99) * 1000, "max_ms": max(delays) * 1000})
    return summary


# ------------------------------------------------------------------ report


def mib_s(run, size):
    return size / MIB / run["seconds"] if "seconds" in run and run["seconds"] else None


def write_doc(results, ttfb, settings, start):
    size = settings["bytes"]
    size_text = f"{size / MIB / 1024:g} GiB" if size >= 1024 * MIB else f"{size / MIB:g} MiB"
    lines = [benchdoc.STREAMING, "",
             "Written by `make bench-streaming` (`bench/streaming.py`): large bodies both ways, and an answer that the "
             "instance", "streams slowly, through the SDK route of the gateway and of nginx, and straight to the "
             "instance.", ""]
    lines += benchdoc.machine_lines(start, tools=("nginx", "curl"))
    lines += [
        f"- Settings: the gateway's defaults but `GATEWAY_MAX_REQUEST_BODY_BYTES={settings['limit']}` (twice the "
        f"upload; the default limit is 100 MiB); rounds: {settings['rounds']}, contenders alternating",
        "- `nginx`: nginx-light doing the SDK route's job (the same token and instance checks), streaming both ways: "
        "`proxy_request_buffering off; proxy_buffering off; proxy_http_version 1.1; client_max_body_size 0;`, a "
        "worker per processor, its other settings default (so an unbuffered answer passes through one "
        "`proxy_buffer_size` buffer, a memory page); `direct`: curl straight to the instance",
        f"- Upload: `curl -X POST -T FILE` ({size_text} of zeros from a sparse file, read as it is sent, `Expect:` "
        "off), with Content-Length and again with `Transfer-Encoding: chunked`, to `bench/instances.py sink` "
        "(Python), which reads the body in 1 MiB reads and answers its byte count, checked to be all of them",
        f"- Download: `curl -X POST -d ''` of a {size_text} file that nginx serves with sendfile, every byte counted",
        "- Throughput: bytes over curl's `time_total`, in MiB/s. RSS growth: the peak of VmRSS sampled every 50 ms "
        "during the transfer, less VmRSS before it (for nginx: the sum over its master and workers)",
        f"- Streamed answer: `bench/instances.py drip` answers chunked, {settings['pieces']} pieces "
        f"{settings['interval'] * 1000:g} ms apart, each stamped with the monotonic clock right before it is written; "
        "the client (Python, raw socket, chunks decoded as they come) takes the time at the read that completed the "
        f"piece. {settings['ttfb_requests']} requests per contender and round, every piece of every request counted",
        "", "### Targets", ""]
    rows = []
    for kind in TRANSFERS:
        ratios, growths, failed = [], [], 0
        for round_number in range(1, settings["rounds"] + 1):
            mine = results.get((kind, "gateway", round_number), {})
            theirs = results.get((kind, "nginx", round_number), {})
            failed += "error" in mine
            if "error" not in mine and "error" not in theirs:
                ratios.append(mib_s(mine, size) / mib_s(theirs, size))
            if "error" not in mine:
                growths.append(mine["rss_growth_kib"] / 1024)
        suffix = f", {failed} failed" if failed else ""
        rows.append([f"{kind}: gateway throughput ÷ nginx", f"≥ {THROUGHPUT_RATIO:g}×",
                     benchdoc.spread(ratios, 2) + "×" + suffix,
                     benchdoc.verdict(False) if failed else
                     benchdoc.verdict_over_rounds(ratios, lambda ratio: ratio >= THROUGHPUT_RATIO)])
        rows.append([f"{kind}: gateway's RSS growth", f"< {RSS_GROWTH_MIB} MiB", benchdoc.spread(growths, 1) + " MiB"
                     + suffix, benchdoc.verdict(False) if failed else
                     benchdoc.verdict_over_rounds(growths, lambda mib: mib < RSS_GROWTH_MIB)])
    gateway_ttfb = [r for r in ttfb if r["contender"] == "gateway"]
    p99s = [r.get("p99_ms") if not r["failures"] else float("inf") for r in gateway_ttfb]
    rows.append(["streamed answer: gateway's p99 delay per piece", f"≤ {TTFB_MS:g} ms (\"a few ms\")",
                 benchdoc.spread(p99s, 2) + " ms", benchdoc.verdict_over_rounds(p99s, lambda ms: ms <= TTFB_MS)])
    lines += benchdoc.table(["what", "target", "median (min … max) over rounds", "verdict (on the median)"], rows,
                            ["---", "---:", "---:", "---"])
    lines += ["", "Ratios are taken per round, then their median.", "", f"### {size_text} transfers", "",
              "MiB/s, and the peak RSS growth during the transfer in MiB; median (min … max) over rounds.", ""]
    rows = []
    for kind in TRANSFERS:
        for contender in CONTENDERS:
            runs = [results.get((kind, contender, n), {"error": "not run"}) for n in range(1, settings["rounds"] + 1)]
            good = [run for run in runs if "error" not in run]
            errors = sorted({run["error"] for run in runs if "error" in run})
            rows.append([kind, f"`{contender}`", benchdoc.spread([mib_s(run, size) for run in good], 0),
                         benchdoc.spread([run["seconds"] for run in good], 2),
                         "–" if contender == "direct" else
                         benchdoc.spread([run["rss_growth_kib"] / 1024 for run in good], 1),
                         "; ".join(errors) if errors else "0"])
    lines += benchdoc.table(["transfer", "contender", "MiB/s", "seconds", "RSS growth, MiB", "failed"], rows,
                            ["---", "---", "---:", "---:", "---:", "---"])
    lines += ["", "### Streamed answer: delay from the instance's write to the client", "",
              "Per piece, in ms: p50 / p99 / max over the pieces of all requests of a round; median (min … max) of "
              "each over rounds.", ""]
    rows = []
    for contender in CONTENDERS:
        runs = [r for r in ttfb if r["contender"] == contender]
        failures = sum(r["failures"] for r in runs)
        rows.append([f"`{contender}`", benchdoc.spread([r.get("p50_ms") for r in runs], 2),
                     benchdoc.spread([r.get("p99_ms") for r in runs], 2),
                     benchdoc.spread([r.get("max_ms") for r in runs], 2),
                     f"{failures} of {sum(r['requests'] for r in runs)}"])
    lines += benchdoc.table(["contender", "p50", "p99", "max", "answers not whole"], rows)
    benchdoc.replace_section(benchdoc.STREAMING, "\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 1:
        raise SystemExit(__doc__)
    benchlib.enter_netns()
    benchlib.require_tools("nginx", "openssl", "curl")
    size = int(os.environ.get("STREAM_BYTES", str(1024 * MIB)))
    settings = {"rounds": int(os.environ.get("ROUNDS", "3")), "bytes": size, "limit": 2 * size,
                "pieces": int(os.environ.get("DRIP_PIECES", "20")),
                "interval": float(os.environ.get("DRIP_INTERVAL", "0.2")),
                "ttfb_requests": int(os.environ.get("TTFB_REQUESTS", "5"))}
    binary = benchlib.gateway_binary()
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"bench: no gateway binary at {binary}")
    start = benchdoc.started()
    work = benchlib.make_work_dir()
    processes = benchlib.Processes(work)
    results, ttfb = {}, []
    try:
        ca, _, _ = benchlib.make_certificates(work)
        files = os.path.join(work, "files")
        os.makedirs(files)
        big_file = os.path.join(files, "big.bin")
        with open(big_file, "wb") as big:
            big.truncate(size)  # sparse: zeros that cost no disk
        with open(big_file, "rb") as big:  # into the page cache before the first transfer
            while big.read(8 * MIB):
                pass
        benchlib.start_nginx(processes, "instance")
        benchlib.start_standin(processes)
        instances = os.path.join(benchlib.BENCH_DIR, "instances.py")
        processes.start("sink", [sys.executable, instances, "sink", benchlib.INSTANCES["sink"],
                                 str(benchlib.INSTANCE_PORT)])
        processes.start("drip", [sys.executable, instances, "drip", benchlib.INSTANCES["drip"],
                                 str(benchlib.INSTANCE_PORT), "--pieces", str(settings["pieces"]), "--interval",
                                 str(settings["interval"])])
        nginx = benchlib.start_nginx(processes, "nginx-proxy")
        for name in ("inst1", "files", "sink", "drip"):
            benchlib.wait_for_port(benchlib.INSTANCES[name], benchlib.INSTANCE_PORT)
        benchlib.wait_for_port("127.0.0.1", NGINX_PORT)
        gateway = benchlib.start_gateway(processes, "gateway", binary, GATEWAY_PORT, benchlib.gateway_environment(
            ca, extra={"GATEWAY_MAX_REQUEST_BODY_BYTES": str(settings["limit"])}))
        pids = {"gateway": gateway.pid, "nginx": nginx.pid}
        print(f"Rounds: {settings['rounds']}; {size:,} bytes each way", flush=True)
        for round_number in range(1, settings["rounds"] + 1):
            for kind in TRANSFERS:
                for contender in CONTENDERS:
                    sampler = ProcessSetSampler(pids[contender]).start() if contender in pids else None
                    run = transfer(kind, contender, big_file, size, work)
                    run["rss_growth_kib"] = sampler.stop() if sampler else None
                    results[(kind, contender, round_number)] = run
                    shown = run.get("error") or (f"{mib_s(run, size):8.0f} MiB/s" + (
                        f", RSS +{run['rss_growth_kib'] / 1024:.1f} MiB" if sampler else ""))
                    print(f"  round {round_number} {kind:16} {contender:8} {shown}", flush=True)
            for contender in CONTENDERS:
                summary = ttfb_run(contender, settings["ttfb_requests"], settings["pieces"])
                summary.update({"contender": contender, "round": round_number})
                ttfb.append(summary)
                print(f"  round {round_number} streamed answer  {contender:8} delay per piece p50 "
                      f"{summary.get('p50_ms', float('nan')):.2f} ms, p99 {summary.get('p99_ms', float('nan')):.2f} "
                      f"ms, max {summary.get('max_ms', float('nan')):.2f} ms, {summary['failures']} answers not whole",
                      flush=True)
    finally:
        processes.stop_all()
        subprocess.run(["rm", "-rf", work], check=False)
    transfers = [dict(run, transfer=k, contender=c, round=n) for (k, c, n), run in results.items()]
    benchlib.save_results("streaming.json", {"settings": settings, "transfers": transfers, "ttfb": ttfb})
    if os.environ.get("WRITE_DOC", "1") != "0":
        write_doc(results, ttfb, settings, start)
        print(f"Wrote the {benchdoc.STREAMING[3:]} section of {benchdoc.DOC}")


if __name__ == "__main__":
    main()
