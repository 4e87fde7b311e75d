#!/usr/bin/env bash
# Load benchmark: wrk against the instance itself ("direct"), against nginx
# doing the gateway's SDK job ("nginx") and against zerith-gateway, in rounds
# that alternate the contenders, inside a private network namespace.
#
#   bench/proxy/run.sh [RESULTS_TSV]
#
# Settings from the environment: GATEWAY (the binary), ROUNDS (3), DURATION
# seconds per run (10), LEVELS of concurrent connections ("1 4 32"),
# GROWN_WORKERS for the pool allowed to grow (64). Writes one line per run to
# RESULTS_TSV (default build-bench/proxy-results.tsv); report.py turns it into
# docs/benchmarks.md.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
results=${1:-$root/build-bench/proxy-results.tsv}
results=$(realpath -m "$results")

if [ -z "${ZERITH_BENCH_IN_NETNS:-}" ]; then
  exec env ZERITH_BENCH_IN_NETNS=1 "$root/tests/in-netns.sh" "$0" "$results"
fi

GATEWAY=${GATEWAY:-$root/build-bench/zerith-gateway}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
LEVELS=${LEVELS:-1 4 32}
GROWN_WORKERS=${GROWN_WORKERS:-64}
TOKEN=bench-token-4f7c2a9e
OTHER_TOKEN=bench-token-other-81d3
CLOCK_TICK_US=$((1000000 / $(getconf CLK_TCK)))

work=$(mktemp -d /tmp/zerith-bench-XXXXXX)
mkdir -p "$work/tmp"
started=()

cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "bench: $*" >&2; exit 1; }

for tool in wrk nginx openssl curl; do
  command -v "$tool" >/dev/null || die "$tool is missing (make bench installs it)"
done
[ -x "$GATEWAY" ] || die "no gateway binary at $GATEWAY"

# Addresses of the two instances.
ip addr add 127.0.0.10/8 dev lo 2>/dev/null || true
ip addr add 127.0.0.11/8 dev lo 2>/dev/null || true

# A certificate authority and a certificate for "localhost", made now.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost \
  -keyout "$work/localhost.key" -out "$work/localhost.csr" 2>/dev/null
openssl x509 -req -in "$work/localhost.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile <(printf 'subjectAltName=DNS:localhost\n') -out "$work/localhost.pem" 2>/dev/null

start_nginx() {
  local name=$1
  sed -e "s|@WORK@|$work|g" -e "s|@TOKEN@|$TOKEN|g" -e "s|@OTHER_TOKEN@|$OTHER_TOKEN|g" \
    "$here/$name.conf.in" >"$work/$name.conf"
  nginx -p "$work" -c "$work/$name.conf" -g 'daemon off;' 2>>"$work/$name-error.log" &
  started+=($!)
  eval "${name//-/_}_pid=$!"
}

wait_for_port() {
  local address=$1 port=$2
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "nothing listens on $address:$port"
}

start_gateway() {
  local name=$1 port=$2 max_workers=$3
  env -i PATH="$PATH" SUPABASE_URL=https://localhost SUPABASE_API_KEY=bench-api-key SSL_CERT_FILE="$work/ca.pem" \
    GATEWAY_COOKIE_DOMAIN=.gateway.test GATEWAY_CONSOLE_ORIGIN=https://console.gateway.test \
    ${max_workers:+GATEWAY_MAX_WORKER_THREADS=$max_workers} \
    "$GATEWAY" --port "$port" >"$work/$name.out" 2>"$work/$name.err" &
  started+=($!)
  eval "${name//-/_}_pid=$!"
  for _ in $(seq 150); do
    if grep -q 'Successfully loaded 2 routes' "$work/$name.out"; then
      wait_for_port 127.0.0.1 "$port"
      return 0
    fi
    sleep 0.1
  done
  cat "$work/$name.out" "$work/$name.err" >&2
  die "$name did not load its routes"
}

start_nginx instance
start_nginx standin
start_nginx nginx-proxy
wait_for_port 127.0.0.10 6666
wait_for_port 127.0.0.1 443
wait_for_port 127.0.0.1 8090
start_gateway gateway 8080 ""
start_gateway gateway-grown 8081 "$GROWN_WORKERS"

# Every path once by hand: the answers must be the instance's.
expected=$(curl -s http://127.0.0.10:6666/query)
sdk_answer() {
  curl -s -X POST -H "Authorization: Bearer $TOKEN" -H 'Zerith-Instance-Id: inst1' \
    -H 'Content-Type: application/json' -d '{}' "$1"
}
# A session cookie of each gateway (each seals with a key of its own).
session_cookie() {
  curl -s -D - -o /dev/null -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$1/auth" |
    tr -d '\r' | sed -n -e 's/^[Ss]et-[Cc]ookie: *\([^;]*\).*/\1/p'
}
cookie_8080=$(session_cookie 8080)
cookie_8081=$(session_cookie 8081)
for url in http://127.0.0.1:8090/sdk/query http://127.0.0.1:8080/sdk/query http://127.0.0.1:8081/sdk/query; do
  [ "$(sdk_answer "$url")" = "$expected" ] || die "$url did not relay the instance's answer"
done
for port in 8080 8081; do
  cookie_var=cookie_$port
  [ "$(curl -s -H 'Host: inst1.gateway.test' -H "Cookie: ${!cookie_var}" "http://127.0.0.1:$port/query")" = "$expected" ] ||
    die "the web route on port $port did not relay the instance's answer"
done
export BENCH_TOKEN=$TOKEN BENCH_LUA_DIR=$here

# User plus system CPU ticks of a process and its children (nginx workers).
cpu_ticks() {
  local total=0 pid fields
  for pid in "$1" $(pgrep -P "$1" || true); do
    read -ra fields <"/proc/$pid/stat" || continue
    # Fields 14 and 15 (utime, stime); the name in field 2 has no spaces here.
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}

run_one() {
  local round=$1 connections=$2 contender=$3 url=$4 script=$5 pid=$6
  local threads=$((connections < 2 ? connections : 2))
  local before after output line
  local port=${url#http://*:}
  port=${port%%/*}
  local cookie_var=cookie_$port
  export BENCH_COOKIE=${!cookie_var:-}
  before=$(cpu_ticks "$pid")
  output=$(wrk -t "$threads" -c "$connections" -d "${DURATION}s" --timeout 10s -s "$here/$script" "$url")
  after=$(cpu_ticks "$pid")
  line=$(grep '^RESULT ' <<<"$output") || die "wrk printed no result for $contender"
  # The RESULT line sets these.
  local requests duration_us non2xx socket_errors p50_us p99_us
  eval "$(sed -e 's/^RESULT //' <<<"$line")"
  local rps cpu
  rps=$(awk -v r="$requests" -v d="$duration_us" 'BEGIN { printf "%.1f", r * 1e6 / d }')
  cpu=$(awk -v t="$((after - before))" -v r="$requests" -v u="$CLOCK_TICK_US" 'BEGIN { printf "%.1f", r ? t * u / r : 0 }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$connections" "$contender" "$requests" "$rps" \
    "$p50_us" "$p99_us" "$non2xx" "$socket_errors" "$cpu" >>"$results"
  printf '  %-14s c=%-3s %9s req/s  p50 %6s us  p99 %8s us  non-2xx %s  socket errors %s  cpu %s us/req\n' \
    "$contender" "$connections" "$rps" "$p50_us" "$p99_us" "$non2xx" "$socket_errors" "$cpu"
}

mkdir -p "$(dirname "$results")"
printf 'round\tconnections\tcontender\trequests\trps\tp50_us\tp99_us\tnon2xx\tsocket_errors\tcpu_us_per_request\n' \
  >"$results"
echo "Rounds: $ROUNDS x ${DURATION} s at ${LEVELS// /, } connections; results in $results"
for round in $(seq "$ROUNDS"); do
  echo "Round $round"
  for connections in $LEVELS; do
    run_one "$round" "$connections" direct http://127.0.0.10:6666/query sdk.lua "$instance_pid"
    run_one "$round" "$connections" nginx http://127.0.0.1:8090/sdk/query sdk.lua "$nginx_proxy_pid"
    run_one "$round" "$connections" gateway http://127.0.0.1:8080/sdk/query sdk.lua "$gateway_pid"
    if [ "$connections" -gt 2 ]; then
      run_one "$round" "$connections" gateway-grown http://127.0.0.1:8081/sdk/query sdk.lua "$gateway_grown_pid"
    fi
    run_one "$round" "$connections" gateway-web http://127.0.0.1:8080/query web.lua "$gateway_pid"
    if [ "$connections" -gt 2 ]; then
      run_one "$round" "$connections" gateway-web-grown http://127.0.0.1:8081/query web.lua "$gateway_grown_pid"
    fi
  done
done
