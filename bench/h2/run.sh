#!/usr/bin/env bash
# HTTP/2 benchmark: h2load over TLS (ALPN h2) against zerith-gateway and the
# proxies that operators would deploy in its place speaking HTTP/2 to their
# clients, each doing the gateway's SDK job (the same token and instance
# checks, the same 403 replies) and forwarding over HTTP/1.1 to the same
# instance: the gateway with default settings ("gateway", a new instance
# connection per request) and with GATEWAY_INSTANCE_KEEPALIVE set
# ("gateway-ka"); nginx (`listen ... ssl http2`) without ("nginx") and with
# ("nginx-ka") a pool of idle instance connections; HAProxy (`alpn
# h2,http/1.1`) with "http-reuse never" ("haproxy-never") and with its
# default reuse ("haproxy"). Rounds alternate the contenders, all inside a
# private network namespace. Then the memory that an idle HTTP/2 connection
# costs each of the gateway, nginx and HAProxy.
#
#   bench/h2/run.sh [RESULTS_TSV]
#
# h2load (nghttp2 1.52) opens no new connection once the server ends one
# with GOAWAY, and the gateway ends a connection after 1,000 streams (as
# nginx does by default), so a run of fixed duration would stop after 1,000
# requests per connection. A run here is instead a series of h2load
# invocations of STREAMS_PER_CONNECTION requests on each connection, for
# DURATION seconds: every contender's clients make a new connection (and TLS
# handshake) every STREAMS_PER_CONNECTION requests, as a client that honours
# GOAWAY does. Requests per second are the requests over the time h2load
# reports for its invocations; p99 comes from h2load's --log-file (one line
# per request with its duration); a warm-up series of WARMUP seconds before
# each run is not counted.
#
# Settings from the environment: GATEWAY (the binary), ROUNDS (3), DURATION
# seconds per run (10), WARMUP seconds (1), CONNECTIONS ("1 16"), STREAMS
# (concurrent streams per connection, "1 16 128"), STREAMS_PER_CONNECTION
# (1000), H2LOAD_THREADS (half the processors in use, at least 4; never more
# than connections), INSTANCE_KEEPALIVE (64: nginx-ka's keepalive, per
# worker; gateway-ka's GATEWAY_INSTANCE_KEEPALIVE is that times the
# processors in use), CONTENDERS (all by default), IDLE (idle connections for
# the memory measurement, 1000; 0 skips it), MEMORY_CONTENDERS ("gateway
# nginx haproxy"), TLS_KEY (ec: a P-256 certificate; rsa: 2048 bits),
# PROCESSORS (unset: every processor the caller may use; N: everything runs
# on the first N of them, through taskset). A quick check of the whole way:
# ROUNDS=1 DURATION=2 CONNECTIONS=16 STREAMS=16. Writes one line per run to
# RESULTS_TSV (default build-bench/h2-results.tsv), one per memory
# measurement to RESULTS_TSV.memory and the settings to RESULTS_TSV.meta;
# report.py turns them into a section of docs/benchmarks.md.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
proxy_templates=$root/bench/proxy
results=${1:-$root/build-bench/h2-results.tsv}
results=$(realpath -m "$results")

source "$here/../lib.sh"
enter_pinned_netns "$0" "$results"

GATEWAY=${GATEWAY:-$root/build-bench/zerith-gateway}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-1}
CONNECTIONS=${CONNECTIONS:-1 16}
STREAMS=${STREAMS:-1 16 128}
STREAMS_PER_CONNECTION=${STREAMS_PER_CONNECTION:-1000}
H2LOAD_THREADS=${H2LOAD_THREADS:-$(( $(nproc) > 8 ? ($(nproc) + 1) / 2 : 4 ))}
INSTANCE_KEEPALIVE=${INSTANCE_KEEPALIVE:-64}
IDLE=${IDLE:-1000}
MEMORY_CONTENDERS=${MEMORY_CONTENDERS:-gateway nginx haproxy}
TLS_KEY=${TLS_KEY:-ec}
ALL_CONTENDERS="gateway gateway-ka nginx nginx-ka haproxy-never haproxy"
CONTENDERS=${CONTENDERS:-$ALL_CONTENDERS}
# The gateway's HTTP/2 limit of concurrent streams, which nginx and HAProxy
# are given too.
MAX_STREAMS=100
TOKEN=bench-token-4f7c2a9e
OTHER_TOKEN=bench-token-other-81d3
CLOCK_TICK_US=$((1000000 / $(getconf CLK_TCK)))
# Every route of the stand-in: a gateway is ready once it has loaded them.
ROUTES=$(grep -o '"instance_id"' "$proxy_templates/standin.conf.in" | wc -l)
INSTANCE_PORT=6666
# The SDK request of the proxy benchmark: its JSON body, the same bytes.
BODY=$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$proxy_templates/sdk.lua")

work=$(mktemp -d /tmp/zerith-bench-h2-XXXXXX)
mkdir -p "$work/tmp"
started=()
declare -A pid_of port_of

trap cleanup EXIT
trap 'exit 130' INT TERM


for tool in h2load nginx haproxy openssl curl ss python3 timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing (make bench installs it)"
done
[ -x "$GATEWAY" ] || die "no gateway binary at $GATEWAY"
[ -n "$BODY" ] || die "no request body found in $proxy_templates/sdk.lua"
for setting in H2LOAD_THREADS INSTANCE_KEEPALIVE STREAMS_PER_CONNECTION ROUNDS DURATION WARMUP; do
  [[ ${!setting} =~ ^[1-9][0-9]*$ ]] || die "$setting must be a whole number above 0"
done
[[ $IDLE =~ ^[0-9]+$ ]] || die "IDLE must be a whole number"
for name in $CONTENDERS $MEMORY_CONTENDERS; do
  [[ " $ALL_CONTENDERS " == *" $name "* ]] || die "unknown contender $name (known: $ALL_CONTENDERS)"
done
printf '%s' "$BODY" >"$work/body.json"
# The idle connections, and h2load's, each take a descriptor here.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# Addresses of the instances.
ip addr add 127.0.0.10/8 dev lo 2>/dev/null || true
ip addr add 127.0.0.11/8 dev lo 2>/dev/null || true

make_certificates

# configure NAME [OUTPUT [KEY=VALUE...]]: writes $work/OUTPUT.conf from
# NAME.conf.in (here, or else the proxy benchmark's), and so each template
# that it includes from $work.
configure() {
  local name=$1 output=${2:-$1} template included pair
  shift $(($# < 2 ? $# : 2))
  template=$here/$name.conf.in
  [ -f "$template" ] || template=$proxy_templates/$name.conf.in
  for included in $(sed -n 's|^ *include @WORK@/\([a-z-]*\)\.conf;$|\1|p' "$template"); do
    configure "$included"
  done
  local substitutions=(-e "s|@WORK@|$work|g" -e "s|@TOKEN@|$TOKEN|g" -e "s|@OTHER_TOKEN@|$OTHER_TOKEN|g"
    -e "s|@PROCESSORS@|$(nproc)|g" -e "s|@KEEPALIVE@|$INSTANCE_KEEPALIVE|g" -e "s|@MAX_STREAMS@|$MAX_STREAMS|g"
    -e "s|@STREAMS_PER_CONNECTION@|$STREAMS_PER_CONNECTION|g")
  for pair in "$@"; do substitutions+=(-e "s|@${pair%%=*}@|${pair#*=}|g"); done
  sed "${substitutions[@]}" "$template" >"$work/$output.conf"
}

# start_haproxy NAME PORT REUSE
start_haproxy() {
  local name=$1 port=$2 reuse=$3
  configure haproxy "$name" "PORT=$port" "REUSE=http-reuse $reuse"
  haproxy -c -q -f "$work/$name.conf" || die "HAProxy refused $work/$name.conf"
  haproxy -db -f "$work/$name.conf" >"$work/$name.out" 2>&1 &
  started+=($!)
  pid_of[$name]=$!
  port_of[$name]=$port
}


wanted() { [[ " $CONTENDERS $MEMORY_CONTENDERS " == *" $1 "* ]]; }

start_nginx instance
start_nginx standin
wait_for_port 127.0.0.10 $INSTANCE_PORT
wait_for_port 127.0.0.1 443
if wanted nginx; then start_nginx nginx; port_of[nginx]=8494; fi
if wanted nginx-ka; then start_nginx nginx-ka; port_of[nginx-ka]=8495; fi
if wanted haproxy; then start_haproxy haproxy 8496 safe; fi
if wanted haproxy-never; then start_haproxy haproxy-never 8497 never; fi
if wanted gateway; then start_gateway gateway 8443 tls ""; port_of[gateway]=8443; fi
if wanted gateway-ka; then
  start_gateway gateway-ka 8543 tls "$((INSTANCE_KEEPALIVE * $(nproc)))"
  port_of[gateway-ka]=8543
fi
for name in "${!port_of[@]}"; do wait_for_port 127.0.0.1 "${port_of[$name]}"; done

# The status and body of an SDK request over HTTP/2 with the given headers,
# then the HTTP version that it used.
sdk_answer() {
  local port=$1
  shift
  curl -s --http2 --cacert "$work/ca.pem" --resolve "localhost:$port:127.0.0.1" -w ' %{http_code} %{http_version}' \
    -X POST -H 'Content-Type: application/json' --data-binary @"$work/body.json" "$@" \
    "https://localhost:$port/sdk/query"
}

# check_answer NAME PORT WHAT EXPECTED HEADER...: an SDK request over HTTP/2
# must get the expected status, body and HTTP version.
check_answer() {
  local name=$1 port=$2 what=$3 expected=$4 answer
  shift 4
  answer=$(sdk_answer "$port" "$@") || answer="$answer (curl exit status $?)"
  [ "$answer" = "$expected" ] || die "$name (port $port) did not $what as the gateway does: $answer"
}

# Every contender once by hand, over HTTP/2: it must relay the instance's
# answer and refuse as the gateway does.
expected="$(curl -s "http://127.0.0.10:$INSTANCE_PORT/query") 200 2"
token_refused='{"error": "Forbidden: Invalid or missing token"} 403 2'
instance_refused='{"error": "Forbidden: Invalid or unauthorized instance id"} 403 2'
for name in "${!port_of[@]}"; do
  port=${port_of[$name]}
  check_answer "$name" "$port" "relay the instance's answer" "$expected" \
    -H "Authorization: Bearer $TOKEN" -H 'Zerith-Instance-Id: inst1'
  check_answer "$name" "$port" "refuse a request without a token" "$token_refused" -H 'Zerith-Instance-Id: inst1'
  check_answer "$name" "$port" "refuse an unknown token" "$token_refused" \
    -H "Authorization: Bearer wrong-$TOKEN" -H 'Zerith-Instance-Id: inst1'
  check_answer "$name" "$port" "refuse another token's instance" "$instance_refused" \
    -H "Authorization: Bearer $TOKEN" -H 'Zerith-Instance-Id: inst2'
  check_answer "$name" "$port" "refuse an unknown instance" "$instance_refused" \
    -H "Authorization: Bearer $TOKEN" -H 'Zerith-Instance-Id: nowhere'
  session=$(openssl s_client -connect "127.0.0.1:$port" -brief </dev/null 2>&1)
  protocol=$(sed -n 's/^Protocol version: //p' <<<"$session")
  [ "$protocol" = TLSv1.3 ] || die "$name (port $port) negotiated ${protocol:-no TLS}, not TLSv1.3"
done



# Proportional set size of a process and its children, KiB (pages shared
# between nginx's master and workers counted once).
pss_kib() {
  local total=0 pid value
  for pid in $(family "$1"); do
    value=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# Client connections that the contender on a port holds open.
open_connections() {
  ss -Htn state established "( sport = :$1 )" | wc -l
}


# h2load_series SECONDS CONNECTIONS STREAMS PORT LOG: h2load invocations of
# STREAMS_PER_CONNECTION requests per connection until SECONDS have passed
# (at least one); prints "requests succeeded elapsed_us invocations
# h2load_cpu_ms" (elapsed_us: the time h2load reports for its invocations;
# h2load_cpu_ms: its user plus system time) and writes each answered
# request's duration in µs to LOG.
h2load_series() {
  local seconds=$1 connections=$2 streams=$3 port=$4 log=$5
  local threads=$((connections < H2LOAD_THREADS ? connections : H2LOAD_THREADS))
  local end=$((SECONDS + seconds)) requests=0 succeeded=0 elapsed_us=0 invocations=0 cpu_ms=0
  local output line total ok us cpu
  : >"$log"
  while [ "$invocations" -eq 0 ] || { [ "$SECONDS" -lt "$end" ] && [ "$invocations" -lt 100000 ]; }; do
    # h2load appends to its log file.
    rm -f "$work/h2load.log"
    # The shell's timing of h2load gives its user and system CPU time.
    output=$({
      TIMEFORMAT='H2LOAD_CPU %3U %3S'
      time timeout 60 h2load -c "$connections" -m "$streams" -t "$threads" \
        -n $((connections * STREAMS_PER_CONNECTION)) -d "$work/body.json" \
        -H "authorization: Bearer $TOKEN" -H 'zerith-instance-id: inst1' -H 'content-type: application/json' \
        --log-file="$work/h2load.log" "https://127.0.0.1:$port/sdk/query"
    } 2>&1) || die "h2load failed against port $port: $output"
    grep -q '^Application protocol: h2$' <<<"$output" || die "h2load did not negotiate h2 on port $port: $output"
    sed -n "s/^Cipher: /$port /p" <<<"$output" >>"$work/ciphers"
    line=$(awk '
      /^finished in / { t = $3; sub(/,$/, "", t); unit = t; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", t)
        us = t * (unit == "s" ? 1e6 : unit == "ms" ? 1e3 : 1) }
      /^requests: / { total = $2 }
      /^status codes: / { ok = $3 }
      /^H2LOAD_CPU / { cpu = ($2 + $3) * 1000 }
      END { printf "%d %d %d %d\n", total, ok, us, cpu }' <<<"$output")
    read -r total ok us cpu <<<"$line"
    [ "$us" -gt 0 ] || die "h2load printed no duration against port $port: $output"
    requests=$((requests + total))
    succeeded=$((succeeded + ok))
    elapsed_us=$((elapsed_us + us))
    cpu_ms=$((cpu_ms + cpu))
    invocations=$((invocations + 1))
    awk -F '\t' '$2 != -1 { print $3 }' "$work/h2load.log" >>"$log"
  done
  echo "$requests $succeeded $elapsed_us $invocations $cpu_ms"
}

# percentiles LOG: "p50 p99" (nearest rank) of the durations in LOG, in µs.
percentiles() {
  sort -n "$1" | awk '{ v[NR] = $1 }
    END { if (!NR) { print "0 0"; exit }
      r50 = int(NR * 0.50); if (r50 < NR * 0.50) r50++; r99 = int(NR * 0.99); if (r99 < NR * 0.99) r99++
      print v[r50 < 1 ? 1 : r50], v[r99 < 1 ? 1 : r99] }'
}

run_one() {
  local round=$1 connections=$2 streams=$3 contender=$4
  local port=${port_of[$contender]} pid=${pid_of[$contender]} instance=${pid_of[instance]}
  local before after instance_before instance_after series p50 p99
  h2load_series "$WARMUP" "$connections" "$streams" "$port" "$work/warmup.durations" >/dev/null
  before=$(cpu_ticks "$pid")
  instance_before=$(cpu_ticks "$instance")
  series=$(h2load_series "$DURATION" "$connections" "$streams" "$port" "$work/durations")
  after=$(cpu_ticks "$pid")
  instance_after=$(cpu_ticks "$instance")
  local requests succeeded elapsed_us invocations h2load_cpu_ms
  read -r requests succeeded elapsed_us invocations h2load_cpu_ms <<<"$series"
  read -r p50 p99 < <(percentiles "$work/durations")
  local rps cpu instance_cpu h2load_cpu h2load_processors failed=$((requests - succeeded))
  rps=$(awk -v r="$succeeded" -v d="$elapsed_us" 'BEGIN { printf "%.1f", d ? r * 1e6 / d : 0 }')
  cpu=$(per_request $((after - before)) "$succeeded")
  instance_cpu=$(per_request $((instance_after - instance_before)) "$succeeded")
  h2load_cpu=$(awk -v c="$h2load_cpu_ms" -v r="$succeeded" 'BEGIN { printf "%.1f", r ? c * 1e3 / r : 0 }')
  h2load_processors=$(awk -v c="$h2load_cpu_ms" -v d="$elapsed_us" 'BEGIN { printf "%.2f", d ? c * 1e3 / d : 0 }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$connections" "$streams" \
    "$contender" "$succeeded" "$rps" "$p50" "$p99" "$failed" "$cpu" "$instance_cpu" "$h2load_cpu" \
    "$h2load_processors" "$invocations" >>"$results"
  printf '  %-13s c=%-2s m=%-3s %9s req/s  p50 %6s us  p99 %7s us  failed %s  cpu %s us/req  instance %s us/req' \
    "$contender" "$connections" "$streams" "$rps" "$p50" "$p99" "$failed" "$cpu" "$instance_cpu"
  printf '  h2load %s us/req (%s processors), %s invocations\n' "$h2load_cpu" "$h2load_processors" "$invocations"
}

# measure_memory ROUND CONTENDER: the contender's proportional set size
# before and with IDLE idle HTTP/2 connections open.
measure_memory() {
  local round=$1 name=$2 port=${port_of[$2]} pid=${pid_of[$2]} before after open holder ready
  # The connections of earlier measurements and checks must be gone.
  for _ in $(seq 150); do
    [ "$(open_connections "$port")" -eq 0 ] && break
    sleep 0.1
  done
  [ "$(open_connections "$port")" -eq 0 ] || die "$name still holds client connections before the measurement"
  before=$(pss_kib "$pid")
  python3 "$here/idle_h2.py" --port "$port" --count "$IDLE" --hold 30 >"$work/holder.out" 2>"$work/holder.err" &
  holder=$!
  started+=("$holder")
  for _ in $(seq 600); do
    ready=$(grep '^ready ' "$work/holder.out" || true)
    [ -n "$ready" ] && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$ready" ] || die "the idle connections to $name were not set up: $(cat "$work/holder.err")"
  after=$(pss_kib "$pid")
  open=$(open_connections "$port")
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  local kept=() pid_started
  for pid_started in "${started[@]}"; do [ "$pid_started" = "$holder" ] || kept+=("$pid_started"); done
  started=("${kept[@]}")
  local set_up seconds failed
  read -r _ set_up seconds _ failed <<<"$ready"
  local per_connection
  per_connection=$(awk -v a="$after" -v b="$before" -v n="$open" 'BEGIN { printf "%.1f", n ? (a - b) / n : 0 }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$name" "$IDLE" "$set_up" "$open" "$seconds" "$before" \
    "$after" "$per_connection" >>"$results.memory"
  printf '  %-13s %s of %s idle connections set up in %s s (%s failed), %s open when measured: %s KiB before, ' \
    "$name" "$set_up" "$IDLE" "$seconds" "$failed" "$open" "$before"
  printf '%s KiB with them, %s KiB per connection\n' "$after" "$per_connection"
}

# "Using N worker threads", as the gateway said at start.
gateway_workers() {
  local name
  for name in gateway gateway-ka; do
    if [ -f "$work/$name.out" ]; then
      sed -n 's/^Using \([0-9]*\) worker threads$/\1/p' "$work/$name.out" | head -1
      return 0
    fi
  done
}

mkdir -p "$(dirname "$results")"
printf 'round\tconnections\tstreams\tcontender\trequests\trps\tp50_us\tp99_us\tfailed\tcpu_us_per_request' \
  >"$results"
printf '\tinstance_cpu_us_per_request\th2load_cpu_us_per_request\th2load_processors\tinvocations\n' >>"$results"
printf 'round\tcontender\tasked\tset_up\topen\tset_up_seconds\tbefore_kib\tafter_kib\tkib_per_connection\n' \
  >"$results.memory"
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "load=$(cut -d ' ' -f 1 /proc/loadavg)"
  echo "rounds=$ROUNDS"
  echo "duration=$DURATION"
  echo "warmup=$WARMUP"
  echo "connections=$CONNECTIONS"
  echo "streams=$STREAMS"
  echo "streams_per_connection=$STREAMS_PER_CONNECTION"
  echo "max_streams=$MAX_STREAMS"
  echo "h2load_threads=$H2LOAD_THREADS"
  echo "h2load=$(h2load --version | head -1)"
  echo "instance_keepalive=$INSTANCE_KEEPALIVE"
  echo "gateway_keepalive=$((INSTANCE_KEEPALIVE * $(nproc)))"
  echo "idle=$IDLE"
  echo "tls_key=$TLS_KEY"
  echo "body_bytes=${#BODY}"
  echo "pinned=${ZERITH_BENCH_PINNED:-}"
  echo "processors=$(nproc)"
  echo "gateway_workers=$(gateway_workers)"
} >"$results.meta"

active=()
for name in $CONTENDERS; do active+=("$name"); done
memory=()
if [ "$IDLE" -gt 0 ]; then for name in $MEMORY_CONTENDERS; do memory+=("$name"); done; fi
echo "Rounds: $ROUNDS x ${DURATION} s at ${CONNECTIONS// /, } connections with ${STREAMS// /, } streams each on" \
  "$(nproc) processors (the gateway: $(gateway_workers) worker threads); contenders: ${active[*]};" \
  "results in $results"
# Memory first, on processes that no load has grown yet.
for round in $(seq "$ROUNDS"); do
  [ "${#memory[@]}" -gt 0 ] || break
  echo "Memory, round $round"
  for name in "${memory[@]}"; do measure_memory "$round" "$name"; done
done
for round in $(seq "$ROUNDS"); do
  echo "Round $round"
  for connections in $CONNECTIONS; do
    for streams in $STREAMS; do
      for name in "${active[@]}"; do
        run_one "$round" "$connections" "$streams" "$name"
      done
    done
  done
done
# The TLS 1.3 cipher suite that h2load negotiated with each contender.
ciphers=()
for name in "${active[@]}"; do
  cipher=$(awk -v p="${port_of[$name]}" '$1 == p { print $2 }' "$work/ciphers" 2>/dev/null | sort -u | paste -sd /)
  ciphers+=("$name: ${cipher:-?}")
done
echo "ciphers=$(IFS=,; echo "${ciphers[*]}" | sed 's/,/, /g')" >>"$results.meta"
