#!/usr/bin/env bash
# Installs what is missing, builds the optimised configuration and runs the
# main job: a short demonstration of what Brimvale does on this machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec tools/demo.sh build/release/bin
