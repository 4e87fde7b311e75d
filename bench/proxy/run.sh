#!/usr/bin/env bash
# Load benchmark: wrk against the instance itself ("direct") and against the
# proxies that operators would deploy in the gateway's place, each doing the
# gateway's SDK job (the same token and instance checks, the same 403
# replies, forwarding to the same instance): nginx with its defaults, which
# opens a new instance connection per request ("nginx"), nginx with a pool of
# idle instance connections ("nginx-ka"), HAProxy with its defaults, which
# reuses instance connections ("haproxy"), and zerith-gateway with default
# settings ("gateway"; "gateway-web" is its web route) and with
# GATEWAY_INSTANCE_KEEPALIVE set ("gateway-ka"), and an earlier build of the
# gateway with default settings ("before", when GATEWAY_BEFORE names its
# binary). Each also over TLS with the
# same certificate (the "-tls" names). Rounds alternate the contenders, all
# inside a private network namespace.
#
#   bench/proxy/run.sh [RESULTS_TSV]
#
# Settings from the environment: GATEWAY (the binary), GATEWAY_BEFORE (an
# earlier build's binary; unset: no "before" contenders), ROUNDS (3), DURATION
# seconds per run (10), LEVELS of concurrent connections ("1 4 32 256"),
# WRK_THREADS (half the processors in use, at least 4; a run never has more
# threads than connections), INSTANCE_KEEPALIVE (64: nginx-ka's keepalive,
# which each of its worker processes keeps; gateway-ka's
# GATEWAY_INSTANCE_KEEPALIVE, which counts for the whole process, is that
# times the processors in use, the same total), CONTENDERS (all by
# default), TLS_KEY (ec: a P-256 certificate; rsa: 2048 bits), PROCESSORS
# (unset: every processor the caller may use; N: everything runs on the first
# N of them, through taskset). A quick check of the whole way: ROUNDS=1
# DURATION=2. Writes one line per run to RESULTS_TSV (default
# build-bench/proxy-results.tsv) and the settings to RESULTS_TSV.meta;
# report.py turns them into a section of docs/benchmarks.md.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
results=${1:-$root/build-bench/proxy-results.tsv}
results=$(realpath -m "$results")

source "$here/../lib.sh"
enter_pinned_netns "$0" "$results"

GATEWAY=${GATEWAY:-$root/build-bench/zerith-gateway}
GATEWAY_BEFORE=${GATEWAY_BEFORE:-}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
LEVELS=${LEVELS:-1 4 32 256}
# Half the processors, and at least 4: enough for wrk not to be the limit of
# the fastest contender at 256 connections over TLS.
WRK_THREADS=${WRK_THREADS:-$(( $(nproc) > 8 ? ($(nproc) + 1) / 2 : 4 ))}
INSTANCE_KEEPALIVE=${INSTANCE_KEEPALIVE:-64}
TLS_KEY=${TLS_KEY:-ec}
ALL_CONTENDERS="direct nginx nginx-ka haproxy gateway gateway-ka gateway-web \
nginx-tls nginx-ka-tls haproxy-tls gateway-tls gateway-ka-tls"
if [ -n "$GATEWAY_BEFORE" ]; then
  ALL_CONTENDERS+=" before before-tls"
fi
CONTENDERS=${CONTENDERS:-$ALL_CONTENDERS}
TOKEN=bench-token-4f7c2a9e
OTHER_TOKEN=bench-token-other-81d3
CLOCK_TICK_US=$((1000000 / $(getconf CLK_TCK)))
# Every route of standin.conf.in: a gateway is ready once it has loaded them.
ROUTES=$(grep -o '"instance_id"' "$here/standin.conf.in" | wc -l)
INSTANCE_PORT=6666

work=$(mktemp -d /tmp/zerith-bench-XXXXXX)
mkdir -p "$work/tmp"
started=()
declare -A pid_of url_of script_of process_of

trap cleanup EXIT
trap 'exit 130' INT TERM


for tool in wrk nginx haproxy openssl curl ss; do
  command -v "$tool" >/dev/null || die "$tool is missing (make bench installs it)"
done
[ -x "$GATEWAY" ] || die "no gateway binary at $GATEWAY"
[ -z "$GATEWAY_BEFORE" ] || [ -x "$GATEWAY_BEFORE" ] || die "no gateway binary at $GATEWAY_BEFORE"
[[ $WRK_THREADS =~ ^[1-9][0-9]*$ ]] || die "WRK_THREADS must be a whole number"
[[ $INSTANCE_KEEPALIVE =~ ^[1-9][0-9]*$ ]] || die "INSTANCE_KEEPALIVE must be a whole number"

# Addresses of the instances.
ip addr add 127.0.0.10/8 dev lo 2>/dev/null || true
ip addr add 127.0.0.11/8 dev lo 2>/dev/null || true

make_certificates

# Writes $work/NAME.conf from NAME.conf.in, and so each template that it
# includes from $work.
configure() {
  local name=$1 included
  for included in $(sed -n 's|^ *include @WORK@/\([a-z-]*\)\.conf;$|\1|p' "$here/$name.conf.in"); do
    configure "$included"
  done
  sed -e "s|@WORK@|$work|g" -e "s|@TOKEN@|$TOKEN|g" -e "s|@OTHER_TOKEN@|$OTHER_TOKEN|g" \
    -e "s|@PROCESSORS@|$(nproc)|g" -e "s|@KEEPALIVE@|$INSTANCE_KEEPALIVE|g" \
    "$here/$name.conf.in" >"$work/$name.conf"
}

start_haproxy() {
  configure haproxy
  haproxy -c -q -f "$work/haproxy.conf" || die "HAProxy refused $work/haproxy.conf"
  haproxy -db -f "$work/haproxy.conf" >"$work/haproxy.out" 2>&1 &
  started+=($!)
  pid_of[haproxy]=$!
}


wanted() { [[ " $CONTENDERS " == *" $1 "* ]]; }

# Each contender: its URL, its wrk script and the process whose CPU time is
# counted (pid_of: the processes started, by name; nginx's workers are its
# children). The web route's contender uses its gateway's process.
contender() {
  local name=$1 url=$2 script=$3 process=$4
  url_of[$name]=$url
  script_of[$name]=$script
  process_of[$name]=$process
}

for name in $CONTENDERS; do
  [[ " $ALL_CONTENDERS " == *" $name "* ]] || die "unknown contender $name (known: $ALL_CONTENDERS)"
done

start_nginx instance
start_nginx standin
start_nginx nginx-proxy
start_nginx nginx-ka
start_haproxy
wait_for_port 127.0.0.10 $INSTANCE_PORT
wait_for_port 127.0.0.1 443
for port in 8090 8490 8092 8492 8093 8493; do wait_for_port 127.0.0.1 $port; done
contender direct http://127.0.0.10:$INSTANCE_PORT/query sdk.lua instance
contender nginx http://127.0.0.1:8090/sdk/query sdk.lua nginx-proxy
contender nginx-tls https://127.0.0.1:8490/sdk/query sdk.lua nginx-proxy
contender nginx-ka http://127.0.0.1:8092/sdk/query sdk.lua nginx-ka
contender nginx-ka-tls https://127.0.0.1:8492/sdk/query sdk.lua nginx-ka
contender haproxy http://127.0.0.1:8093/sdk/query sdk.lua haproxy
contender haproxy-tls https://127.0.0.1:8493/sdk/query sdk.lua haproxy
if wanted gateway || wanted gateway-web; then
  start_gateway gateway 8080 "" ""
  contender gateway http://127.0.0.1:8080/sdk/query sdk.lua gateway
  contender gateway-web http://127.0.0.1:8080/query web.lua gateway
fi
if wanted gateway-tls; then
  start_gateway gateway-tls 8443 tls ""
  contender gateway-tls https://127.0.0.1:8443/sdk/query sdk.lua gateway-tls
fi
if wanted gateway-ka; then
  start_gateway gateway-ka 8180 "" "$((INSTANCE_KEEPALIVE * $(nproc)))"
  contender gateway-ka http://127.0.0.1:8180/sdk/query sdk.lua gateway-ka
fi
if wanted gateway-ka-tls; then
  start_gateway gateway-ka-tls 8543 tls "$((INSTANCE_KEEPALIVE * $(nproc)))"
  contender gateway-ka-tls https://127.0.0.1:8543/sdk/query sdk.lua gateway-ka-tls
fi
if wanted before; then
  start_gateway before 8280 "" "" "$GATEWAY_BEFORE"
  contender before http://127.0.0.1:8280/sdk/query sdk.lua before
fi
if wanted before-tls; then
  start_gateway before-tls 8643 tls "" "$GATEWAY_BEFORE"
  contender before-tls https://127.0.0.1:8643/sdk/query sdk.lua before-tls
fi
active=()
for name in $CONTENDERS; do active+=("$name"); done

port_of() {
  local port=${1#*://*:}
  echo "${port%%/*}"
}

# curl with the stand-in's authority; an HTTPS URL is asked for by the name on
# the certificate.
fetch() {
  local url=${*: -1}
  if [[ $url == https://127.0.0.1:* ]]; then
    curl -s --cacert "$work/ca.pem" --resolve "localhost:$(port_of "$url"):127.0.0.1" "${@:1:$#-1}" \
      "${url/https:\/\/127.0.0.1/https://localhost}"
  else
    curl -s "$@"
  fi
}

# A session cookie of each gateway (each seals with a key of its own).
declare -A cookie_of
session_cookie() {
  curl -s -D - -o /dev/null -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$1/auth" |
    tr -d '\r' | sed -n -e 's/^[Ss]et-[Cc]ookie: *\([^;]*\).*/\1/p'
}

# The status and body of an SDK request with the given headers.
sdk_answer() {
  local url=$1
  shift
  fetch -w ' %{http_code}' -X POST -H 'Content-Type: application/json' -d '{}' "$@" "$url"
}

# Every path once by hand: the answers must be the instance's, and every proxy
# of the SDK route must refuse as the gateway does.
expected=$(curl -s "http://127.0.0.10:$INSTANCE_PORT/query")
token_refused='{"error": "Forbidden: Invalid or missing token"} 403'
instance_refused='{"error": "Forbidden: Invalid or unauthorized instance id"} 403'
declare -A cipher_of
for name in "${active[@]}"; do
  url=${url_of[$name]}
  port=$(port_of "$url")
  case "$name" in
    direct) continue ;;
    *-web)
      cookie_of[$port]=$(session_cookie "$port")
      answer=$(fetch -H 'Host: inst1.gateway.test' -H "Cookie: ${cookie_of[$port]}" "$url")
      ;;
    *)
      answer=$(fetch -X POST -H "Authorization: Bearer $TOKEN" -H 'Zerith-Instance-Id: inst1' \
        -H 'Content-Type: application/json' -d '{}' "$url")
      [ "$(sdk_answer "$url" -H 'Zerith-Instance-Id: inst1')" = "$token_refused" ] ||
        die "$name ($url) did not refuse a request without a token as the gateway does"
      [ "$(sdk_answer "$url" -H "Authorization: Bearer wrong-$TOKEN" -H 'Zerith-Instance-Id: inst1')" = \
        "$token_refused" ] || die "$name ($url) did not refuse an unknown token as the gateway does"
      [ "$(sdk_answer "$url" -H "Authorization: Bearer $TOKEN" -H 'Zerith-Instance-Id: inst2')" = \
        "$instance_refused" ] || die "$name ($url) did not refuse another token's instance as the gateway does"
      [ "$(sdk_answer "$url" -H "Authorization: Bearer $TOKEN" -H 'Zerith-Instance-Id: nowhere')" = \
        "$instance_refused" ] || die "$name ($url) did not refuse an unknown instance as the gateway does"
      ;;
  esac
  [ "$answer" = "$expected" ] || die "$name ($url) did not relay the instance's answer"
  # Over HTTPS every contender must be measured on the same protocol.
  if [[ $url == https://* ]]; then
    session=$(openssl s_client -connect "127.0.0.1:$port" -brief </dev/null 2>&1)
    protocol=$(sed -n 's/^Protocol version: //p' <<<"$session")
    [ "$protocol" = TLSv1.3 ] || die "$name ($url) negotiated ${protocol:-no TLS}, not TLSv1.3"
    cipher_of[$name]=$(sed -n 's/^Ciphersuite: //p' <<<"$session")
  fi
done
export BENCH_TOKEN=$TOKEN BENCH_LUA_DIR=$here



# Connections to the instance port that a process and its children hold open
# (those that a proxy keeps for reuse, once wrk has stopped).
instance_connections() {
  local pids
  pids=$(family "$1" | paste -sd '|')
  ss -Htnp state established "( dport = :$INSTANCE_PORT )" | grep -c -E "pid=($pids)," || true
}


run_one() {
  local round=$1 connections=$2 contender=$3
  local url=${url_of[$contender]} script=${script_of[$contender]} pid=${pid_of[${process_of[$contender]}]}
  local instance=${pid_of[instance]}
  local threads=$((connections < WRK_THREADS ? connections : WRK_THREADS))
  local before after instance_before instance_after output line kept
  export BENCH_COOKIE=${cookie_of[$(port_of "$url")]:-}
  before=$(cpu_ticks "$pid")
  instance_before=$(cpu_ticks "$instance")
  # The shell's own timing of wrk gives wrk's user and system CPU time.
  output=$({
    TIMEFORMAT='WRK_CPU %3U %3S'
    time wrk -t "$threads" -c "$connections" -d "${DURATION}s" --timeout 10s -s "$here/$script" "$url"
  } 2>&1)
  after=$(cpu_ticks "$pid")
  instance_after=$(cpu_ticks "$instance")
  kept=$(instance_connections "$pid")
  line=$(grep '^RESULT ' <<<"$output") || die "wrk printed no result for $contender: $output"
  # The RESULT line sets these.
  local requests duration_us non2xx socket_errors p50_us p99_us
  eval "$(sed -e 's/^RESULT //' <<<"$line")"
  local wrk_user wrk_system
  read -r _ wrk_user wrk_system < <(grep '^WRK_CPU ' <<<"$output") || die "no CPU time of wrk for $contender"
  local rps cpu instance_cpu wrk_cpu wrk_processors
  rps=$(awk -v r="$requests" -v d="$duration_us" 'BEGIN { printf "%.1f", r * 1e6 / d }')
  cpu=$(per_request $((after - before)) "$requests")
  instance_cpu=$(per_request $((instance_after - instance_before)) "$requests")
  wrk_cpu=$(awk -v a="$wrk_user" -v b="$wrk_system" -v r="$requests" 'BEGIN { printf "%.1f", r ? (a + b) * 1e6 / r : 0 }')
  wrk_processors=$(awk -v a="$wrk_user" -v b="$wrk_system" -v d="$duration_us" \
    'BEGIN { printf "%.2f", d ? (a + b) * 1e6 / d : 0 }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$connections" "$contender" \
    "$requests" "$rps" "$p50_us" "$p99_us" "$non2xx" "$socket_errors" "$cpu" "$instance_cpu" "$wrk_cpu" \
    "$wrk_processors" "$kept" >>"$results"
  printf '  %-14s c=%-3s %9s req/s  p50 %6s us  p99 %8s us  non-2xx %s  socket errors %s  cpu %s us/req' \
    "$contender" "$connections" "$rps" "$p50_us" "$p99_us" "$non2xx" "$socket_errors" "$cpu"
  printf '  instance %s us/req  wrk %s us/req (%s processors)  instance connections kept %s\n' \
    "$instance_cpu" "$wrk_cpu" "$wrk_processors" "$kept"
}

# "Using N worker threads", as the gateway said at start.
gateway_workers() {
  local name
  for name in gateway gateway-tls gateway-ka gateway-ka-tls; do
    if [ -f "$work/$name.out" ]; then
      sed -n 's/^Using \([0-9]*\) worker threads$/\1/p' "$work/$name.out" | head -1
      return 0
    fi
  done
}

mkdir -p "$(dirname "$results")"
printf 'round\tconnections\tcontender\trequests\trps\tp50_us\tp99_us\tnon2xx\tsocket_errors\tcpu_us_per_request' \
  >"$results"
printf '\tinstance_cpu_us_per_request\twrk_cpu_us_per_request\twrk_processors\tinstance_connections_kept\n' \
  >>"$results"
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "load=$(cut -d ' ' -f 1 /proc/loadavg)"
  echo "rounds=$ROUNDS"
  echo "duration=$DURATION"
  echo "levels=$LEVELS"
  echo "wrk_threads=$WRK_THREADS"
  echo "instance_keepalive=$INSTANCE_KEEPALIVE"
  echo "tls_key=$TLS_KEY"
  echo "pinned=${ZERITH_BENCH_PINNED:-}"
  echo "processors=$(nproc)"
  echo "gateway_workers=$(gateway_workers)"
  echo "before=${GATEWAY_BEFORE:+$(cd "$(dirname "$GATEWAY_BEFORE")" && git log -1 --format='%h %s' 2>/dev/null | cut -c1-72)}"
  echo "ciphers=$(for name in "${!cipher_of[@]}"; do echo "${cipher_of[$name]}"; done | sort -u | paste -sd ' ')"
} >"$results.meta"
echo "Rounds: $ROUNDS x ${DURATION} s at ${LEVELS// /, } connections on $(nproc) processors" \
  "(the gateway: $(gateway_workers) worker threads); contenders: ${active[*]}; results in $results"
for round in $(seq "$ROUNDS"); do
  echo "Round $round"
  for connections in $LEVELS; do
    for name in "${active[@]}"; do
      run_one "$round" "$connections" "$name"
    done
  done
done
