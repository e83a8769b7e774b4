#!/usr/bin/env bash
# Builds and runs the benchmarks under Xvfb, each against a reference measured
# in the same run:
#   transport  256 MiB through the page command channel each way, against a plain copy
#   documents  a 256 MiB document opened until the page holds it, against a read and a copy;
#              saved from the page until synced, against a write and a sync
#   scheme     a 256 MiB file fetched from the private scheme: time to its headers
#              against a small file's, main-loop gaps and peak memory while it is read
#   download   a 256 MiB update package through updater_download: peak memory growth (the
#              goal is at most 32 MiB) and time against the same bytes through the HTTP client
# Usage: scripts/bench.sh [build-folder] [benchmark...]
#   (OZ_BENCH_MIB, OZ_BENCH_ROUNDS change the run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
benchmarks=("$@")
((${#benchmarks[@]})) || benchmarks=(transport scheme documents download)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for name in "${benchmarks[@]}"; do
  cmake --build "$build" -j"$(nproc)" --target "oz_bench_$name"
done

status=0
for name in "${benchmarks[@]}"; do
  # Fresh data folders, no session bus.
  scratch=$(mktemp -d)
  mkdir -m 700 "$scratch"/{data,state,runtime,cache}
  (
    export XDG_DATA_HOME=$scratch/data XDG_STATE_HOME=$scratch/state
    export XDG_RUNTIME_DIR=$scratch/runtime XDG_CACHE_HOME=$scratch/cache NO_AT_BRIDGE=1
    unset DBUS_SESSION_BUS_ADDRESS
    timeout 900 xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/$name/oz_bench_$name" \
      >"$scratch/output" 2>&1 || true
  )
  grep -v '^CONSOLE ' "$scratch/output" || true
  if ! grep -q "^$name benchmark:" "$scratch/output"; then
    echo "the $name benchmark did not finish" >&2
    status=1
  fi
  rm -rf "$scratch"
done
exit $status
