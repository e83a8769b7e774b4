#!/usr/bin/env bash
# Builds and runs the transport benchmark under Xvfb: 256 MiB through the page
# command channel in each direction, against a plain copy of the same bytes.
# Usage: scripts/bench.sh [build-folder]   (OZ_BENCH_MIB, OZ_BENCH_ROUNDS change the run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target oz_bench_transport

# Fresh data folders, no session bus.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch"/{data,state,runtime,cache}
export XDG_DATA_HOME=$scratch/data XDG_STATE_HOME=$scratch/state
export XDG_RUNTIME_DIR=$scratch/runtime XDG_CACHE_HOME=$scratch/cache NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS

timeout 600 xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/transport/oz_bench_transport" \
  >"$scratch/output" 2>&1 || true
grep -v '^CONSOLE ' "$scratch/output" || true
grep -q '^transport benchmark:' "$scratch/output" || { echo "the benchmark did not finish" >&2; exit 1; }
