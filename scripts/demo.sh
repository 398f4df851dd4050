#!/usr/bin/env bash
# Sets up the build and runs the reference host's demo: writes sample files through the plug-in
# into demo-out/, reads each back and prints a report.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vandry-host qv_Vandry KT_Log
exec build/bin/vandry-host demo --out "$(pwd)/demo-out" "$@"
