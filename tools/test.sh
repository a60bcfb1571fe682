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

# The decoding threads of copies, the threads that build batched writes and
# those that read a raw image ahead under ThreadSanitizer: BV_TSAN=1 tools/test.sh
# (a second build of the core and four test programs; not part of the CI run).
if [[ ${BV_TSAN:-0} == 1 ]]; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$(nproc)" --target core_compressed_tests \
    core_compressed_io_tests core_copy_tests serving_raw_device_tests
  build/tsan/tests/core_compressed_tests --gtest_filter='CompressedPipeline.*:CompressedTamper.*'
  build/tsan/tests/core_compressed_io_tests \
    --gtest_filter='CompressedPipeline.*:CompressedWriteRun.*:CompressedCrash.*Threads'
  build/tsan/tests/core_copy_tests --gtest_filter='CopyTest.*'
  # (ThreadSanitizer cannot follow a threaded process's fork.)
  build/tsan/tests/serving_raw_device_tests --gtest_filter='-*Fork*'
fi
