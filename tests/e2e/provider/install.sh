#!/bin/sh
# Installs the test provider's packages exactly as the lock file pins them,
# each checked against its digest there, without running any package's
# scripts; again only when the lock file changed.
set -eu
cd "$(dirname "$0")"
if cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  echo "the test provider's packages are installed"
  exit 0
fi
npm ci --no-audit --no-fund --ignore-scripts
cp package-lock.json node_modules/.installed-lock
