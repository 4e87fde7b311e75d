#!/usr/bin/env bash
# Load benchmark: wrk against the instance itself ("direct"), against nginx
# doing the gateway's SDK job ("nginx", and "nginx-tls" terminating TLS),
# against zerith-gateway (plain and --tls) and, when there is one, against the
# design before (a binary built from 7d0bf07, where every kept-alive
# connection holds a worker), in rounds that alternate the contenders, inside
# a private network namespace.
#
#   bench/proxy/run.sh [RESULTS_TSV]
#
# Settings from the environment: GATEWAY (the binary), GATEWAY_BEFORE (the
# design before; unset: build-bench/before/zerith-gateway when it exists, as
# make bench-before builds it; empty: none), ROUNDS (3), DURATION seconds per
# run (10), LEVELS of concurrent connections ("1 4 32"), GROWN_WORKERS for the
# design before with its pool allowed to grow (64; empty: no such row),
# CONTENDERS (all by default), TLS_KEY (ec: a P-256 certificate; rsa: 2048
# bits), PROCESSORS (unset: all; N: everything runs on the first N processors
# that the caller may use, and the gateways count N, as on an N-processor
# machine, through build-bench/libprocessor_count.so). Writes one line per run
# to RESULTS_TSV (default build-bench/proxy-results.tsv) and the settings to
# RESULTS_TSV.meta; report.py turns them into docs/benchmarks.md.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
results=${1:-$root/build-bench/proxy-results.tsv}
results=$(realpath -m "$results")

if [ -n "${PROCESSORS:-}" ] && [ -z "${ZERITH_BENCH_PINNED:-}" ]; then
  [[ $PROCESSORS =~ ^[1-9][0-9]*$ ]] || { echo "bench: PROCESSORS must be a whole number" >&2; exit 1; }
  pinned=$(python3 -c 'import os, sys; allowed = sorted(os.sched_getaffinity(0))
n = int(sys.argv[1])
print(",".join(map(str, allowed[:n])) if n <= len(allowed) else "")' "$PROCESSORS")
  [ -n "$pinned" ] || { echo "bench: PROCESSORS=$PROCESSORS is more than this machine gives" >&2; exit 1; }
  exec env ZERITH_BENCH_PINNED="$pinned" taskset -c "$pinned" "$0" "$results"
fi

if [ -z "${ZERITH_BENCH_IN_NETNS:-}" ]; then
  exec env ZERITH_BENCH_IN_NETNS=1 "$root/tests/in-netns.sh" "$0" "$results"
fi

GATEWAY=${GATEWAY:-$root/build-bench/zerith-gateway}
if [ -z "${GATEWAY_BEFORE+set}" ] && [ -x "$root/build-bench/before/zerith-gateway" ]; then
  GATEWAY_BEFORE=$root/build-bench/before/zerith-gateway
fi
GATEWAY_BEFORE=${GATEWAY_BEFORE:-}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
LEVELS=${LEVELS:-1 4 32}
GROWN_WORKERS=${GROWN_WORKERS-64}
TLS_KEY=${TLS_KEY:-ec}
ALL_CONTENDERS="direct nginx gateway before before-grown gateway-web before-web nginx-tls gateway-tls before-tls"
CONTENDERS=${CONTENDERS:-$ALL_CONTENDERS}
TOKEN=bench-token-4f7c2a9e
OTHER_TOKEN=bench-token-other-81d3
CLOCK_TICK_US=$((1000000 / $(getconf CLK_TCK)))
# Every route of standin.conf.in: a gateway is ready once it has loaded them.
ROUTES=$(grep -o '"instance_id"' "$here/standin.conf.in" | wc -l)

work=$(mktemp -d /tmp/zerith-bench-XXXXXX)
mkdir -p "$work/tmp"
started=()
declare -A pid_of url_of script_of process_of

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

# Addresses of the instances.
ip addr add 127.0.0.10/8 dev lo 2>/dev/null || true
ip addr add 127.0.0.11/8 dev lo 2>/dev/null || true

# A certificate authority and a certificate for "localhost", made now; the
# stand-in, the gateway's --tls and nginx-tls all use the same one.
if [ "$TLS_KEY" = rsa ]; then
  key_options=(-newkey rsa:2048)
else
  key_options=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
fi
openssl req -x509 "${key_options[@]}" -nodes -days 1 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req "${key_options[@]}" -nodes -subj /CN=localhost \
  -keyout "$work/localhost.key" -out "$work/localhost.csr" 2>/dev/null
openssl x509 -req -in "$work/localhost.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n') -out "$work/localhost.pem" 2>/dev/null

start_nginx() {
  local name=$1
  sed -e "s|@WORK@|$work|g" -e "s|@TOKEN@|$TOKEN|g" -e "s|@OTHER_TOKEN@|$OTHER_TOKEN|g" -e "s|@PROCESSORS@|$(nproc)|g" \
    "$here/$name.conf.in" >"$work/$name.conf"
  nginx -p "$work" -c "$work/$name.conf" -g 'daemon off;' 2>>"$work/$name-error.log" &
  started+=($!)
  pid_of[$name]=$!
}

wait_for_port() {
  local address=$1 port=$2
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "nothing listens on $address:$port"
}

# start_gateway NAME BINARY PORT MAX_WORKERS TLS
start_gateway() {
  local name=$1 binary=$2 port=$3 max_workers=$4 tls=$5
  env -i PATH="$PATH" SUPABASE_URL=https://localhost SUPABASE_API_KEY=bench-api-key SSL_CERT_FILE="$work/ca.pem" \
    GATEWAY_COOKIE_DOMAIN=.gateway.test GATEWAY_CONSOLE_ORIGIN=https://console.gateway.test \
    ${max_workers:+GATEWAY_MAX_WORKER_THREADS=$max_workers} \
    "$binary" --port "$port" ${tls:+--tls "$work/localhost.pem" "$work/localhost.key"} \
    >"$work/$name.out" 2>"$work/$name.err" &
  started+=($!)
  pid_of[$name]=$!
  for _ in $(seq 150); do
    if grep -q "Successfully loaded $ROUTES routes" "$work/$name.out"; then
      wait_for_port 127.0.0.1 "$port"
      return 0
    fi
    sleep 0.1
  done
  cat "$work/$name.out" "$work/$name.err" >&2
  die "$name did not load its routes"
}

wanted() { [[ " $CONTENDERS " == *" $1 "* ]]; }

# Each contender: its URL, its wrk script and the process whose CPU time is
# counted (pid_of: the processes started, by name). The web route's
# contenders use their gateway's process.
contender() {
  local name=$1 url=$2 script=$3 process=$4
  url_of[$name]=$url
  script_of[$name]=$script
  process_of[$name]=$process
}

start_nginx instance
start_nginx standin
start_nginx nginx-proxy
wait_for_port 127.0.0.10 6666
wait_for_port 127.0.0.1 443
wait_for_port 127.0.0.1 8090
wait_for_port 127.0.0.1 8490
contender direct http://127.0.0.10:6666/query sdk.lua instance
contender nginx http://127.0.0.1:8090/sdk/query sdk.lua nginx-proxy
contender nginx-tls https://127.0.0.1:8490/sdk/query sdk.lua nginx-proxy
if wanted gateway || wanted gateway-web; then
  start_gateway gateway "$GATEWAY" 8080 "" ""
  contender gateway http://127.0.0.1:8080/sdk/query sdk.lua gateway
  contender gateway-web http://127.0.0.1:8080/query web.lua gateway
fi
if wanted gateway-tls; then
  start_gateway gateway-tls "$GATEWAY" 8443 "" tls
  contender gateway-tls https://127.0.0.1:8443/sdk/query sdk.lua gateway-tls
fi
if [ -n "$GATEWAY_BEFORE" ]; then
  [ -x "$GATEWAY_BEFORE" ] || die "GATEWAY_BEFORE=$GATEWAY_BEFORE is not an executable"
  if wanted before || wanted before-web; then
    start_gateway before "$GATEWAY_BEFORE" 8180 "" ""
    contender before http://127.0.0.1:8180/sdk/query sdk.lua before
    contender before-web http://127.0.0.1:8180/query web.lua before
  fi
  if wanted before-grown && [ -n "$GROWN_WORKERS" ]; then
    start_gateway before-grown "$GATEWAY_BEFORE" 8181 "$GROWN_WORKERS" ""
    contender before-grown http://127.0.0.1:8181/sdk/query sdk.lua before-grown
  fi
  if wanted before-tls; then
    start_gateway before-tls "$GATEWAY_BEFORE" 8543 "" tls
    contender before-tls https://127.0.0.1:8543/sdk/query sdk.lua before-tls
  fi
fi
active=()
for name in $CONTENDERS; do
  [[ " $ALL_CONTENDERS " == *" $name "* ]] || die "unknown contender $name (known: $ALL_CONTENDERS)"
  if [ -n "${url_of[$name]:-}" ]; then active+=("$name"); fi
done

# Every path once by hand: the answers must be the instance's.
expected=$(curl -s http://127.0.0.10:6666/query)
fetch() {
  curl -s --cacert "$work/ca.pem" --resolve localhost:8490:127.0.0.1 --resolve localhost:8443:127.0.0.1 \
    --resolve localhost:8543:127.0.0.1 "$@"
}
# A session cookie of each gateway (each seals with a key of its own).
declare -A cookie_of
session_cookie() {
  curl -s -D - -o /dev/null -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$1/auth" |
    tr -d '\r' | sed -n -e 's/^[Ss]et-[Cc]ookie: *\([^;]*\).*/\1/p'
}
for name in "${active[@]}"; do
  url=${url_of[$name]}
  port=${url#*://*:}
  port=${port%%/*}
  case "$name" in
    direct) continue ;;
    *-web)
      cookie_of[$port]=$(session_cookie "$port")
      answer=$(fetch -H 'Host: inst1.gateway.test' -H "Cookie: ${cookie_of[$port]}" "$url")
      ;;
    *)
      answer=$(fetch -X POST -H "Authorization: Bearer $TOKEN" -H 'Zerith-Instance-Id: inst1' \
        -H 'Content-Type: application/json' -d '{}' "${url/https:\/\/127.0.0.1/https://localhost}")
      ;;
  esac
  [ "$answer" = "$expected" ] || die "$name ($url) did not relay the instance's answer"
  # Over HTTPS both proxies must be measured on the same protocol.
  if [[ $url == https://* ]]; then
    protocol=$(openssl s_client -connect "127.0.0.1:$port" -brief </dev/null 2>&1 | sed -n 's/^Protocol version: //p')
    [ "$protocol" = TLSv1.3 ] || die "$name ($url) negotiated ${protocol:-no TLS}, not TLSv1.3"
  fi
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
  local round=$1 connections=$2 contender=$3
  local url=${url_of[$contender]} script=${script_of[$contender]} pid=${pid_of[${process_of[$contender]}]}
  local threads=$((connections < 2 ? connections : 2))
  local before after output line
  local port=${url#*://*:}
  port=${port%%/*}
  export BENCH_COOKIE=${cookie_of[$port]:-}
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
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "load=$(cut -d ' ' -f 1 /proc/loadavg)"
  echo "rounds=$ROUNDS"
  echo "duration=$DURATION"
  echo "levels=$LEVELS"
  echo "grown_workers=$GROWN_WORKERS"
  echo "tls_key=$TLS_KEY"
  echo "before=$GATEWAY_BEFORE"
  echo "pinned=${ZERITH_BENCH_PINNED:-}"
} >"$results.meta"
echo "Rounds: $ROUNDS x ${DURATION} s at ${LEVELS// /, } connections; contenders: ${active[*]}; results in $results"
for round in $(seq "$ROUNDS"); do
  echo "Round $round"
  for connections in $LEVELS; do
    for name in "${active[@]}"; do
      # With no more connections than processors, the pool before could not
      # grow: the row would repeat "before".
      if [ "$name" = before-grown ] && [ "$connections" -le "$(nproc)" ]; then continue; fi
      run_one "$round" "$connections" "$name"
    done
  done
done
