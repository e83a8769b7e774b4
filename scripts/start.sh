#!/usr/bin/env bash
# Sets up, builds and starts the application on the bundled demo site.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: starting under Xvfb"
  exec xvfb-run -a -s "-screen 0 1440x960x24" build/ostrel-zorada "$@"
fi
exec build/ostrel-zorada "$@"
