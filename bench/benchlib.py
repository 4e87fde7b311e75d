"""What the benchmark scripts share: the private network namespace, throw-away
certificates, the nginx and gateway processes they start (and only those are
ever stopped, by their ids), resident-size readings from /proc and a few
statistics.

Every script re-executes itself inside a private network namespace first
(tests/in-netns.sh), so the fixed ports and 127.0.0.x addresses below touch
nothing outside it.
"""

import json
import math
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
TEMPLATES = os.path.join(BENCH_DIR, "proxy")

TOKEN = "bench-token-4f7c2a9e"
OTHER_TOKEN = "bench-token-other-81d3"

# The instances the REST stand-in routes to (bench/proxy/standin.conf.in); the
# SDK route forwards to port 6666 of these addresses.
INSTANCE_PORT = 6666
INSTANCES = {
    "inst1": "127.0.0.10",  # nginx, a fixed 210-byte JSON answer
    "inst2": "127.0.0.11",  # another token's instance; nothing listens
    "slow": "127.0.0.12",  # bench/instances.py slow
    "sink": "127.0.0.13",  # bench/instances.py sink
    "files": "127.0.0.14",  # nginx, static files
    "drip": "127.0.0.15",  # bench/instances.py drip
}
STANDIN_ROUTES = len(INSTANCES)


def enter_netns(marker="ZERITH_BENCH_IN_NETNS"):
    """Re-executes the calling script inside a private network namespace,
    unless it already runs in one."""
    if os.environ.get(marker):
        return
    os.environ[marker] = "1"
    netns = os.path.join(ROOT, "tests", "in-netns.sh")
    script = os.path.abspath(sys.argv[0])
    os.execv(netns, [netns, sys.executable, script] + sys.argv[1:])


def raise_descriptor_limit(wanted):
    """Raises this process's RLIMIT_NOFILE (and so its children's) to at least
    `wanted` where it can: the hard limit too when running as root, otherwise
    the soft limit up to the hard one. Returns the soft limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return wanted
        except (ValueError, OSError):
            pass
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        return hard
    except (ValueError, OSError):
        return soft


def widen_port_range():
    """More ephemeral ports for the many client connections (this namespace's
    own setting); best effort."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w", encoding="ascii") as setting:
            setting.write("1024 65000\n")
    except OSError:
        pass


def make_work_dir(prefix="zerith-bench-"):
    work = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    return work


def save_results(file_name, data):
    """Writes `data` as JSON to build-bench/`file_name`, for later reading."""
    out = os.path.join(ROOT, "build-bench", file_name)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)


def make_certificates(work, key_type="ec"):
    """A certificate authority and a certificate for "localhost" (and
    127.0.0.1), made now. `key_type` is "ec" (P-256) or "rsa" (2048 bits).
    Returns (ca.pem, localhost.pem, localhost.key)."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"] if key_type == "ec" else ["-newkey", "rsa:2048"]
    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    leaf_key, leaf = os.path.join(work, "localhost.key"), os.path.join(work, "localhost.pem")
    csr, extensions = os.path.join(work, "localhost.csr"), os.path.join(work, "localhost.ext")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True, "timeout": 60}
    subprocess.run(["openssl", "req", "-x509", *key, "-nodes", "-days", "1", "-subj", "/CN=bench-ca",
                    "-keyout", ca_key, "-out", ca], **quiet)
    subprocess.run(["openssl", "req", *key, "-nodes", "-subj", "/CN=localhost", "-keyout", leaf_key, "-out", csr],
                   **quiet)
    with open(extensions, "w", encoding="ascii") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days",
                    "1", "-extfile", extensions, "-out", leaf], **quiet)
    return ca, leaf, leaf_key


def wait_for_port(address, port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"bench: nothing listens on {address}:{port}")


class Processes:
    """The processes a benchmark started; stop_all() ends exactly those, by
    their ids (nginx masters end their own workers)."""

    def __init__(self, work):
        self.work = work
        self.started = []

    def start(self, name, command, env=None, stdin=None):
        out = open(os.path.join(self.work, f"{name}.out"), "wb")  # pylint: disable=consider-using-with
        err = open(os.path.join(self.work, f"{name}.err"), "wb")  # pylint: disable=consider-using-with
        process = subprocess.Popen(command, env=env, stdout=out, stderr=err, stdin=stdin or subprocess.DEVNULL)
        out.close()
        err.close()
        self.started.append(process)
        return process

    def stop(self, process, sig=signal.SIGTERM, timeout=10.0):
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)
        if process in self.started:
            self.started.remove(process)

    def stop_all(self):
        for process in list(reversed(self.started)):
            self.stop(process)

    def output(self, name):
        text = ""
        for suffix in ("out", "err"):
            try:
                with open(os.path.join(self.work, f"{name}.{suffix}"), encoding="utf-8", errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text


INCLUDE = re.compile(r"^\s*include @WORK@/([\w-]+)\.conf;", re.MULTILINE)


def substitute(template_name, work, values):
    """Writes WORK/NAME.conf from bench/proxy/NAME.conf.in, and so each
    template that it includes from WORK."""
    with open(os.path.join(TEMPLATES, template_name + ".conf.in"), encoding="utf-8") as template:
        text = template.read()
    for included in INCLUDE.findall(text):
        substitute(included, work, values)
    processors = str(len(os.sched_getaffinity(0)))
    defaults = {"WORK": work, "TOKEN": TOKEN, "OTHER_TOKEN": OTHER_TOKEN, "PROCESSORS": processors}
    for key, value in {**defaults, **values}.items():
        text = text.replace(f"@{key}@", value)
    path = os.path.join(work, template_name + ".conf")
    with open(path, "w", encoding="utf-8") as conf:
        conf.write(text)
    return path


def start_nginx(processes, name, values=None):
    """nginx in the foreground from bench/proxy/NAME.conf.in."""
    conf = substitute(name, processes.work, values or {})
    return processes.start(name, ["nginx", "-p", processes.work, "-c", conf, "-g", "daemon off;"])


def start_standin(processes):
    """The Supabase REST stand-in on 127.0.0.1:443 (needs make_certificates)."""
    process = start_nginx(processes, "standin")
    wait_for_port("127.0.0.1", 443)
    return process


def start_slow_instance(processes, delay):
    """bench/instances.py slow on INSTANCES["slow"], answering after `delay`
    seconds; returns once it listens."""
    process = processes.start("slow", [sys.executable, os.path.join(BENCH_DIR, "instances.py"), "slow",
                                       INSTANCES["slow"], str(INSTANCE_PORT), "--delay", str(delay)])
    wait_for_port(INSTANCES["slow"], INSTANCE_PORT)
    return process


def gateway_environment(ca=None, extra=None, supabase=True):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if supabase:
        env.update({"SUPABASE_URL": "https://localhost", "SUPABASE_API_KEY": "bench-api-key", "SSL_CERT_FILE": ca})
    env.update({"GATEWAY_COOKIE_DOMAIN": ".gateway.test", "GATEWAY_CONSOLE_ORIGIN": "https://console.gateway.test"})
    env.update(extra or {})
    return env


def start_gateway(processes, name, binary, port, env, tls=None, wait_routes=True):
    """Starts a gateway binary; with `wait_routes`, waits until it has loaded
    every route of the stand-in, otherwise until it listens."""
    command = [binary, "--port", str(port)]
    if tls:
        command += ["--tls", tls[0], tls[1]]
    process = processes.start(name, command, env=env)
    deadline = time.monotonic() + 20
    wanted = f"Successfully loaded {STANDIN_ROUTES} routes"
    while time.monotonic() < deadline:
        if process.poll() is not None:
            break
        if not wait_routes or wanted in processes.output(name):
            wait_for_port("127.0.0.1", port)
            return process
        time.sleep(0.1)
    sys.stderr.write(processes.output(name))
    raise SystemExit(f"bench: {name} did not start" + (" or did not load its routes" if wait_routes else ""))


def gateway_binary():
    return os.path.abspath(os.environ.get("GATEWAY") or os.path.join(ROOT, "build-bench", "zerith-gateway"))


def status_field(pid, field):
    """A field of /proc/PID/status as an integer (kB for sizes), or None."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def rss_kib(pid):
    return status_field(pid, "VmRSS")


def threads(pid):
    return status_field(pid, "Threads")


def cpu_seconds(pid):
    """User and system CPU time that a process has used, in seconds (fields
    14 and 15 of /proc/PID/stat), or None."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def most_threads(pid, stop, found):
    """Until `stop` (an Event) is set, keeps in found[0] the most threads that
    the process has run at once (sampled every 0.1 s)."""
    while not stop.wait(0.1):
        count = threads(pid)
        if count is not None:
            found[0] = max(found[0], count)


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


class RssSampler:
    """Samples the resident size of a process every `interval` seconds on a
    thread of its own, from start() to stop()."""

    def __init__(self, pid, interval=0.05):
        self.pid = pid
        self.interval = interval
        self.baseline = None
        self.peak = None
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.baseline = rss_kib(self.pid)
        self.peak = self.baseline
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.wait(self.interval):
            value = rss_kib(self.pid)
            if value is None:
                return
            self.samples += 1
            self.peak = max(self.peak or 0, value)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        value = rss_kib(self.pid)
        if value is not None:
            self.peak = max(self.peak or 0, value)
        return self.baseline, self.peak


def percentile(values, q):
    """Nearest-rank percentile (q in 0..100) of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, math.ceil(q / 100.0 * len(ordered)))
    return ordered[rank - 1]


def median(values):
    return statistics.median(values) if values else None


WRK_RESULT = re.compile(r"^RESULT (.*)$", re.MULTILINE)


def run_wrk(url, connections, duration, script, env_extra=None, threads_count=2, timeout_s=10):
    """One wrk run with bench/proxy/report.lua's RESULT line parsed into a
    dict (requests, duration_us, non2xx, socket_errors, p50_us, p99_us)."""
    env = dict(os.environ)
    env.update({"BENCH_TOKEN": TOKEN, "BENCH_LUA_DIR": TEMPLATES})
    env.update(env_extra or {})
    command = ["wrk", "-t", str(min(threads_count, connections)), "-c", str(connections), "-d", f"{math.ceil(duration)}s",
               "--timeout", f"{timeout_s}s", "-s", os.path.join(TEMPLATES, script), url]
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=math.ceil(duration) + timeout_s + 60,
                          check=False)
    found = WRK_RESULT.search(done.stdout)
    if not found:
        raise SystemExit(f"bench: wrk printed no result for {url}:\n{done.stdout}{done.stderr}")
    result = {}
    for pair in found.group(1).split():
        key, value = pair.split("=", 1)
        result[key] = int(value)
    result["rps"] = result["requests"] * 1e6 / result["duration_us"] if result["duration_us"] else 0.0
    return result


def wrk_in_background(url, connections, duration, script, env_extra=None):
    """run_wrk on a thread of its own; join() it, then read .result (None when
    wrk failed, with the reason in .failure)."""
    def run():
        try:
            holder.result = run_wrk(url, connections, duration, script, env_extra)
        except SystemExit as failure:
            holder.failure = str(failure)

    holder = threading.Thread(target=run)
    holder.result, holder.failure = None, None
    holder.start()
    return holder


def p99_ratio(alone, loaded):
    """A p99 under load over the p99 alone (wrk results); infinite when
    nothing was answered under load, None when the run alone has no p99."""
    if not loaded["requests"]:
        return float("inf")
    return loaded["p99_us"] / alone["p99_us"] if alone["p99_us"] else None


def require_tools(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        raise SystemExit(f"bench: missing {', '.join(missing)} (scripts/install-deps.sh bench installs them)")
