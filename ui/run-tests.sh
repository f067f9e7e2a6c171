#!/usr/bin/env bash
# Runs the UI's unit tests once (for CTest). Installs the pinned packages first when they
# are missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v npm >/dev/null 2>&1; then
  echo "run-tests: npm is not installed (scripts/install-deps installs it)" >&2
  exit 1
fi

stamp=node_modules/.pallorin-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi

npx tsc --noEmit
CI=true exec npm test --silent
