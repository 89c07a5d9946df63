#!/bin/sh
# The test command: installs what the project needs, builds the AddressSanitizer+UBSan configuration
# and runs every test through ctest inside a fresh network namespace (loopback only) under Xvfb.
# Extra arguments go to ctest (for example -R shell or -L fuzz). A test that fails fails the run: nothing
# is run twice. LeakSanitizer is on; tests/lsan.supp names the leaks inside third-party libraries.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTORELL_TEST_BUILD:-$top/build-asan}

. "$top/scripts/test-common.sh"
install_test_packages "$top"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVANTORELL_WERROR=ON
cmake --build "$build" -j "$(nproc)"

run_sandboxed_ctest "$build" 600 "$@"
