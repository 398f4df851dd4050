#!/usr/bin/env bash
# Installs the Debian packages that the build, the demo and the tests need (only when missing).
# Usage: setup.sh [LIST], LIST defaulting to scripts/packages.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=$(grep -v '^#' "${1:-scripts/packages.txt}" | tr '\n' ' ')
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=""
if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "setup: these Debian packages are missing; install them as root:" >&2
        echo "    apt-get install$missing" >&2
        exit 1
    fi
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
