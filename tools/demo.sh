#!/usr/bin/env bash
# The main job: shows what this build of Brimvale can do, using the programs in
# the folder given as the first argument.
set -euo pipefail
bin=${1:?usage: demo.sh BIN_DIR}

if [[ -x "$bin/bv-bench-ciphers" ]]; then
  echo "== Sector cipher throughput"
  "$bin/bv-bench-ciphers"
else
  echo "Nothing to demonstrate yet: no programs were built in $bin."
fi
