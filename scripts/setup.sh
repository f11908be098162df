#!/usr/bin/env bash
# Installs what Morvane needs to build and test on Debian 12: the apt packages listed in
# scripts/deps/*.txt and the page's npm packages. Skips what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/apt-install.sh scripts/deps/*.txt

if [ -f ui/package.json ]; then
  stamp=ui/node_modules/.morvane-lock
  if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
    echo "[setup] installing the page's npm packages"
    (cd ui && npm ci --no-audit --no-fund --loglevel=error)
    cp ui/package-lock.json "$stamp"
  fi
fi
