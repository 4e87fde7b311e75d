#!/usr/bin/env bash
# Builds zerith-gateway as it was at COMMIT, the design before waiting
# connections moved to the readiness set (every kept-alive connection holds a
# worker, bodies are read whole), in Release, for the benchmarks' "before"
# rows:
#
#   bench/build-before.sh [COMMIT [BUILD_DIR [JOBS]]]
#
# Defaults: 7d0bf07, build-bench/before (the binary lands in
# BUILD_DIR/zerith-gateway, where the benchmarks look for it), nproc jobs.
# The sources come from this clone with git archive, into BUILD_DIR/src (again
# only when COMMIT changes), and the header-only libraries from this
# checkout's .deps/. When the commit is not in this clone (a shallow clone),
# it says so and exits 0: the benchmarks then run without the "before" rows.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-7d0bf07}
out=$(realpath -m "${2:-$root/build-bench/before}")
jobs=${3:-$(nproc)}

if ! full=$(git -C "$root" rev-parse --verify -q "$commit^{commit}"); then
  echo "bench: commit $commit is not in this clone: the benchmarks run without the design before" >&2
  exit 0
fi
src=$out/src
if [ "$(cat "$out/src.commit" 2>/dev/null || true)" != "$full" ]; then
  rm -rf "$src"
  mkdir -p "$src"
  git -C "$root" archive "$full" | tar -x -C "$src"
  echo "$full" >"$out/src.commit"
fi
ln -sfn "$root/.deps" "$src/.deps"
cmake -S "$src" -B "$out" -DCMAKE_BUILD_TYPE=Release -DZERITH_BUILD_TESTS=OFF -DZERITH_BUILD_DEMO=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target zerith-gateway
echo "The design before ($commit): $out/zerith-gateway"
