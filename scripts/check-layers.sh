#!/usr/bin/env bash
# Checks that includes point the allowed way between the layers:
#   proxy/net   loops, fibers, sockets, TLS sessions, timers, instance
#               connections: common/ and itself, and no HTTP at all
#   proxy/http  HTTP/1.1 over the library: proxy/net, common/ and itself
#   proxy/http2 HTTP/2 streams over nghttp2: proxy/http, proxy/net, common/
#   proxy/      the server object, routes, handlers, credentials, replies,
#               forwarding decisions: the layers below, access/, backends/,
#               crypto/, common/
#   access/ backends/ crypto/ common/  nothing of proxy/ or gateway/
# Prints each include that breaks a rule and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# check DIR PATTERN-OF-FORBIDDEN-INCLUDES WHY
check() {
  local dir=$1 forbidden=$2 why=$3 hits
  hits=$(grep -rnE "^#include [<\"]($forbidden)" --include='*.h' --include='*.cpp' "$dir" || true)
  if [ -n "$hits" ]; then
    echo "$why:"
    echo "$hits" | sed 's/^/  /'
    status=1
  fi
}

check proxy/net 'proxy/http/|proxy/[a-z_]+\.h|access/|backends/|crypto/|gateway/|httplib\.h|common/http_library\.h' \
  "proxy/net knows no HTTP and nothing above it"
check proxy/http 'proxy/[a-z_]+\.h|access/|backends/|crypto/|gateway/' \
  "proxy/http knows no token, route or cookie (nothing of proxy/ above it)"
check proxy/http2 'proxy/[a-z_]+\.h|access/|backends/|crypto/|gateway/' \
  "proxy/http2 knows no token, route or cookie (nothing of proxy/ above it)"
check proxy 'gateway/' "proxy/ does not reach into start-up"
for dir in access backends crypto common; do
  check "$dir" 'proxy/|gateway/' "$dir/ is below the proxy and start-up"
done
if [ "$status" -eq 0 ]; then echo "Layers: every include points the allowed way"; fi
exit "$status"
