# What the load benchmarks of bench/proxy and bench/h2 share; sourced by
# their run.sh. $root is the checkout; the functions that clean up and make
# certificates use the run's $work (its scratch folder), $started (the
# processes it started) and $TLS_KEY.

die() { echo "bench: $*" >&2; exit 1; }

# Runs the calling script again pinned to the first $PROCESSORS processors it
# may use (when PROCESSORS is set), then again inside a private network
# namespace; returns once it runs in both.
enter_pinned_netns() {
  local script=$1 results=$2 pinned
  if [ -n "${PROCESSORS:-}" ] && [ -z "${ZERITH_BENCH_PINNED:-}" ]; then
    [[ $PROCESSORS =~ ^[1-9][0-9]*$ ]] || { echo "bench: PROCESSORS must be a whole number" >&2; exit 1; }
    pinned=$(python3 -c 'import os, sys; allowed = sorted(os.sched_getaffinity(0))
n = int(sys.argv[1])
print(",".join(map(str, allowed[:n])) if n <= len(allowed) else "")' "$PROCESSORS")
    [ -n "$pinned" ] || { echo "bench: PROCESSORS=$PROCESSORS is more than this machine gives" >&2; exit 1; }
    exec env ZERITH_BENCH_PINNED="$pinned" taskset -c "$pinned" "$script" "$results"
  fi

  if [ -z "${ZERITH_BENCH_IN_NETNS:-}" ]; then
    exec env ZERITH_BENCH_IN_NETNS=1 "$root/tests/in-netns.sh" "$script" "$results"
  fi
}

cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# A certificate authority and a certificate for "localhost" (and 127.0.0.1),
# made now in $work: ca.pem, localhost.pem and localhost.key, and for HAProxy
# localhost-with-key.pem. $TLS_KEY: ec (P-256) or rsa (2048 bits).
make_certificates() {
  local -a key_options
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
  # HAProxy reads the certificate and its key from one file.
  cat "$work/localhost.pem" "$work/localhost.key" >"$work/localhost-with-key.pem"
}

wait_for_port() {
  local address=$1 port=$2
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "nothing listens on $address:$port"
}

# start_nginx NAME: nginx on $work/NAME.conf, which the calling script's
# configure writes from its template.
start_nginx() {
  local name=$1
  configure "$name"
  nginx -p "$work" -c "$work/$name.conf" -g 'daemon off;' 2>>"$work/$name-error.log" &
  started+=($!)
  pid_of[$name]=$!
}

# start_gateway NAME PORT TLS KEEPALIVE [BINARY]: the gateway ($GATEWAY unless
# BINARY), over TLS when TLS is not empty, with GATEWAY_INSTANCE_KEEPALIVE when
# KEEPALIVE is not, against the Supabase stand-in; returns once it has loaded
# the $ROUTES routes and listens. Records it in $started and pid_of[NAME].
start_gateway() {
  local name=$1 port=$2 tls=$3 keepalive=$4 binary=${5:-$GATEWAY}
  env -i PATH="$PATH" SUPABASE_URL=https://localhost SUPABASE_API_KEY=bench-api-key SSL_CERT_FILE="$work/ca.pem" \
    GATEWAY_COOKIE_DOMAIN=.gateway.test GATEWAY_CONSOLE_ORIGIN=https://console.gateway.test \
    ${keepalive:+GATEWAY_INSTANCE_KEEPALIVE=$keepalive} \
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

# The pids of a process and its children (nginx's workers), one a line.
family() {
  echo "$1"
  pgrep -P "$1" || true
}

# User plus system CPU ticks of a process and its children.
cpu_ticks() {
  local total=0 pid fields
  for pid in $(family "$1"); do
    read -ra fields <"/proc/$pid/stat" || continue
    # Fields 14 and 15 (utime, stime); the name in field 2 has no spaces here.
    total=$((total + fields[13] + fields[14]))
  done
  echo "$total"
}

# per_request TICKS REQUESTS: microseconds of CPU per request.
per_request() {
  awk -v t="$1" -v r="$2" -v u="$CLOCK_TICK_US" 'BEGIN { printf "%.1f", r ? t * u / r : 0 }'
}
