#!/usr/bin/env bash
# Installs what is missing, builds the CI configuration (ASan+UBSan, warnings as
# errors) and runs every test. Extra arguments go to ctest (e.g. -R Xts).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=${BV_PRESET:-asan}

tools/install-deps.sh
tools/format.sh --check
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)" --timeout 300 "$@"
