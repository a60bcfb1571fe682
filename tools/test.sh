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

# The decoding threads of copies and the threads that build batched writes
# under ThreadSanitizer: BV_TSAN=1 tools/test.sh
# (a second build of the core and three test programs; not part of the CI run).
if [[ ${BV_TSAN:-0} == 1 ]]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$(nproc)" --target core_compressed_tests \
    core_compressed_io_tests core_copy_tests
  build/tsan/tests/core_compressed_tests --gtest_filter='CompressedPipeline.*:CompressedTamper.*'
  build/tsan/tests/core_compressed_io_tests \
    --gtest_filter='CompressedPipeline.*:CompressedWriteRun.*:CompressedCrash.*Threads'
  build/tsan/tests/core_copy_tests --gtest_filter='CopyTest.*'
fi
